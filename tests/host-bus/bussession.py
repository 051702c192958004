# bussession: a host-busd of a test's own, the test publisher, and host-bus runs against them
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import tlharness  # noqa: E402


def programs():
    """(host-busd, host-bus, publisher) or a SkipTest."""
    busd = tlharness.env_path("TL_HOST_BUSD")
    client = tlharness.env_path("TL_HOST_BUS")
    pub = tlharness.env_path("TL_BUS_TEST_PUBLISHER")
    if not (busd and client and pub):
        raise unittest.SkipTest("host-busd, host-bus or the test publisher not built")
    return busd, client, pub


class Lines:
    """Standard output of a process, collected line by line in the background."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait(self, predicate, timeout=10.0):
        """Waits until predicate(lines) is true; returns whether it became true."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True


class Session:
    def __init__(self, publish=True, publisher_args=()):
        self.busd_path, self.client_path, self.pub_path = programs()
        self.dir = tempfile.mkdtemp(prefix="tl-bus-")
        self.socket = os.path.join(self.dir, "ubus.sock")
        self.procs = []
        self.busd = self.start_daemon()
        self.publisher = None
        self.pub_out = None
        self.object_id = None
        if publish:
            self.start_publisher(*publisher_args)

    def start_daemon(self):
        p = subprocess.Popen(tlharness.emulated([self.busd_path, "-s", self.socket]), stdin=subprocess.DEVNULL)
        self.procs.append(p)
        # The socket file appears at bind(), before the daemon listens on it.
        if not tlharness.wait_for(lambda: tlharness.accepts(self.socket), 10):
            raise AssertionError("host-busd did not accept connections on its socket")
        return p

    def start_publisher(self, *args):
        p = subprocess.Popen(tlharness.emulated([self.pub_path, "-s", self.socket] + list(args)),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.procs.append(p)
        self.publisher = p
        self.pub_out = Lines(p)
        if not self.pub_out.wait(lambda ls: any(l.startswith("ready ") for l in ls)):
            raise AssertionError("publisher did not get its object on the bus")
        ready = next(l for l in self.pub_out.lines if l.startswith("ready "))
        self.object_id = ready.split()[1]
        return p

    def run(self, *args, timeout=30, use_socket=True):
        """Runs host-bus; returns the CompletedProcess (text)."""
        argv = [self.client_path] + (["-s", self.socket] if use_socket else []) + list(args)
        return subprocess.run(tlharness.emulated(argv), capture_output=True, encoding="utf-8", timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop_daemon(self, sig=signal.SIGTERM):
        return tlharness.signal_and_wait(self.busd, sig, 10)

# tlagentkit: scripted modules, syslog capture and an agent runner for the core and agent end-to-end tests
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import tlharness

MODULE_DIR = "/usr/lib/tarnlet-agent"
SCRIPT_DIR = "run/tl-script"      # sandbox side of /run/tl-script


def scripted_path(file):
    """Built scripted module <file>.so (alpha, alpha-twin, beta, ..., nosymbol)."""
    base = os.environ.get("TL_SCRIPTED_DIR")
    path = os.path.join(base or "", file + ".so")
    if not base or not os.path.exists(path):
        raise unittest.SkipTest("scripted test modules not built")
    return path


def require_root():
    reason = tlharness.root_reason()
    if reason:
        raise unittest.SkipTest(reason)


def agent_path():
    path = tlharness.env_path("TL_TARNLET_AGENT")
    if path is None:
        raise unittest.SkipTest("tarnlet-agent not built")
    return path


class Kit:
    """A sandbox with helpers for scripted modules and bus calls."""

    def __init__(self, bus=True):
        require_root()
        self.sb = tlharness.Sandbox()
        os.makedirs(self.sb.path(SCRIPT_DIR), exist_ok=True)
        if bus:
            self.busd = self.sb.start_bus()

    def cleanup(self):
        self.sb.cleanup()

    def install(self, file, as_name=None):
        """Copies scripted module <file>.so into the module directory; returns its path inside."""
        name = as_name or file + ".so"
        self.sb.install_module(scripted_path(file), name)
        return MODULE_DIR + "/" + name

    def script(self, module, **settings):
        with open(self.sb.path(SCRIPT_DIR, module), "w") as f:
            for key, value in settings.items():
                f.write("%s %s\n" % (key, value))

    def starts(self, module):
        try:
            with open(self.sb.path(SCRIPT_DIR, module + ".starts")) as f:
                return [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return []

    def get_data(self, arg=None, timeout=10):
        """(exit status of host-bus, reply or None)."""
        rc, reply, _ = self.sb.bus_call("tarnlet.agent", "get_data", arg, timeout=timeout)
        return rc, reply

    def wait_seq(self, module, seq, timeout=15):
        """Waits until the module's data has seq >= seq over the bus; returns that data."""
        def probe():
            rc, reply = self.get_data({"module": module}, timeout=5)
            if rc == 0 and reply and reply.get(module, {}).get("seq", 0) >= seq:
                return reply[module]
            return None
        return tlharness.wait_for(probe, timeout, 0.05)

    def feed_file(self):
        return self.sb.feed

    def configure(self, text):
        self.sb.write_uci("tarnlet", text)

    def configure_feed(self, inside="/run/feed/tarnlet.json"):
        """A feed path inside the sandbox (never the host's /etc); returns it."""
        os.makedirs(os.path.dirname(self.sb.outside(inside)), exist_ok=True)
        self.configure("config agent\n\toption output_json '%s'\n" % inside)
        return inside


class SyslogCapture:
    """A datagram socket standing in for /dev/log; collects (time, priority, ident, message)."""

    LINE = re.compile(r"^<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^:\[ ]+)(\[\d+\])?: (.*)$", re.S)

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.entries = []
        self.raw = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            text = data.decode("utf-8", "replace")
            # musl's syslog ends each message with a newline (glibc's does not); a syslog
            # daemon drops it, and so does this reader.
            if text.endswith("\n"):
                text = text[:-1]
            m = self.LINE.match(text)
            with self._lock:
                self.raw.append(text)
                if m:
                    self.entries.append((time.monotonic(), int(m.group(1)), m.group(3),
                                         m.group(4), m.group(5)))

    def messages(self):
        with self._lock:
            return [e[4] for e in self.entries]

    def all(self):
        with self._lock:
            return list(self.entries)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# Inside the namespace: a private /dev with the few nodes the agent uses and a syslog socket.
_DEV_SCRIPT = """
D="$TL_SB/dev"
for n in null zero full random urandom; do mount --bind "/dev/$n" "$D/$n"; done
{urandom}
mount --rbind "$D" /dev
"""


class AgentRun:
    """tarnlet-agent in a sandbox; standard error lines are collected with their arrival times.

    foreground: pass -f.  syslog: capture what the agent sends to /dev/log.
    urandom: None, or text of a file that stands in for /dev/urandom.
    setup: shell lines run inside the namespace (as root) before the agent starts.
    """

    def __init__(self, kit, args=None, foreground=True, bus_socket=True, syslog=False,
                 urandom=None, setup=None):
        argv = [agent_path()]
        if foreground:
            argv.append("-f")
        if bus_socket:
            argv += ["-s", kit.sb.bus_socket]
        argv += list(args or [])
        self.kit = kit
        self.syslog = None
        pre = []
        if syslog or urandom is not None:
            dev = kit.sb.path("dev")
            if not os.path.isdir(dev):
                os.mkdir(dev)
                for n in ("null", "zero", "full", "random", "urandom"):
                    open(os.path.join(dev, n), "w").close()
                os.symlink("/proc/self/fd", os.path.join(dev, "fd"))
                for i, n in enumerate(("stdin", "stdout", "stderr")):
                    os.symlink("/proc/self/fd/%d" % i, os.path.join(dev, n))
            if syslog:
                self.syslog = SyslogCapture(os.path.join(dev, "log"))
            fake = ""
            if urandom is not None:
                with open(kit.sb.path("fake-urandom"), "w") as f:
                    f.write(urandom)
                fake = 'mount --bind "$TL_SB/fake-urandom" "$D/urandom"'
            pre.append(_DEV_SCRIPT.format(urandom=fake))
        if setup:
            pre.append(setup)
        if pre:
            argv = ["sh", "-c", "set -e\n" + "\n".join(pre) + '\nexec "$@"', "sh"] + tlharness.emulated(argv)
        self.lines = []
        self._cond = threading.Condition()
        self.proc = kit.sb.spawn(argv, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append((time.monotonic(), line))
                self._cond.notify_all()

    def wait_line(self, text, timeout=15.0, count=1):
        """Waits until `count` lines contain text; returns [(time, line)] or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [e for e in self.lines if text in e[1]]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def log(self):
        """Standard error lines without the "tl-agent: " prefix that -f adds."""
        with self._cond:
            return [l[len("tl-agent: "):] if l.startswith("tl-agent: ") else l
                    for _, l in self.lines]

    def raw_log(self):
        with self._cond:
            return [l for _, l in self.lines]

    def pid(self):
        return tlharness.innermost_pid(self.proc.pid)

    def stop(self, sig=15, timeout=20):
        if self.proc.poll() is None:
            tlharness.signal_and_wait(self.proc, sig, timeout)
        return self.wait(timeout)

    def signal_agent(self, sig):
        os.kill(self.pid(), sig)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        if self.syslog:
            time.sleep(0.05)
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self.syslog:
            self.syslog.close()


def jsonc_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "/":
            out.append("\\/")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def jsonc_text(value):
    """The text json-c's default formatting gives a value."""
    if isinstance(value, dict):
        if not value:
            return "{ }"
        return "{ " + ", ".join(jsonc_string(k) + ": " + jsonc_text(v) for k, v in value.items()) + " }"
    if isinstance(value, list):
        if not value:
            return "[ ]"
        return "[ " + ", ".join(jsonc_text(v) for v in value) + " ]"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return jsonc_string(value)
    raise TypeError(value)


def read_feed(path):
    """(raw text, parsed document) of a feed file, or (None, None) if it is absent."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None, None
    return text, json.loads(text)

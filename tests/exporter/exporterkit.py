# exporterkit: a node for the exporter's end-to-end tests (network namespace, bus, agent, exporter) and the tools that check its output
import ctypes
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import tlharness as th

HERE = os.path.dirname(os.path.abspath(__file__))
CRAFTED_DIR = "run/tl-crafted"        # sandbox side of /run/tl-crafted
SYSTEM_PYTHON = "/usr/bin/python3"    # the interpreter Debian's python3-prometheus-client serves
PORT = 9190
CLONE_NEWNET = 0x40000000


def require(*variables):
    reason = th.root_reason()
    if reason:
        raise unittest.SkipTest(reason)
    for var in variables:
        if th.env_path(var) is None:
            raise unittest.SkipTest("%s not built" % var)


def crafted_path(module):
    base = os.environ.get("TL_CRAFTED_DIR", "")
    path = os.path.join(base, module + ".so")
    if not os.path.exists(path):
        raise unittest.SkipTest("crafted test modules not built")
    return path


def promtool_problems(text):
    """What `promtool check metrics` says about an exposition ('' when nothing)."""
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    said = (r.stdout + r.stderr).strip()
    return said if r.returncode != 0 or said else ""


def parse(text):
    """Families and samples as the independent text parser reads them."""
    r = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "parse_exposition.py")], input=text,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("the text parser refused the exposition:\n" + r.stderr)
    return json.loads(r.stdout)


def tools_reason():
    import shutil
    if shutil.which("promtool") is None:
        return "promtool not installed (Debian package prometheus)"
    if shutil.which("curl") is None:
        return "curl not installed"
    r = subprocess.run([SYSTEM_PYTHON, "-c", "import prometheus_client"], capture_output=True)
    if r.returncode != 0:
        return "python3-prometheus-client not installed"
    return None


_libc = ctypes.CDLL(None, use_errno=True)


def socket_in(netns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A socket made inside a network namespace; it stays there when the thread goes back."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + netns, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return socket.socket(family, kind)
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


class Node:
    """One node: a network namespace with a bus, an agent and, when asked, the exporter daemon."""

    def __init__(self, tag, crafted=(), collectors=(), config=None):
        self.ns = th.NetNS("tl-exp-%s-%d" % (tag, os.getpid()))
        self.peers = []
        self.exporter = None
        self.agent = None
        try:
            self.sb = th.Sandbox(netns=self.ns.name)
            os.makedirs(self.sb.path(CRAFTED_DIR), exist_ok=True)
            for module in crafted:
                self.sb.install_module(crafted_path(module))
            for var, name in collectors:
                self.sb.install_module(th.env_path(var), name)
            self.sb.write_uci("tarnlet", config if config is not None else
                              "config exporter\n\toption listen_port '%d'\n" % PORT)
            self.sb.start_bus()
        except BaseException:
            self.cleanup()
            raise

    def craft(self, module, data):
        """Data that the crafted module hands over from its next acquisition on (text: each
        character one byte, so that bytes which are not UTF-8 can be written)."""
        path = self.sb.path(CRAFTED_DIR, module + ".json")
        with open(path + ".new", "wb") as f:
            f.write((data if isinstance(data, str) else json.dumps(data)).encode("latin-1"))
        os.rename(path + ".new", path)

    def peer(self, argv):
        p = self.ns.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.peers.append(p)
        return p

    def start_agent(self):
        self.agent = th.Agent(self.sb)
        return self.agent

    def get_data(self, module=None):
        """The agent's reply, bytes that are not UTF-8 read as surrogate escapes (U+DC80 to U+DCFF);
        None when it fails."""
        argv = [th.env_path("TL_HOST_BUS"), "-s", self.sb.bus_socket, "-t", "10", "call", "tarnlet.agent", "get_data"]
        if module:
            argv.append(json.dumps({"module": module}))
        r = subprocess.run(th.emulated(argv), capture_output=True, timeout=30)
        if r.returncode != 0 or not r.stdout.strip():
            return None
        return json.loads(r.stdout.decode("utf-8", "surrogateescape"))

    def exporter_argv(self, *args):
        return [th.env_path("TL_TARNLET_EXPORTER"), "-s", self.sb.bus_socket] + list(args)

    def run_once(self, *args, timeout=60):
        """tarnlet-exporter -1: (exit status, standard output, standard error)."""
        r = subprocess.run(self.sb.wrap(self.exporter_argv("-1", *args)), capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def start_exporter(self, *args):
        self.exporter = self.sb.spawn(self.exporter_argv("-f", *args), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        self.exporter_log = []

        def read():
            for line in self.exporter.stderr:
                self.exporter_log.append(line.decode("utf-8", "replace").rstrip("\n"))
        threading.Thread(target=read, daemon=True).start()
        if not th.wait_for(self.listening, 30):
            raise AssertionError("exporter does not listen; its log:\n" + "\n".join(self.exporter_log))
        return self.exporter

    def listening(self):
        s = self.connect(timeout=1)
        if s is None:
            return False
        s.close()
        return True

    def connect(self, timeout=10, port=PORT):
        s = socket_in(self.ns.name)
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
            return None

    def curl(self, *args, timeout=60):
        r = subprocess.run(["ip", "netns", "exec", self.ns.name, "curl", "-sS", "--max-time", "30"] + list(args),
                           capture_output=True, text=True, timeout=timeout)
        return r

    def exporter_pid(self):
        return th.innermost_pid(self.exporter.pid)

    def exporter_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.exporter_pid()))

    def exporter_rss_kb(self, key="VmRSS:"):
        with open("/proc/%d/status" % self.exporter_pid()) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
        return None

    def cleanup(self):
        for p in self.peers:
            if p.poll() is None:
                p.kill()
                p.wait(10)
            if p.stdout:
                p.stdout.close()
        if self.exporter is not None and self.exporter.poll() is None:
            self.exporter.kill()
            self.exporter.wait(10)
        if getattr(self, "sb", None) is not None:
            self.sb.cleanup()
        self.ns.cleanup()


def wait_module(node, module, predicate=lambda d: True, timeout=20):
    """Waits until get_data shows the module with data that predicate accepts; returns it."""
    def probe():
        reply = node.get_data(module)
        data = reply.get(module) if reply else None
        return data if data is not None and predicate(data) else None
    return th.wait_for(probe, timeout, 0.1)

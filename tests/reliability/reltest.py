# reltest: shared parts of the reliability tests: nodes with agent, bus and hostile peers; expected data; figures
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import tlharness as th

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "hostile_peer.py")
OLSR = "core.routing.olsr"
BABEL = "core.routing.babel"
PORTS = {"olsr": 9090, "babel": 33123}
META = {"version": 1}

F_OLSR_06 = th.fixture("olsrd-0.6-jsoninfo.json")
F_OLSR_09 = th.fixture("olsrd-0.9-jsoninfo.json")
F_BABEL = th.fixture("babeld-1.12-after-dump.txt")

# What the collectors make of the fixtures (in a namespace whose only interface is lo).
DATA_OLSR_06 = {
    "router_id": "10.96.1.1",
    "exported_routes": [{"dst_prefix": "10.95.17.0/24"}],
    "link_local": ["10.96.1.1%ab6", "10.96.2.1%ac6"],
    "neighbours": [
        {"address": "10.96.2.3", "lq": 0.592, "ilq": 0.592, "cost": 2920, "interface": "ac6"},
        {"address": "10.96.1.2", "lq": 0.604, "ilq": 0.568, "cost": 2981, "interface": "ab6"},
    ],
    "_meta": META,
}
DATA_OLSR_09 = {
    "router_id": "10.96.1.1",
    "exported_routes": [{"dst_prefix": "10.95.14.0/24"}],
    "link_local": ["10.96.1.1%ab9", "10.96.2.1%ac9"],
    "neighbours": [
        {"address": "10.96.1.2", "lq": 0.623, "ilq": 0.604, "cost": 2.655273, "interface": "ab9"},
        {"address": "10.96.2.3", "lq": 0.611, "ilq": 0.399, "cost": 4.085938, "interface": "ac9"},
    ],
    "_meta": META,
}
DATA_BABEL = {
    "link_local": [],
    "router_id": "94:8d:0d:b8:3d:db:6b:f7",
    "neighbours": [
        {"address": "fe80::c491:bcff:feef:523b", "interface": "bac12", "reachability": 65408,
         "rxcost": 96, "txcost": 96, "rtt": 501, "rttcost": 0, "cost": 96},
        {"address": "fe80::30da:eeff:fe9c:1da9", "interface": "bab12", "reachability": 65408,
         "rxcost": 96, "txcost": 96, "rtt": 339, "rttcost": 0, "cost": 96}],
    "exported_routes": [{"dst_prefix": "10.94.12.1/32", "src_prefix": "0.0.0.0/0", "metric": 0}],
    "installed_routes": 2,
    "installed_router_ids": 2,
    "_meta": META,
}
EMPTY_OLSR = {"_meta": META}
EMPTY_BABEL = {"link_local": [], "_meta": META}

MSG = {
    ("olsr", "connect"): "routing-olsr: Failed to connect to local OLSR instance.",
    ("olsr", "timeout"): "routing-olsr: Connection with local OLSR instance timed out.",
    ("olsr", "parse"): "routing-olsr: Parse error while processing jsoninfo output.",
    ("babel", "connect"): "routing-babel: Failed to connect to local Babel instance.",
    ("babel", "timeout"): "routing-babel: Connection with local Babel instance timed out.",
    ("olsr", "bytes"): "routing-olsr: Answer exceeds the limit of 1048576 bytes (olsr_max_answer_bytes).",
    ("olsr", "values"): "routing-olsr: Answer exceeds the limit of 65536 values (olsr_max_answer_values).",
    ("babel", "neighbours"): "routing-babel: Dump exceeds the limit of 1024 neighbours (babel_max_neighbours).",
    ("babel", "routes"): "routing-babel: Dump exceeds the limit of 2048 exported routes (babel_max_exported_routes).",
    ("babel", "router_ids"): "routing-babel: Dump exceeds the limit of 32768 router ids (babel_max_router_ids).",
}
# What a collector keeps of a flood of entries: as many as its limit allows.
MAX_NEIGHBOURS = 1024
MAX_EXPORTED_ROUTES = 2048
TAGS = {"olsr": "routing-olsr: ", "babel": "routing-babel: "}


def require(*names):
    reason = th.emulation_reason() or th.root_reason()
    if reason:
        raise unittest.SkipTest(reason)
    for name in names:
        if th.env_path(name) is None:
            raise unittest.SkipTest("%s not built" % name)


def is_subdocument(got, full):
    """True when got holds a part of full as a collector builds it line by line: every member
    equal, or (for arrays) a leading part of full's array; members of full may be missing."""
    if isinstance(full, dict):
        return isinstance(got, dict) and all(k in full and is_subdocument(v, full[k]) for k, v in got.items())
    if isinstance(full, list):
        return isinstance(got, list) and len(got) <= len(full) and got == full[:len(got)]
    return got == full


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


class Figures:
    """Figures of one test: printed, and kept as that test's section of <build>/reliability-figures.txt."""

    def __init__(self, name):
        self.name = name
        self.lines = []
        self.lock = threading.Lock()

    def add(self, text):
        with self.lock:
            self.lines.append(text)
        print("figure: " + text, flush=True)

    def write(self):
        build = os.environ.get("TL_BUILD_DIR")
        if not build or not os.path.isdir(build):
            return
        parts = os.path.join(build, "reliability-figures.d")
        os.makedirs(parts, exist_ok=True)
        with open(os.path.join(parts, self.name + ".txt"), "w") as f:
            f.write("== %s (%s)\n" % (self.name, "sanitized" if th.sanitized() else "normal build"))
            f.write("\n".join(self.lines) + "\n")
        combined = os.path.join(build, "reliability-figures.txt")
        with open(combined + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(combined + ".tmp", "w") as out:
                for part in sorted(os.listdir(parts)):
                    if part.endswith(".txt"):
                        with open(os.path.join(parts, part)) as f:
                            out.write(f.read() + "\n")
            os.rename(combined + ".tmp", combined)


class Peer:
    """hostile_peer.py in a namespace; its log tells what each connection saw."""

    def __init__(self, node, proto, plan, answer=None, extra=()):
        self.proto = proto
        self.log_path = node.sandbox.path("peer-%s.log" % proto)
        ready = node.sandbox.path("peer-%s.ready" % proto)
        argv = [sys.executable, PEER, proto, "--plan", plan, "--ready", ready, "--log", self.log_path]
        if answer:
            argv += ["--answer", answer]
        argv += list(extra)
        self.proc = node.ns.popen(argv, stdout=subprocess.DEVNULL)
        if not th.wait_for(lambda: os.path.exists(ready) or self.proc.poll() is not None, 10) \
                or not os.path.exists(ready):
            raise AssertionError("%s peer did not start" % proto)

    def events(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def served(self, index):
        for e in self.events():
            if e.get("event") == "served" and e.get("index") == index:
                return e
        return None

    def accepted(self):
        return len([e for e in self.events() if e.get("event") == "accepted"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)


class AgentProc:
    """tarnlet-agent -f in the node's sandbox, optionally behind shell lines run first inside
    its namespace (as root); standard error is collected line by line."""

    def __init__(self, node, setup=None):
        argv = [th.env_path("TL_TARNLET_AGENT"), "-f", "-s", node.sandbox.bus_socket]
        if setup:
            # A tree kept in view (a checkout under /tmp) is bound back over what the lines mounted.
            # The binding runs without a library the lines preload for the agent (one built for
            # another C library would not load into the build machine's mkdir and mount).
            argv = ["sh", "-c", "set -e\n" + setup + "\n(\nunset LD_PRELOAD\n" + th.REKEEP + ")\n" + 'exec "$@"',
                    "sh"] + argv
        self.lines = []
        self.cond = threading.Condition()
        self.proc = node.sandbox.spawn(argv, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def log(self):
        with self.cond:
            return list(self.lines)

    def count(self, text):
        return len([l for l in self.log() if text in l])

    def pid(self):
        return th.innermost_pid(self.proc.pid)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        return rc

    def wait(self, timeout):
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        return rc


class Node:
    """A network namespace of its own with a sandbox, the bus daemon, the agent and hostile peers."""

    def __init__(self, name, modules=("olsr", "babel")):
        self.name = name
        self.ns = th.NetNS(name)
        self.sandbox = None
        self.peers = {}
        self.agent = None
        self.busd = None
        try:
            self.sandbox = th.Sandbox(netns=name)
            for m in modules:
                var = "TL_OLSR_COLLECTOR" if m == "olsr" else "TL_BABEL_COLLECTOR"
                self.sandbox.install_module(th.env_path(var), "%s-collector.so" % m)
        except Exception:
            self.cleanup()
            raise

    def start_bus(self):
        self.busd = self.sandbox.start_bus()
        return self.busd

    def peer(self, proto, plan, answer=None, extra=()):
        if answer is None and proto == "olsr":
            answer = F_OLSR_06
        elif answer is None:
            answer = F_BABEL
        self.peers[proto] = Peer(self, proto, plan, answer, extra)
        return self.peers[proto]

    def start_agent(self, setup=None):
        self.agent = AgentProc(self, setup)
        return self.agent

    def get_data(self, module=None, timeout=10):
        """(status, reply or None) of get_data through host-bus."""
        status, reply, _ = self.sandbox.bus_call("tarnlet.agent", "get_data",
                                                 {"module": module} if module else None, timeout=timeout)
        return status, reply

    def module_data(self, module):
        status, reply = self.get_data(module)
        return reply.get(module) if status == 0 and reply else None

    # What the agent holds, seen from /proc.
    def fds(self):
        """The agent's descriptors as (number, kind): link targets with inode numbers left out."""
        pid = self.agent.pid()
        out = []
        for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            out.append((int(fd), re.sub(r"\[\d+\]", "[]", target)))
        return out

    def collector_sockets(self, proto):
        """How many of the agent's descriptors are TCP connections to the collector's port."""
        pid = self.agent.pid()
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            m = re.match(r"socket:\[(\d+)\]", target)
            if m:
                inodes.add(m.group(1))
        port = "%04X" % PORTS[proto]
        n = 0
        for table in ("tcp", "tcp6"):
            try:
                with open("/proc/%d/net/%s" % (pid, table)) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                if len(cols) > 9 and cols[2].endswith(":" + port) and cols[9] in inodes:
                    n += 1
        return n

    def rss_kb(self, peak=True):
        key = "VmHWM:" if peak else "VmRSS:"
        with open("/proc/%d/status" % self.agent.pid()) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
        return None

    def acquisition_over(self, proto, index):
        """Connection index of the collector's peer was served and the agent holds no connection."""
        peer = self.peers.get(proto)
        return bool(peer and peer.served(index) and self.collector_sockets(proto) == 0)

    def probe(self, duration_ms, interval_ms, modules=(OLSR, BABEL)):
        """get_data called every interval for duration by bus-load-client: its figures."""
        argv = [th.env_path("TL_BUS_LOAD_CLIENT"), "-s", self.sandbox.bus_socket, "-d", str(duration_ms),
                "-i", str(interval_ms), "-p", "mix", "-t", "10"]
        for m in modules:
            argv += ["-m", m]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=duration_ms / 1000.0 + 60)
        if r.returncode != 0:
            raise AssertionError("probe failed: %s" % r.stderr)
        return json.loads(r.stdout)

    def nsenter(self, script, **kw):
        """Runs shell lines inside the agent's mount namespace."""
        return subprocess.run(["nsenter", "-t", str(self.agent.pid()), "-m", "--", "sh", "-c", script],
                              capture_output=True, text=True, timeout=30, **kw)

    def cleanup(self):
        for p in self.peers.values():
            try:
                p.stop()
            except Exception:
                pass
        if self.agent and self.agent.alive():
            try:
                self.agent.stop()
            except Exception:
                pass
        if self.sandbox:
            self.sandbox.cleanup()
        self.ns.cleanup()


def reply_texts(figures_client):
    """Every distinct reply of a bus-load-client run, parsed, per target: {module or "": [(doc, count)]}."""
    out = {}
    for t in figures_client["targets"]:
        out[t["module"]] = [(json.loads(r["text"]), r["count"]) for r in t["replies"]]
    return out


def sanitizer_lines(lines):
    return [l for l in lines if "Sanitizer" in l or "runtime error" in l]

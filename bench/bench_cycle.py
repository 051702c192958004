#!/usr/bin/env python3
# bench_cycle.py - where the agent's time goes in one whole cycle of its five modules: CPU against the modules' least work, and a counted profile by part
"""The part "cycle" of run_bench.py.

The agent with the five modules (the captured OLSR and Babel answers from scripted peers, 20
interfaces, no radio) and a feed file, every module at a period of 1 s, in a namespace of its
own. Natively: the CPU of the agent and the bus daemon per cycle (one acquisition of each
module), against the sum of each module's least work done the same way (after a pause, so from
the caches a pause leaves: tarnlet-bench-node --cold). Under callgrind: the instructions of a
cycle by part: each module's own acquisition, and the library's work after each (the reply
part, the feed export, the old data object's release, the rest of the hand-over), the heap trim,
and the event loop and bus around them."""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import tlharness as h  # noqa: E402
from bench_table import FLOOR, against, fmt_time  # noqa: E402
from bench_peer import cpu_ns, make_interfaces  # noqa: E402

MODULES = (("TL_OLSR_COLLECTOR", "core.routing.olsr", "olsr-collector.so"),
           ("TL_BABEL_COLLECTOR", "core.routing.babel", "babel-collector.so"),
           ("TL_SYSTEM_COLLECTOR", "core.system", "system-collector.so"),
           ("TL_NETDEV_COLLECTOR", "core.netdev", "netdev-collector.so"),
           ("TL_RADIO_COLLECTOR", "core.radio", "radio-collector.so"))
INTERFACES = 20
FINISH = "tl_module_finish_acquire_data"
# The library's work within a hand-over, by the function that does it.
FINISH_PARTS = (("reply part", "tl::reply_part_keep("), ("feed export", "tl_output_export"),
                ("feed document", "tl_module_get_output"), ("old data released", "json_object_put"))


def minor_faults(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


class Node:
    def __init__(self, prog, tag):
        self.ns = h.NetNS("tlbench-cycle-%s" % tag)
        self.sink = h.NetNS("tlbench-cyclesink-%s" % tag)
        self.sb = h.Sandbox(netns=self.ns.name)
        self.peers = self.agent = None
        make_interfaces(self.ns, self.sink, INTERFACES)
        ready = self.sb.path("tmp", "peers.ready")
        self.peers = self.ns.popen([sys.executable, os.path.join(HERE, "bench_peers.py"),
                                    "--olsr", h.fixture("olsrd-0.9-jsoninfo.json"),
                                    "--babel", h.fixture("babeld-1.12-after-dump.txt"), "--ready", ready])
        if not h.wait_for(lambda: os.path.exists(ready), 20):
            raise RuntimeError("peers did not start")
        for key, _, _ in MODULES:
            self.sb.install_module(prog[key])
        self.sb.write_uci("tarnlet", "config agent\n\toption output_json '/run/tarnlet_feed'\n\n" + "".join(
            "config module\n\toption name '%s'\n\toption interval '1'\n\n" % name for _, name, _ in MODULES))
        self.busd = self.sb.start_bus()

    def start_agent(self, wrapper=()):
        self.agent = h.Agent(self.sb, args=None) if not wrapper else None
        if wrapper:
            argv = list(wrapper) + [os.environ["TL_TARNLET_AGENT"], "-f", "-s", self.sb.bus_socket]
            self.agent_proc = self.sb.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            self.agent_proc = self.agent.proc
        if not h.wait_for(lambda: self.acquisitions() >= 1, 120, 0.2):
            raise RuntimeError("the modules never all finished an acquisition")
        return h.innermost_pid(self.agent_proc.pid)

    def acquisitions(self):
        status, reply, _ = self.sb.bus_call("tarnlet.agent", "status", timeout=30)
        if status != 0 or not reply or len(reply) != len(MODULES):
            return -1
        return min(v.get("acquisitions", 0) for v in reply.values())

    def stop_agent(self, pid):
        os.kill(pid, 15)
        self.agent_proc.wait(60)
        self.agent = None

    def cleanup(self):
        if self.peers:
            self.peers.terminate()
            self.peers.wait(10)
        self.sb.cleanup()
        self.sink.cleanup()
        self.ns.cleanup()


def cold_floor(prog, node, part, rounds):
    argv = ["ip", "netns", "exec", node.ns.name, prog["TL_TARNLET_BENCH_NODE"], "--cold=%d" % rounds,
            "--pause-ms=500", "--part=" + part]
    if part in ("system", "netdev"):
        argv.append("--module=" + prog["TL_%s_COLLECTOR" % part.upper()])
    r = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError("tarnlet-bench-node --cold --part=%s failed: %s" % (part, r.stderr))
    return json.loads(r.stdout)


def parse_callgrind(path):
    """Inclusive instructions of calls, as (caller object, caller function, callee object, callee function, cost)."""
    names = {"ob": {}, "fn": {}}
    calls = []
    ob = fn = cob = cfn = None
    pending = False
    with open(path) as f:
        for line in f:
            m = re.match(r"^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                kind, ident, name = m.group(2), m.group(3), m.group(4)
                if name is not None:
                    names[kind][ident] = name
                value = names[kind].get(ident, "?")
                if m.group(1):
                    if kind == "ob":
                        cob = value
                    else:
                        cfn = value
                elif kind == "ob":
                    ob = cob = value
                else:
                    fn, cob = value, ob
                continue
            if line.startswith("calls="):
                pending = True
                continue
            if pending and line[:1].isdigit() or pending and line[:1] in "+-*":
                parts = line.split()
                calls.append((ob, fn, cob, cfn, int(parts[1]) if len(parts) > 1 else 0))
                pending = False
                cob = ob
    return calls


def profile(calls, module_objects):
    """Instructions by part over the whole run: {part: Ir} and the count of hand-overs."""
    base = lambda name: (name or "").split("'")[0]  # noqa: E731  (callgrind marks recursion with 'N)
    by = collections.Counter()
    for ob, fn, cob, cfn, cost in calls:
        caller_mod = next((m for m in module_objects if ob and ob.endswith("/" + m)), None)
        callee_mod = next((m for m in module_objects if cob and cob.endswith("/" + m)), None)
        if callee_mod and callee_mod != caller_mod:
            by["module " + callee_mod] += cost
        if base(cfn) == FINISH and base(fn) != FINISH:
            by["finish"] += cost
            if caller_mod:
                by["finish within " + caller_mod] += cost
        if base(fn) == FINISH:
            for part, name in FINISH_PARTS:
                if base(cfn).startswith(name):
                    by[part] += cost
        if "on_heap_trim" in (cfn or "") and "on_heap_trim" not in (fn or ""):
            by["trim"] += cost
        if base(cfn) == "uloop_run_timeout" and base(fn) != "uloop_run_timeout":
            by["loop"] += cost
    return by


def run_cycle(prog, smoke, rows):
    reason = h.root_reason()
    need = [k for k, _, _ in MODULES] + ["TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS", "TL_TARNLET_BENCH_NODE"]
    missing = [k for k in need if k not in prog]
    if reason or missing:
        rows.skipped("Agent cycle", reason or "programs missing: " + ", ".join(missing))
        return
    window = 2.0 if smoke else 10.0
    node = Node(prog, str(os.getpid()))
    try:
        pid = node.start_agent()
        first, c0, f0, t0 = node.acquisitions(), cpu_ns([pid, h.innermost_pid(node.busd.pid)]), minor_faults(pid), \
            time.monotonic()
        time.sleep(window)
        cpu = cpu_ns([pid, h.innermost_pid(node.busd.pid)]) - c0
        faults = minor_faults(pid) - f0
        cycles = node.acquisitions() - first
        node.stop_agent(pid)
        floors = {part: cold_floor(prog, node, part, 2 if smoke else 9) for part in ("system", "netdev", "olsr", "babel")}
        counted = None
        if not smoke and shutil.which("valgrind"):
            out = node.sb.path("tmp", "callgrind.out")
            pid = node.start_agent(("valgrind", "--tool=callgrind", "--callgrind-out-file=/tmp/callgrind.out"))
            first = node.acquisitions()
            time.sleep(6)
            done = node.acquisitions() - first
            node.stop_agent(pid)
            counted = (profile(parse_callgrind(out), [m for _, _, m in MODULES]), done)
    finally:
        node.cleanup()
    per = cpu / max(cycles, 1)
    floor = sum(f["baseline_ns"] for f in floors.values())
    rows.add("Agent cycle", "five modules, %d interfaces, feed file, %d cycles" % (INTERFACES, cycles),
             "CPU %s /cycle" % fmt_time(per),
             against(FLOOR, "the sum of each module's least work, each after a pause"), "CPU %s" % fmt_time(floor),
             "%.2fx" % (per / floor), "(a profile, no target)",
             "agent and host-busd; minor faults %.0f/cycle; floors: %s; radio: no radio, none" % (
                 faults / max(cycles, 1), ", ".join("%s %s" % (k, fmt_time(v["baseline_ns"])) for k, v in floors.items())))
    for part in ("system", "netdev"):
        f = floors[part]
        rows.add("Agent cycle", "core.%s alone, in-process after a pause" % part, "CPU %s" % fmt_time(f["collector_ns"]),
                 against(FLOOR, "the same sources read, after a pause"), "CPU %s" % fmt_time(f["baseline_ns"]),
                 "%.2fx" % (f["collector_ns"] / f["baseline_ns"]), "(no target)",
                 "the module without the library; the floor is the kernel's work")
    if counted:
        by, handovers = counted
        n = max(handovers, 1)
        total = by["loop"]
        lines = []
        for _, name, obj in MODULES:
            own = by["module " + obj] - by["finish within " + obj]
            lines.append((name + " acquisition (its own code, json-c, libc)", own))
        library = [("reply part (measured, then built)", by["reply part"]),
                   ("feed export (document and file)", by["feed export"] + by["feed document"]),
                   ("old data object released", by["old data released"]),
                   ("rest of the hand-over (status, schedule, _meta)",
                    by["finish"] - by["reply part"] - by["feed export"] - by["feed document"] - by["old data released"]),
                   ("heap trim", by["trim"])]
        rest = total - sum(v for _, v in lines) - by["finish"] - by["trim"]
        for what, ir in lines + library + [("event loop, bus and the rest", rest)]:
            rows.add("Agent cycle, counted", what, "%.0f Ir /cycle" % (ir / n), "", "", "%.1f%%" % (100.0 * ir / total),
                     "(a profile)", "")
        rows.add("Agent cycle, counted", "whole cycle", "%.0f Ir /cycle" % (total / n), "", "", "100%",
                 "(a profile)", "callgrind, %d cycles; instructions in user space only" % handovers)
    rows.notes.append(
        "Agent cycle: every module at a period of 1 s with a feed file, the OLSR and Babel captures from scripted "
        "peers, %d interfaces; CPU from schedstat over %.0f s divided by the cycles finished. Floors (tarnlet-bench-node "
        "--cold, medians of rounds after a 0.5 s pause, in the same namespace): system: the same /proc files read, /proc "
        "listed, statvfs; netdev: the same two rtnetlink dumps; OLSR: one conversation with the peer and json-c's "
        "tokener over the answer; Babel: one conversation and its lines found with memchr. The floors are almost all "
        "the kernel's work. Counted: callgrind over the same set-up, instructions per cycle (the share of the loop's "
        "total) by part." % (INTERFACES, window))

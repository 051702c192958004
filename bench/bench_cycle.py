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
the library's other work, and the event loop and bus around them. Each function's own
instructions count once, for the innermost part among its callers, so the parts add up to the
whole."""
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
# Callers kept per context: more than the deepest chain of the agent (some 30), so that every
# chain reaches the loop.
CHAIN = 60
# The library's work within a hand-over, by the function that does it.
FINISH_PARTS = (("reply part", "tl::reply_part_keep("), ("feed export", "tl::feed_export("),
                ("feed export", "tl::feed_member_drop("), ("old data released", "json_object_put"))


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
    """Self instructions by call context, from a profile made with --separate-callers: {(object,
    context): Ir}, where a context is the function and its callers, innermost first, joined by
    "'" (recursion depths, "'2", among them); {function: object}; and the calls into FINISH."""
    names = {"ob": {}, "fn": {}}
    costs = collections.Counter()
    objects = {}
    finishes = 0
    ob = fn = cfn = None
    in_call = False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line)
            if m:
                callee, kind, ident, name = m.groups()
                if name is not None:
                    names[kind][ident] = name
                value = names[kind].get(ident, "?")
                if callee:
                    cfn = value if kind == "fn" else cfn
                elif kind == "ob":
                    ob = value
                else:
                    fn = value
                    objects.setdefault(value.split("'")[0], ob)
                continue
            if line.startswith("calls="):
                in_call = True
                if cfn and cfn.split("'")[0] == FINISH:
                    finishes += int(line[6:].split()[0])
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if in_call:   # the inclusive cost of the call just named: not this function's own
                    in_call = False
                elif len(parts) > 1:
                    costs[(ob, fn)] += int(parts[1])
    return costs, objects, finishes


def profile(costs, objects, module_objects):
    """Instructions by part: each context's own instructions go to the innermost function of its
    chain that names a part: the hand-over (by the library function it called), the heap trim, a
    module's code (all that it calls: json-c, libc, the library's helpers); else the library's
    other work when the library is in the chain, else the loop and the bus. The parts add up to
    the total."""
    by = collections.Counter()
    for (ob, context), cost in costs.items():
        chain = [p for p in context.split("'") if p and not p.isdigit()]
        part = None
        for i, name in enumerate(chain):
            if name == FINISH:
                inner = chain[i - 1] if i > 0 else ""
                part = next((p for p, prefix in FINISH_PARTS if inner.startswith(prefix)), "finish rest")
                break
            if "on_heap_trim" in name:
                part = "trim"
                break
            owner = objects.get(name) or (ob if i == 0 else "")
            mod = next((m for m in module_objects if owner.endswith("/" + m)), None)
            if mod:
                part = "module " + mod
                break
        if part is None:
            library = any("libtarnlet-agent-common" in (objects.get(name) or "") for name in chain)
            part = "library other" if library else "loop"
        by[part] += cost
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
            # Only what runs within the loop, each function by its callers (the whole chain).
            pid = node.start_agent(("valgrind", "--tool=callgrind", "--callgrind-out-file=/tmp/callgrind.out",
                                    "--separate-callers=%d" % CHAIN, "--collect-atstart=no",
                                    "--toggle-collect=uloop_run_timeout"))
            time.sleep(6)
            node.stop_agent(pid)
            costs, objects, finishes = parse_callgrind(out)
            counted = (profile(costs, objects, [m for _, _, m in MODULES]), finishes / float(len(MODULES)))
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
        by, cycles_counted = counted
        n = max(cycles_counted, 1)
        total = sum(by.values())
        parts = [(name + " acquisition (its code and all it calls)", by["module " + obj]) for _, name, obj in MODULES]
        parts += [("hand-over: reply part (measured, then built)", by["reply part"]),
                  ("hand-over: feed export (the new member, the file)", by["feed export"]),
                  ("hand-over: old data object released", by["old data released"]),
                  ("hand-over: the rest (status, schedule, _meta)", by["finish rest"]),
                  ("heap trim", by["trim"]),
                  ("library's other work (schedule, start, conversations' reads, status)", by["library other"]),
                  ("event loop, bus and the rest", by["loop"])]
        for what, ir in parts:
            rows.add("Agent cycle, counted", what, "%.0f Ir /cycle" % (ir / n), "", "", "%.1f%%" % (100.0 * ir / total),
                     "(a profile)", "")
        rows.add("Agent cycle, counted", "whole cycle", "%.0f Ir /cycle" % (total / n), "", "", "100%",
                 "(a profile)", "callgrind, %.1f cycles (hand-overs / modules); instructions in user space only"
                 % cycles_counted)
    rows.notes.append(
        "Agent cycle: every module at a period of 1 s with a feed file, the OLSR and Babel captures from scripted "
        "peers, %d interfaces; CPU from schedstat over %.0f s divided by the cycles finished. Floors (tarnlet-bench-node "
        "--cold, medians of rounds after a 0.5 s pause, in the same namespace): system: the same /proc files read, /proc "
        "listed, statvfs; netdev: the same two rtnetlink dumps; OLSR: one conversation with the peer and json-c's "
        "tokener over the answer; Babel: one conversation and its lines found with memchr. The floors are almost all "
        "the kernel's work. Counted: callgrind over the same set-up, only within the event loop, each function's own "
        "instructions given to the innermost part in its chain of callers, per cycle (hand-overs over modules), and "
        "its share of the total." % (INTERFACES, window))

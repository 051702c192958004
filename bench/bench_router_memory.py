#!/usr/bin/env python3
# bench_router_memory.py - the agent's and the exporter's memory on musl, the routers' C library: idle, and at the largest inputs the default limits admit
"""The part "musl" of run_bench.py, run on the trees of scripts/check --arch x86_64-musl (natively)
and --arch mipsel-musl (under qemu-user, as a figure) where they are built.

Idle: the agent with the five modules after one acquisition of each (the captured OLSR and
Babel answers from scripted peers, the namespace's loopback, no radio), and the exporter after
one scrape. Peak: the same with the default limits and the largest inputs they admit: an OLSR
answer just within its byte and value limits, a Babel dump that passes every one of its limits
(the collector keeps up to each), 50 interfaces, three scrapes; and once more with an OLSR answer
far over its limits (cut at the limit). Memory from smaps_rollup (natively: the peak is VmHWM;
under qemu-user only the program's own mappings count, and the kernel keeps no peak of those)."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import tlharness as h  # noqa: E402
from bench_table import fmt_bytes, fmt_kb, status_kb  # noqa: E402
from bench_peer import make_interfaces  # noqa: E402

TARGET_IDLE_DIRTY_KB = 256
TARGET_PEAK_KB = 8 * 1024

OLSR_MAX_BYTES = 1048576       # the collector's default limits
OLSR_MAX_VALUES = 65536
GUEST_SPAN = 1 << 32

PROGRAMS = (("TL_HOST_BUSD", "host-busd", "host/bus"), ("TL_HOST_BUS", "host-bus", "host/bus"),
            ("TL_TARNLET_AGENT", "tarnlet-agent", "agent"), ("TL_TARNLET_EXPORTER", "tarnlet-exporter", "exporter"),
            ("TL_OLSR_COLLECTOR", "olsr-collector.so", "modules/olsr"),
            ("TL_BABEL_COLLECTOR", "babel-collector.so", "modules/babel"),
            ("TL_SYSTEM_COLLECTOR", "system-collector.so", "modules/system"),
            ("TL_NETDEV_COLLECTOR", "netdev-collector.so", "modules/netdev"),
            ("TL_RADIO_COLLECTOR", "radio-collector.so", "modules/radio"))
MODULES = PROGRAMS[4:]
MODULE_NAMES = ("core.routing.olsr", "core.routing.babel", "core.system", "core.netdev", "core.radio")
# Acquisitions of every module before the peak is read: the first, and two more beside the data
# of the one before.
PEAK_ACQUISITIONS = 3
# A node far larger than any mesh runs, which the default limits are sized for: OLSR links,
# interfaces and announced networks.
DESIGN_NODE = (500, 50, 1000)


def olsr_values(text):
    """The values of an answer as the OLSR collector counts them against its limit."""
    return text.count(b",") + 8 * (text.count(b"{") + text.count(b"["))


def largest_olsr_answer(write, path):
    """The generated OLSR answer with the most links that stays within both default limits."""
    lo, hi = 1, 20000
    while lo < hi:
        mid = (lo + hi + 1) // 2
        write("--write-olsr=%d:%d" % (mid, 2), path)
        with open(path, "rb") as f:
            text = f.read()
        if len(text) <= OLSR_MAX_BYTES and olsr_values(text) <= OLSR_MAX_VALUES:
            lo = mid
        else:
            hi = mid - 1
    write("--write-olsr=%d:%d" % (lo, 2), path)
    return lo


def guest_memory(pid, exe):
    """{"Rss", "Private_Dirty", "Private_Clean"} KB of the program a qemu-user process emulates:
    the mappings within a 32-bit address space of the program's own."""
    os.sync()  # files copied moments ago (the modules) count as private dirty until written back
    maps = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].endswith(":"):
                lo = int(parts[0].split("-")[0], 16)
                maps.append([lo, parts[5] if len(parts) > 5 else "", {}])
            elif len(parts) == 3 and parts[2] == "kB" and maps:
                maps[-1][2][parts[0][:-1]] = int(parts[1])
    exe = os.path.realpath(exe)
    base = min(m[0] for m in maps if m[1] == exe)
    out = {"Rss": 0, "Private_Dirty": 0, "Private_Clean": 0}
    for lo, _, fields in maps:
        if abs(lo - base) < GUEST_SPAN:
            for k in out:
                out[k] += fields.get(k, 0)
    return out


def native_memory(pid):
    os.sync()
    with open("/proc/%d/smaps_rollup" % pid) as f:
        fields = {p[0][:-1]: int(p[1]) for p in (l.split() for l in f) if len(p) == 3 and p[2] == "kB"}
    fields["HWM"] = status_kb(pid, "VmHWM:")
    return fields


def run_node(prog, olsr_file, babel_file, interfaces, scrapes, guest, tag, acquisitions=1):
    """The agent with the five modules and the exporter in a namespace of their own; returns
    (agent memory, exporter memory) after the scrapes, once every module has finished this many
    acquisitions (more than one: every module at a period of 1 s, so that each acquisition
    after the first runs beside the data object of the one before, as on a router)."""
    ns = h.NetNS("tlbench-musl-%d-%s" % (os.getpid(), tag))
    sink = h.NetNS("tlbench-muslsink-%d-%s" % (os.getpid(), tag))
    sb = h.Sandbox(netns=ns.name)
    peers = agent = None
    try:
        make_interfaces(ns, sink, interfaces)
        ready = sb.path("tmp", "peers.ready")
        peers = ns.popen([sys.executable, os.path.join(HERE, "bench_peers.py"), "--olsr", olsr_file,
                          "--babel", babel_file, "--ready", ready])
        if not h.wait_for(lambda: os.path.exists(ready), 20):
            raise RuntimeError("peers did not start")
        for key, _, _ in MODULES:
            sb.install_module(prog[key])
        periods = "".join("config module\n\toption name '%s'\n\toption interval '1'\n\n" % name
                          for name in MODULE_NAMES) if acquisitions > 1 else ""
        sb.write_uci("tarnlet", periods + "config exporter\n\toption listen_port '9190'\n")
        sb.start_bus()
        agent = h.Agent(sb)

        def finished():
            status, reply, _ = sb.bus_call("tarnlet.agent", "status", timeout=30)
            return status == 0 and reply and len(reply) == len(MODULES) and \
                all(v.get("acquisitions", 0) >= acquisitions for v in reply.values())
        if not h.wait_for(finished, 120, 0.2):
            raise RuntimeError("the modules never all finished an acquisition; agent log:\n" + "\n".join(agent.log()))
        exporter = sb.spawn([prog["TL_TARNLET_EXPORTER"], "-s", sb.bus_socket], stdout=subprocess.DEVNULL)
        fetch = ["ip", "netns", "exec", ns.name, "curl", "-sf", "-o", "/dev/null", "-w", "%{size_download}",
                 "http://127.0.0.1:9190/metrics"]

        def scrape():
            # A scrape that failed (the exporter not listening yet, an error status) gives curl's
            # size of nothing: only a whole answer counts.
            done = subprocess.run(fetch, capture_output=True, text=True, timeout=120)
            return done.stdout if done.returncode == 0 else None
        sizes = []
        for _ in range(scrapes):
            got = h.wait_for(scrape, 60, 0.2)
            if not got:
                raise RuntimeError("the exporter does not answer")
            sizes.append(int(got))
        time.sleep(0.3)
        pids = (h.innermost_pid(agent.proc.pid), h.innermost_pid(exporter.pid))
        if guest:
            return [guest_memory(p, prog[k]) for p, k in zip(pids, ("TL_TARNLET_AGENT", "TL_TARNLET_EXPORTER"))], sizes[-1]
        return [native_memory(p) for p in pids], sizes[-1]
    finally:
        if agent:
            agent.stop()
        if peers:
            peers.terminate()
            peers.wait(10)
        sb.cleanup()
        sink.cleanup()
        ns.cleanup()


def build_label(build):
    out = subprocess.run(["readelf", "-h", os.path.join(build, "agent", "tarnlet-agent")],
                         capture_output=True, text=True).stdout
    return ("mipsel" if "MIPS" in out else "x86_64" if "X86-64" in out else "?") + " musl"


def run_router_memory(native_prog, builds, smoke, rows, emulator_of, write_input):
    """builds: the musl trees; emulator_of(build) gives a cross tree's emulator ("" for none)."""
    reason = h.root_reason()
    musl = [b for b in builds if os.path.isdir(os.path.join(b, "musl"))]
    if reason or not musl:
        rows.skipped("Memory on musl", reason or "no musl tree (scripts/check --arch x86_64-musl, --arch mipsel-musl)")
        return
    work = tempfile.mkdtemp(prefix="tl-bench-musl-", dir=h.temp_root())
    try:
        olsr_full = os.path.join(work, "olsr-full.json")
        olsr_node = os.path.join(work, "olsr-node.json")
        olsr_over = os.path.join(work, "olsr-over.json")
        babel_over = os.path.join(work, "babel-over.txt")
        links = 100 if smoke else largest_olsr_answer(write_input, olsr_full)
        if smoke:
            write_input("--write-olsr=100:2", olsr_full)
        write_input("--write-olsr=%d:%d" % ((200, 2) if smoke else (10000, 2)), olsr_over)
        write_input("--write-babel=%d" % (1000 if smoke else 100000), babel_over)
        write_input("--write-olsr-node=%d:%d:%d" % ((50, 5, 10) if smoke else DESIGN_NODE), olsr_node)
        with open(olsr_node, "rb") as f:
            node_values = olsr_values(f.read())
        captures = (h.fixture("olsrd-0.9-jsoninfo.json"), h.fixture("babeld-1.12-after-dump.txt"))
        for build in musl:
            label = build_label(build)
            emulator = emulator_of(build)
            native = not emulator
            prog = {}
            for key, name, sub in PROGRAMS:
                path = os.path.join(build, sub, name)
                if os.path.exists(path):
                    prog[key] = os.path.realpath(path)
            if len(prog) != len(PROGRAMS):
                rows.skipped("Memory on %s" % label, "programs missing in " + build)
                continue
            saved = {k: os.environ.get(k) for k in list(prog) + ["TL_EMULATOR"]}
            os.environ.update(prog, TL_EMULATOR=emulator)
            try:
                idle, _ = run_node(prog, captures[0], captures[1], 1, 1, not native, "idle")
                acquisitions = 2 if smoke else PEAK_ACQUISITIONS
                peak, text = run_node(prog, olsr_full, babel_over, 10 if smoke else 50, 3, not native, "peak",
                                      acquisitions)
                over, _ = run_node(prog, olsr_over, captures[1], 1, 1, not native, "over", acquisitions)
                node, _ = run_node(prog, olsr_node, babel_over, 10 if smoke else 50, 1, not native, "node",
                                   acquisitions)
            finally:
                for k, v in saved.items():
                    if v is None:
                        os.environ.pop(k, None)
                    else:
                        os.environ[k] = v
            how = "native" if native else "qemu-user, a figure"
            for i, who in enumerate(("agent", "exporter")):
                dirty = idle[i]["Private_Dirty"]
                judged = native and not smoke
                target = "<= %s %s" % (fmt_kb(TARGET_IDLE_DIRTY_KB), rows.judge(
                    "%s idle private dirty on %s" % (who, label), dirty <= TARGET_IDLE_DIRTY_KB)) if judged \
                    else "(no target)"
                rows.add("Memory on %s" % label, "%s idle, five modules (%s)" % (who, how),
                         "private dirty " + fmt_kb(dirty), "none (a memory limit)", "", "", target,
                         "private clean %s, RSS %s" % (fmt_kb(idle[i]["Private_Clean"]), fmt_kb(idle[i]["Rss"])))
            for i, who in enumerate(("agent", "exporter")):
                if native:
                    worst = max(peak[i]["HWM"], over[i]["HWM"])
                    target = "<= %s %s" % (fmt_kb(TARGET_PEAK_KB), rows.judge(
                        "%s peak on %s" % (who, label), worst <= TARGET_PEAK_KB)) if not smoke else "(no target)"
                    ours = "HWM " + fmt_kb(worst)
                    note = "within the limits %s (after: private dirty %s), OLSR over them %s" % (
                        fmt_kb(peak[i]["HWM"]), fmt_kb(peak[i]["Private_Dirty"]), fmt_kb(over[i]["HWM"]))
                else:
                    target = "(no target)"
                    ours = "RSS after " + fmt_kb(max(peak[i]["Rss"], over[i]["Rss"]))
                    note = "no peak under qemu-user; private dirty after %s / %s" % (
                        fmt_kb(peak[i]["Private_Dirty"]), fmt_kb(over[i]["Private_Dirty"]))
                rows.add("Memory on %s" % label, "%s peak, largest inputs the default limits admit (%s)" % (who, how),
                         ours, "none (a memory limit)", "", "", target, note)
            if native:
                rows.add("Memory on %s" % label, "agent peak, a node of %d links, %d interfaces, %d networks (%s)" % (
                             DESIGN_NODE + (how,)), "HWM " + fmt_kb(node[0]["HWM"]), "none (a figure)", "", "",
                         "(no target)", "the node the default limits are sized for, the Babel dump past its limits; "
                         "after: private dirty %s" % fmt_kb(node[0]["Private_Dirty"]))
        rows.notes.append(
            "Memory on musl: idle with the captured answers and one scrape; peak with the default limits, every module "
            "at a period of 1 s until each has finished %d acquisitions (all but the first beside the data object of "
            "the one before): an OLSR answer of %d links (%s, the largest generated one within %d bytes and %d values), "
            "a Babel dump of %s (past its neighbour, exported-route and router-id limits), 50 interfaces, three scrapes "
            "(last text %s); and an OLSR answer of %s cut at its limits; the node of %d links, %d interfaces and %d "
            "networks: its OLSR answer %s, %d values. Idle: Private_Dirty of smaps_rollup; peak: VmHWM (RSS, shared "
            "pages included)." % ((PEAK_ACQUISITIONS, links, fmt_bytes(os.path.getsize(olsr_full)), OLSR_MAX_BYTES,
                                   OLSR_MAX_VALUES, fmt_bytes(os.path.getsize(babel_over)), fmt_bytes(text),
                                   fmt_bytes(os.path.getsize(olsr_over))) + DESIGN_NODE +
                                  (fmt_bytes(os.path.getsize(olsr_node)), node_values)))
    finally:
        subprocess.run(["rm", "-rf", work])

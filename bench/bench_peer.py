#!/usr/bin/env python3
# bench_peer.py - tarnlet's agent, bus daemon and exporter against Debian's node exporter on the same interfaces: CPU, bytes, memory
"""The part "peer" of run_bench.py.

One network namespace per size holds N interfaces (the loopback and N-1 veth ends whose peers
lie in a second namespace) with moving counters, and in it both sides: tarnlet's host-busd,
tarnlet-agent (core.system and core.netdev: what the node exporter also reports) and
tarnlet-exporter, and the node exporter of Debian (prometheus-node-exporter) limited to the
collectors that report the same (netdev with its addresses, netclass over netlink, meminfo,
loadavg, uname, stat, filesystem of /), its own Go and HTTP metrics off, GOMAXPROCS=1 as on a
router's single core."""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import tlharness as h  # noqa: E402
from bench_table import PEER, against, fmt_bytes, fmt_kb, fmt_time, private_kb, rollup_kb  # noqa: E402

TARGET_PER_SCRAPE = 0.1
TARGET_PER_30S = 0.33
TARGET_GZIP_BYTES = 1.2
TARGET_PRIVATE = 0.5

SIZES = (2, 20, 200)
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
NODE_EXPORTER_ARGS = ("--collector.disable-defaults", "--web.disable-exporter-metrics",
                      "--collector.netdev", "--collector.netdev.netlink", "--collector.netdev.address-info",
                      "--collector.netdev.device-exclude=^$",
                      "--collector.netclass", "--collector.netclass.netlink",
                      "--collector.meminfo", "--collector.loadavg", "--collector.uname", "--collector.stat",
                      "--collector.filesystem", "--collector.filesystem.mount-points-exclude=^/.+",
                      "--collector.filesystem.fs-types-exclude=^(proc|sysfs)$")
PEER_WHAT = "Debian's node exporter 1.5, same collectors"
MODULE_NAMES = ("core.system", "core.netdev")
# The processes a router runs (60 to 100): what core.system counts in the /proc the agent sees.
ROUTER_PROCESSES = 100


class ProcessTable:
    """A process namespace of its own holding `count` processes (a shell and sleeps), whose /proc
    an agent sees in place of this machine's: a router's process table on a shared machine."""

    def __init__(self, count):
        # The shell is the namespace's first process: when it ends, so does every other. It ends
        # at the end of its input, which this process holds open: also when this one is killed.
        script = 'i=1; while [ $i -lt %d ]; do sleep 86400 </dev/null & i=$((i + 1)); done; echo ready; read _' % count
        self.proc = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "sh", "-c", script],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the process table did not start")
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            self.init = int(f.read().split()[0])  # its first process, the shell

    def wrap(self, argv):
        """argv (run inside a sandbox) with this table's /proc mounted over the sandbox's."""
        return ["sh", "-c", 'nsenter --target %d --pid -- mount -t proc proc /proc && exec "$@"' % self.init,
                "sh"] + list(argv)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # --kill-child: the shell, and with it every process of the namespace
            self.proc.wait(10)
        self.proc.stdout.close()


def unavailable(prog):
    reason = h.root_reason()
    if reason:
        return reason
    need = ("TL_TARNLET_EXPORTER", "TL_HOST_BUSD", "TL_HOST_BUS", "TL_TARNLET_AGENT", "TL_SYSTEM_COLLECTOR",
            "TL_NETDEV_COLLECTOR")
    missing = [k for k in need if k not in prog]
    if missing:
        return "programs missing: " + ", ".join(missing)
    if not os.access(NODE_EXPORTER, os.X_OK):
        return "%s not installed (Debian's prometheus-node-exporter; scripts/packages.d/bench)" % NODE_EXPORTER
    return None


def make_interfaces(ns, sink, count):
    """count interfaces in ns: its loopback and count-1 veth ends (tlp0...), each up with one IPv4
    address and its link-local IPv6 one; their peers (tlq0...) are up in sink. Returns the names."""
    for space in (ns, sink):
        space.run("sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_dad=0")
    names = ["tlp%d" % i for i in range(count - 1)]
    batch = "".join("link add tlp%d netns %s type veth peer name tlq%d netns %s\n" % (i, ns.name, i, sink.name)
                    for i in range(count - 1))
    if batch:
        subprocess.run(["ip", "-batch", "-"], input=batch, text=True, check=True)
        mine = "".join("addr add 10.%d.%d.1/30 dev tlp%d\nlink set tlp%d up\n" % (100 + i // 64, (i % 64) * 4, i, i)
                       for i in range(count - 1))
        theirs = "".join("link set tlq%d up\n" % i for i in range(count - 1))
        subprocess.run(["ip", "-n", ns.name, "-batch", "-"], input=mine, text=True, check=True)
        subprocess.run(["ip", "-n", sink.name, "-batch", "-"], input=theirs, text=True, check=True)
    return names


def cpu_ns(pids):
    """CPU time of these processes, all their threads, from /proc (schedstat, nanoseconds)."""
    total = 0
    for pid in pids:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
    return total


def children(pids):
    """Children that any of these processes has now (none is expected: the CPU figures count no child)."""
    n = 0
    for pid in pids:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                n += len(f.read().split())
    return n


class Side:
    """One size's namespace with tarnlet's three processes and the node exporter in it."""

    def __init__(self, prog, size, tag, table=None):
        self.prog = prog
        self.size = size
        self.table = table
        self.ns = h.NetNS("tlbench-peer-%s" % tag)
        self.sink = h.NetNS("tlbench-sink-%s" % tag)
        self.sb = None
        self.agent = None
        self.others = []
        self.interfaces = make_interfaces(self.ns, self.sink, size)

    def start_tarnlet(self, interval):
        """host-busd, the agent with both modules at this period (seconds) and the exporter."""
        self.stop_tarnlet()
        self.sb = h.Sandbox(netns=self.ns.name)
        for key in ("TL_SYSTEM_COLLECTOR", "TL_NETDEV_COLLECTOR"):
            self.sb.install_module(self.prog[key])
        modules = "".join("config module\n\toption name '%s'\n\toption interval '%d'\n\n" % (m, interval)
                          for m in MODULE_NAMES)
        self.sb.write_uci("tarnlet", modules + "config exporter\n\toption listen_port '9190'\n")
        self.busd = self.sb.start_bus()
        self.agent = h.Agent(self.sb, wrap=self.table.wrap if self.table else None)
        if not h.wait_for(lambda: self.acquisitions() >= 1, 30, 0.05):
            raise RuntimeError("the agent's modules never finished an acquisition; log:\n" + "\n".join(self.agent.log()))
        self.exporter = self.sb.spawn([self.prog["TL_TARNLET_EXPORTER"], "-s", self.sb.bus_socket],
                                      stdout=subprocess.DEVNULL)
        fetch = ["ip", "netns", "exec", self.ns.name, "curl", "-sf", "http://127.0.0.1:9190/metrics"]
        self.text = h.wait_for(lambda: subprocess.run(fetch, capture_output=True, timeout=30).stdout, 30, 0.05)
        if not self.text or b"tarnlet_netdev_interfaces %d" % self.size not in self.text:
            raise RuntimeError("the exporter's text lacks the %d interfaces" % self.size)
        self.pids = [h.innermost_pid(p.pid) for p in (self.exporter, self.agent.proc, self.busd)]

    def acquisitions(self):
        """The fewest acquisitions any module has finished (status method), or -1."""
        status, reply, _ = self.sb.bus_call("tarnlet.agent", "status")
        if status != 0 or not reply or not all(m in reply for m in MODULE_NAMES):
            return -1
        return min(reply[m].get("acquisitions", 0) for m in MODULE_NAMES)

    def start_peer(self):
        env = dict(os.environ, GOMAXPROCS="1")
        argv = ["ip", "netns", "exec", self.ns.name, NODE_EXPORTER, "--web.listen-address=127.0.0.1:9100"]
        p = subprocess.Popen(argv + list(NODE_EXPORTER_ARGS), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.others.append(p)
        fetch = ["ip", "netns", "exec", self.ns.name, "curl", "-sf", "http://127.0.0.1:9100/metrics"]
        self.peer_text = h.wait_for(lambda: subprocess.run(fetch, capture_output=True, timeout=30).stdout, 30, 0.05)
        if not self.peer_text:
            raise RuntimeError("the node exporter does not answer: " + p.stderr.read(2000).decode("utf-8", "replace"))
        self.peer_pid = h.innermost_pid(p.pid)

    def scrape(self, servers, scrapes, block, gzip):
        argv = ["ip", "netns", "exec", self.ns.name, sys.executable, os.path.join(HERE, "bench_scrape_client.py"),
                "--scrapes", str(scrapes), "--block", str(block), "--traffic", ",".join(self.interfaces)]
        argv += ["--gzip"] if gzip else []
        for s in servers:
            argv += ["--server", s]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=1200)
        if r.returncode != 0:
            raise RuntimeError("scrape client failed: " + r.stderr)
        return json.loads(r.stdout)

    def stop_tarnlet(self):
        if self.agent:
            self.agent.stop()
            self.agent = None
        if self.sb:
            self.sb.cleanup()
            self.sb = None

    def cleanup(self):
        try:
            self.stop_tarnlet()
        finally:
            for p in self.others:
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait(10)
            self.sink.cleanup()
            self.ns.cleanup()


def processes_counted(side):
    """The process count of core.system's data, as the agent saw it."""
    status, reply, _ = side.sb.bus_call("tarnlet.agent", "get_data", {"module": "core.system"})
    return (reply or {}).get("core.system", {}).get("processes", -1) if status == 0 else -1


def measure(prog, size, smoke):
    """Every figure of one size: {case: {"tarnlet": .., "peer": ..}}, idle rates, acquisition cost
    (with a router's process table, and with this machine's), memory."""
    scrapes, block = (4, 2) if smoke else (1000, 200)
    # Idle over one whole period of the agent: the Go runtime's idle work comes in bursts seconds apart.
    window = 1.0 if smoke else 30.0
    table = ProcessTable(ROUTER_PROCESSES)
    side = Side(prog, size, "%d-%d" % (size, os.getpid()), table)
    try:
        side.start_peer()
        # The cost of one acquisition of both modules: the agent at a period of 1 s for a while,
        # less what its processes spend idle (measured below) over that time; first with this
        # machine's process table, then with the router's.
        runs = {}
        for which in ("machine", "router"):
            side.table = table if which == "router" else None
            side.start_tarnlet(1)
            first = side.acquisitions()
            c0, t0 = cpu_ns(side.pids), time.monotonic()
            time.sleep(1.5 if smoke else 12.5)
            used, spent = cpu_ns(side.pids) - c0, time.monotonic() - t0
            runs[which] = (used, spent, side.acquisitions() - first, processes_counted(side))
        # Scrapes and idle time with the data fixed after the first acquisition (a period of an
        # hour): a text written anew is forced by two targets in turn that select the same modules.
        side.start_tarnlet(3600)
        every = "/metrics?module=core.netdev&module=core.system"
        pids = "+".join(str(p) for p in side.pids)
        servers = ("tarnlet-anew:9190:%s:/metrics,%s" % (pids, every), "tarnlet-kept:9190:%s:/metrics" % pids,
                   "peer:9100:%d" % side.peer_pid)
        figs = {"plain": side.scrape(servers, scrapes, block, False),
                "gzip": side.scrape(servers, scrapes, block, True)}
        # Idle: nothing asks either side for anything.
        a0, b0, t0 = cpu_ns(side.pids), cpu_ns([side.peer_pid]), time.monotonic()
        time.sleep(window)
        spent_idle = time.monotonic() - t0
        idle = {"tarnlet": (cpu_ns(side.pids) - a0) / spent_idle, "peer": (cpu_ns([side.peer_pid]) - b0) / spent_idle}
        memory = {"tarnlet": [rollup_kb(p) for p in side.pids], "peer": rollup_kb(side.peer_pid)}
        kids = children(side.pids + [side.peer_pid])
        series = (sum(1 for l in side.text.splitlines() if l and not l.startswith(b"#")),
                  sum(1 for l in side.peer_text.splitlines() if l and not l.startswith(b"#")))
    finally:
        try:
            side.cleanup()
        finally:
            table.close()
    acquisition = {which: ((used - idle["tarnlet"] * spent) / cycles if cycles > 0 else float("nan"), processes)
                   for which, (used, spent, cycles, processes) in runs.items()}
    return {"figs": figs, "idle": idle, "acquisition": acquisition, "memory": memory,
            "children": kids, "series": series}


def ratio_cell(ours, theirs):
    return "%.2fx" % (ours / theirs) if theirs else "-"


def run_peer(prog, smoke, rows):
    why = unavailable(prog)
    if why:
        rows.skipped("Against the node exporter", why)
        return
    versus = against(PEER, PEER_WHAT)
    children_seen = 0
    for size in ((2,) if smoke else SIZES):
        m = measure(prog, size, smoke)
        children_seen += m["children"]
        figs, idle = m["figs"], m["idle"]
        label = "%d interfaces" % size

        def judge(what, ratio, target):
            return "" if smoke else "<= %.2fx %s" % (target, rows.judge("%s, %s" % (what, label), ratio <= target))

        # CPU per scrape: the text written anew (what every scrape after an acquisition costs).
        for enc, what in (("plain", "plain"), ("gzip", "as Prometheus asks (gzip accepted)")):
            ours, theirs = figs[enc]["tarnlet-anew"], figs[enc]["peer"]
            r = ours["median_ns"] / theirs["median_ns"]
            rows.add("CPU per scrape", "%s, %s" % (label, what), fmt_time(ours["median_ns"]), versus,
                     fmt_time(theirs["median_ns"]), "%.2fx" % r, judge("CPU per scrape " + enc, r, TARGET_PER_SCRAPE),
                     "text written anew; text kept %s; fastest blocks %s / %s" % (
                         fmt_time(figs[enc]["tarnlet-kept"]["median_ns"]), fmt_time(ours["fastest_ns"]),
                         fmt_time(theirs["fastest_ns"])))
        # CPU per 30 s: the agent acquires once per 30 s whether scraped or not.
        g = figs["gzip"]
        acquisition, processes = m["acquisition"]["router"]
        machine, machine_processes = m["acquisition"]["machine"]
        for every, n in ((30, 1), (15, 2)):
            scrapes = g["tarnlet-anew"]["median_ns"] + (n - 1) * g["tarnlet-kept"]["median_ns"]
            ours = acquisition + idle["tarnlet"] * 30 + scrapes
            theirs = idle["peer"] * 30 + n * g["peer"]["median_ns"]
            r = ours / theirs
            rows.add("CPU per 30 s", "%s, one scrape per %d s" % (label, every), fmt_time(ours), versus,
                     fmt_time(theirs), "%.2fx" % r, judge("CPU per 30 s at one scrape per %d s" % every, r, TARGET_PER_30S),
                     "ours: acquisition %s (%d processes) + idle %s + scrapes; its: idle %s + scrapes; this machine's "
                     "%d processes: acquisition %s, %s (%.2fx)" % (
                         fmt_time(acquisition), processes, fmt_time(idle["tarnlet"] * 30), fmt_time(idle["peer"] * 30),
                         machine_processes, fmt_time(machine), fmt_time(machine + idle["tarnlet"] * 30 + scrapes),
                         (machine + idle["tarnlet"] * 30 + scrapes) / theirs))
        p, z = figs["plain"], figs["gzip"]
        rows.add("Bytes per scrape", "%s, plain" % label, fmt_bytes(p["tarnlet-anew"]["bytes"]), versus,
                 fmt_bytes(p["peer"]["bytes"]), ratio_cell(p["tarnlet-anew"]["bytes"], p["peer"]["bytes"]),
                 "(no target)", "series %d / %d" % m["series"])
        ours, theirs = z["tarnlet-anew"], z["peer"]
        r = ours["bytes"] / theirs["bytes"]
        rows.add("Bytes per scrape", "%s, compressed (gzip accepted)" % label,
                 "%s (%s)" % (fmt_bytes(ours["bytes"]), ours["encoding"] or "not compressed"), versus,
                 "%s (%s)" % (fmt_bytes(theirs["bytes"]), theirs["encoding"] or "not compressed"), "%.2fx" % r,
                 judge("compressed bytes per scrape", r, TARGET_GZIP_BYTES), "")
        mine, peer = m["memory"]["tarnlet"], m["memory"]["peer"]
        ours_kb = sum(private_kb(x) for x in mine)
        r = ours_kb / float(private_kb(peer))
        rows.add("Private memory", "%s, after the scrapes" % label, fmt_kb(ours_kb), versus,
                 fmt_kb(private_kb(peer)), "%.2fx" % r, judge("private memory", r, TARGET_PRIVATE),
                 "exporter/agent/host-busd %s; PSS %s / %s" % (
                     "/".join(fmt_kb(private_kb(x)) for x in mine), fmt_kb(sum(x.get("Pss", 0) for x in mine)),
                     fmt_kb(peer.get("Pss", 0))))
    rows.notes.append(
        "Against the node exporter: one namespace per size with the loopback and veth ends (peers in a second "
        "namespace), one datagram to ff02::1 out of each before every block so the counters move; ours: host-busd, "
        "tarnlet-agent with core.system and core.netdev, tarnlet-exporter; its: %s %s, GOMAXPROCS=1. CPU: the sum "
        "over each side's processes and all their threads of /proc/PID/task/TID/schedstat (children at the end: %d), "
        "per scrape of the median block of 200, the sides' blocks alternating, each block after one scrape not counted; "
        "ours is the exporter, the agent and the bus daemon together, with the text written anew (two targets of the "
        "same modules in turn) unless said. CPU per 30 s is computed, not waited for: ours = one acquisition of both "
        "modules (the agent's CPU at a period of 1 s over 12 s, less its idle rate, per acquisition; the agent sees "
        "the /proc of a process namespace holding %d processes, a router's process table, for core.system counts "
        "them by listing /proc: the note gives the figure with this machine's) + 30 s at the "
        "idle rate of the three processes + the scrapes (at one per 15 s the second finds the data unchanged: text "
        "kept); its = 30 s at its idle rate + the scrapes; idle rates over 30 s with nothing asked (the Go runtime's "
        "forced collection every 2 minutes is not in it); scrapes as Prometheus asks (gzip accepted). Private memory: "
        "Private_Clean + Private_Dirty of smaps_rollup, summed over each side's processes." % (
            os.path.basename(NODE_EXPORTER), " ".join(NODE_EXPORTER_ARGS), children_seen, ROUTER_PROCESSES))

#!/usr/bin/env python3
# run_bench.py - runs every benchmark of tarnlet once and prints one table: figures, baselines, ratios, targets
"""Usage: run_bench.py --build DIR [--smoke] [--json FILE]

In-process parts (tarnlet-bench): OLSR read path, Babel line handling, feed-file export.
Real processes: get_data over the host bus against an echo object; the agent's memory with
both collectors against scripted peers in a network namespace; text size of the deliverables.
--smoke runs every part once on tiny inputs and judges nothing (the CTest test bench-smoke).
Parts that need root (namespaces) are reported as skipped without it."""
import argparse
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import tlharness as h  # noqa: E402
from bench_table import (FLOOR, PEER, COLUMNS, Rows, against, fmt_bytes, fmt_delta_kb, fmt_kb,  # noqa: E402
                         fmt_time, load_average, status_kb)
from bench_cycle import run_cycle  # noqa: E402
from bench_peer import run_peer  # noqa: E402
from bench_router_memory import run_router_memory  # noqa: E402

DELIVERABLES = ("tarnlet-agent", "libtarnlet-agent-common.so", "olsr-collector.so",
                "babel-collector.so", "radio-report")

# Targets on the router's behalf (64 MB, a few hundred MHz MIPS); sizes on x86-64 glibc.
TARGET_OLSR = 1.15
TARGET_BABEL = 1.3
TARGET_EXPORT = 1.2
TARGET_RADIO = 1.5
TARGET_BUS = 1.2
TARGET_NODE = 1.5
TARGET_TEXT = 48 * 1024
TARGET_SCRAPE_ANEW = 3.0    # a changed reply: its text written anew, plainly
TARGET_SCRAPE_KEPT = 2.0    # an unchanged reply: the text written for it last
TARGET_SCRAPE_GZIP_BYTES = 0.2  # a compressed scrape: at most a fifth of the text's bytes


def find(build, name, sub=None):
    if sub:
        path = os.path.join(build, sub, name)
        if os.path.exists(path):
            return path
    for root, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "tests")]
        if name in files:
            return os.path.join(root, name)
    return None


def programs(build):
    """Paths of what the parts run: from the environment (CTest), else from the build tree."""
    p = {}
    for key, name, sub in (
            ("TL_TARNLET_BENCH", "tarnlet-bench", "bench"),
            ("TL_TARNLET_BENCH_BUS", "tarnlet-bench-bus", "bench"),
            ("TL_BENCH_BLOB", "bench-blob.so", "bench/modules"),
            ("TL_HOST_BUSD", "host-busd", "host/bus"),
            ("TL_HOST_BUS", "host-bus", "host/bus"),
            ("TL_TARNLET_AGENT", "tarnlet-agent", "agent"),
            ("TL_OLSR_COLLECTOR", "olsr-collector.so", "modules/olsr"),
            ("TL_BABEL_COLLECTOR", "babel-collector.so", "modules/babel"),
            ("TL_TARNLET_AGENT_COMMON", "libtarnlet-agent-common.so", "common"),
            ("TL_RADIO_REPORT", "radio-report", "tools/radio-report"),
            ("TL_TARNLET_BENCH_NODE", "tarnlet-bench-node", "bench"),
            ("TL_SYSTEM_COLLECTOR", "system-collector.so", "modules/system"),
            ("TL_NETDEV_COLLECTOR", "netdev-collector.so", "modules/netdev"),
            ("TL_KERNEL_COLLECTOR", "kernel-collector.so", "modules/kernel"),
            ("TL_THERMAL_COLLECTOR", "thermal-collector.so", "modules/thermal"),
            ("TL_WIREGUARD_COLLECTOR", "wireguard-collector.so", "modules/wireguard"),
            ("TL_TARNLET_BENCH_RADIO", "tarnlet-bench-radio", "bench"),
            ("TL_TARNLET_EXPORTER", "tarnlet-exporter", "exporter"),
            ("TL_TARNLET_BENCH_SCRAPE", "tarnlet-bench-scrape", "bench"),
            ("TL_RADIO_COLLECTOR", "radio-collector.so", "modules/radio"),
            ("TL_BENCH_NODE_OLSR", "core.routing.olsr.so", "bench/node-modules")):
        path = h.env_path(key) or (find(build, name, sub) if build else None)
        if path:
            p[key] = os.path.realpath(path)
            os.environ[key] = p[key]
    return p


# ---------------------------------------------------------------- in-process parts

def run_inproc(prog, smoke, rows):
    out = tempfile.NamedTemporaryFile(prefix="tl-bench-", suffix=".json", dir=h.temp_root(), delete=False)  # /tmp is private to it
    out.close()
    argv = [prog["TL_TARNLET_BENCH"], "--benchmark_out=" + out.name, "--benchmark_out_format=json",
            "--benchmark_format=console"]
    if smoke:
        argv += ["--smoke", "--benchmark_min_time=0.001"]
    else:
        # Repetitions of all benchmarks interleaved at random, the fastest of each kept:
        # the load of the machine only ever adds time, and falls on both sides alike.
        argv += ["--benchmark_min_time=0.2", "--benchmark_repetitions=5",
                 "--benchmark_enable_random_interleaving=true"]
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800)
    sys.stderr.write(r.stderr)
    if r.returncode != 0:
        raise RuntimeError("tarnlet-bench failed (%d)" % r.returncode)
    with open(out.name) as f:
        data = json.load(f)
    os.unlink(out.name)

    results = {}
    for b in data["benchmarks"]:
        if "error_occurred" in b and b["error_occurred"]:
            raise RuntimeError("%s: %s" % (b["name"], b.get("error_message")))
        if b.get("run_type") == "aggregate":
            continue
        part, kind, size = b["run_name"].split("/")[:3]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        entry = {"per_unit_ns": b["real_time"] * scale / b["units"],
                 "faults": b.get("faults_per_unit", 0.0),
                 "bytes": b["input_bytes"]}
        slot = results.setdefault(part, {}).setdefault(int(size), {})
        if kind not in slot or entry["per_unit_ns"] < slot[kind]["per_unit_ns"]:
            slot[kind] = entry
    context = data.get("context", {})

    # Per part: the benchmark kind of ours ("collector") and each of its baselines, as
    # (kind, FLOOR or PEER, what it is, target ratio or None). A baseline adds a row per size.
    parts = (("olsr", "OLSR read path", "link", lambda s, d: "%d links (%s)" % (s, fmt_bytes(d["bytes"])),
              (("baseline", FLOOR, "json-c tokener alone, 4 KiB chunks", TARGET_OLSR),)),
             ("babel", "Babel lines", "line", lambda s, d: "%d lines (%s)" % (s, fmt_bytes(d["bytes"])),
              (("baseline", PEER, "lines and words found with memchr, the same json-c objects from the same "
                "fields, the same route counts", TARGET_BABEL),
               ("floor", FLOOR, "memchr line-end scan alone", None))),
             # Without a kernel behind the replies this shows the data object's own cost; the
             # target is judged on the guest's real nl80211 (run_radio_guest).
             ("radio", "Radio acquisition (replayed dumps)", "station",
              lambda s, d: "AP, %d stations (%s)" % (s, fmt_bytes(d["bytes"])),
              (("baseline", FLOOR, "the same generated nl80211 dumps through libnl's receive path, decoded into "
                "plain records, no JSON", None),)),
             ("wireguard", "WireGuard acquisition (replayed dumps)", "peer",
              lambda s, d: "%d peers (%s)" % (s, fmt_bytes(d["bytes"])),
              (("baseline", FLOOR, "the same generated link and device dumps through libnl's receive path, decoded "
                "into the module's records, no JSON", None),)),
             ("export", "Feed export", "KB", lambda s, d: "%s document" % fmt_bytes(d["bytes"]),
              (("replace", FLOOR, "atomic replace: json-c text, new file, rename", TARGET_EXPORT),
               ("baseline", PEER, "json-c text written in place", None))))
    for part, title, unit, label, baselines in parts:
        sizes = results.get(part)
        if not sizes:
            rows.skipped(title, "see above")
            continue
        for kind, floor_or_peer, what, target in baselines:
            first = None
            for size in sorted(sizes):
                d = sizes[size]
                if kind not in d:
                    continue
                ours, base = d["collector"]["per_unit_ns"], d[kind]["per_unit_ns"]
                ratio = ours / base
                if first is None:
                    first = (ours, base)
                growth = "x%.2f/x%.2f, faults %.3g/%.3g" % (ours / first[0], base / first[1],
                                                            d["collector"]["faults"], d[kind]["faults"])
                if target is None:
                    goal = "(peer, no target)" if floor_or_peer == PEER else "(no target)"
                else:
                    goal = "<= %.2fx %s" % (target, "" if smoke else
                                            rows.judge("%s %s %s" % (part, size, kind), ratio <= target))
                rows.add(title, label(size, d["collector"]), "%s /%s" % (fmt_time(ours), unit),
                         against(floor_or_peer, what), fmt_time(base), "%.2fx" % ratio, goal, growth)
    if "radio" in results:
        rows.notes.append("Radio acquisition (replayed dumps): no kernel behind the replies, so the ratio is the data "
                          "object's own cost; the target is judged in the guest.")
    if "wireguard" in results:
        rows.notes.append("WireGuard acquisition (replayed dumps): the guest's shapes (8 peers on one interface, 128, "
                          "and 4 interfaces of 128), no kernel behind them: the ratio is the data object's own cost "
                          "(json-c's objects, made and released once the next acquisition's are handed over); the "
                          "target is judged in the guest.")
    return context


# ---------------------------------------------------------------- radio guest

# Radios of the guest, all joined in one 802.11s mesh: each interface lists the others as peers.
RADIO_GUEST_RADIOS = (2, 6)
RADIO_GUEST_SCRIPT = r'''
n=%(radios)d; last=wlan$((n - 1))
i=0; while [ ! -e /sys/class/net/$last ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
for c in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 >$c; done
for dev in $(ls /sys/class/net | grep wlan); do
	ip link set $dev down; iw dev $dev set type mp; ip link set $dev up
	iw dev $dev mesh join tarnlet-mesh freq 2437
done
i=0; while [ $i -lt 600 ]; do
	ok=1
	for dev in $(ls /sys/class/net | grep wlan); do
		[ $(iw dev $dev station dump | grep -c ESTAB) -ge $((n - 1)) ] || ok=0
	done
	[ $ok = 1 ] && break
	sleep 0.1; i=$((i+1))
done
echo "@@ bench"; /bin/tarnlet-bench-radio %(rounds)d; echo "@@ status $?"
'''


def run_radio_guest(prog, smoke, build, rows):
    """core.radio's acquisition against the real nl80211 of the radio guest (simulated radios)."""
    title = "Radio acquisition (guest nl80211)"
    import guest as radio_guest
    why = None
    if smoke:
        why = "not in the smoke run (a virtual machine boot)"
    elif "TL_TARNLET_BENCH_RADIO" not in prog:
        why = "tarnlet-bench-radio not built"
    else:
        why = radio_guest.unavailable_reason(["/usr/sbin/iw"])
    if why:
        rows.skipped(title, why)
        return
    cache = os.path.join(build or tempfile.gettempdir(), "guest-kernel")
    os.makedirs(cache, exist_ok=True)
    try:
        vmlinuz, modules = radio_guest.prepare_kernel(cache)
    except radio_guest.Unavailable as e:
        rows.skipped(title, str(e))
        return
    bench = prog["TL_TARNLET_BENCH_RADIO"]
    for radios in RADIO_GUEST_RADIOS:
        with tempfile.TemporaryDirectory(prefix="tl-bench-guest-", dir=h.temp_root()) as work:
            initramfs = os.path.join(work, "initramfs")
            radio_guest.build_initramfs(initramfs, modules, ["/usr/sbin/iw", bench], {},
                                        RADIO_GUEST_SCRIPT % {"radios": radios, "rounds": 100},
                                        renames={bench: "/bin/tarnlet-bench-radio"}, radios=radios)
            results, console = radio_guest.boot(work, vmlinuz, initramfs, timeout=300)
        lines = results.split("@@ bench", 1)[-1].splitlines()
        data = None
        for line in lines:
            if line.startswith("{"):
                data = json.loads(line)
        if not data or "@@ status 0" not in results:
            raise RuntimeError("tarnlet-bench-radio in the guest failed:\n%s\n%s" % (results[-2000:], console[-2000:]))
        ours, base = data["collector_min_ns"], data["baseline_min_ns"]
        ratio = ours / float(base)
        verdict = rows.judge("radio guest %d" % radios, ratio <= TARGET_RADIO)
        rows.add(title, "mesh of %d radios: %d interfaces, %d peers" % (radios, data["interfaces"], data["stations"]),
                 "%s /acq" % fmt_time(ours), against(FLOOR, "the same nl80211 requests, replies read into plain "
                                                         "records, no JSON"),
                 fmt_time(base), "%.2fx" % ratio, "<= %.2fx %s" % (TARGET_RADIO, verdict),
                 "medians %s/%s" % (fmt_time(data["collector_median_ns"]), fmt_time(data["baseline_median_ns"])))
    rows.notes.append("Radio acquisition (guest nl80211) baseline: the same nl80211 requests to the guest's kernel "
                      "(mac80211_hwsim under qemu TCG), replies read into plain records, no JSON; fastest of %d "
                      "rounds each, in alternating order." % 100)


# ---------------------------------------------------------------- WireGuard in the guest

# (interfaces, peers on each) of the WireGuard rows: one tunnel to a neighbour, a hub's many.
WIREGUARD_GUEST_SIZES = ((1, 8), (4, 128))
WIREGUARD_GUEST_SCRIPT = r'''
/usr/sbin/ip link set lo up
for set in %(sets)s; do
	n=${set%%%%:*}
	i=0; while [ $i -lt $n ]; do
		/usr/sbin/ip link add wg$i type wireguard
		wg setconf wg$i /etc/wg/$set-$i.conf
		/usr/sbin/ip link set wg$i up
		i=$((i+1))
	done
	echo "@@ bench $set"
	/bin/tarnlet-bench-node --module=/usr/lib/tarnlet-agent/wireguard-collector.so --part=wireguard --size=${set#*:} \
		--benchmark_out=/tmp/bench.json --benchmark_out_format=json %(flags)s >/dev/null; echo "@@ status $?"
	echo "@@ json $set"; cat /tmp/bench.json
	# The peer: the wg tool reading the same devices and printing them, a process per reading.
	start=$(/bin/date +%%s%%N); r=0
	while [ $r -lt %(wg_rounds)d ]; do wg show all dump >/dev/null; r=$((r+1)); done
	echo "@@ wg $set"; echo $(( ($(/bin/date +%%s%%N) - start) / %(wg_rounds)d ))
	i=0; while [ $i -lt $n ]; do /usr/sbin/ip link del wg$i; i=$((i+1)); done
done
'''


def wireguard_configs(sizes):
    """The guest's WireGuard configurations: {path: text} for each size and interface."""
    import base64
    files = {}
    for n, peers in sizes:
        for i in range(n):
            text = "[Interface]\nPrivateKey = %s\nListenPort = %d\n" % (
                base64.b64encode(os.urandom(32)).decode(), 51820 + i)
            for p in range(peers):
                text += ("\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.%d.%d.0/24, fd%02x:%x::/64\n"
                         "Endpoint = 192.0.2.%d:%d\nPersistentKeepalive = 25\n"
                         % (base64.b64encode(os.urandom(32)).decode(), i, p, i, p, 1 + p % 250, 51820 + p))
            files["/etc/wg/%d:%d-%d.conf" % (n, peers, i)] = text
    return files


def run_wireguard_guest(prog, smoke, build, rows):
    """core.wireguard's acquisition against the real WireGuard of the guest (Debian's kernel)."""
    title = "WireGuard acquisition (guest)"
    import guest
    why = None
    if smoke:
        why = "not in the smoke run (a virtual machine boot)"
    elif not all(k in prog for k in ("TL_TARNLET_BENCH_NODE", "TL_WIREGUARD_COLLECTOR")):
        why = "tarnlet-bench-node or wireguard-collector not built"
    else:
        why = guest.unavailable_reason(["/usr/bin/wg", "/usr/sbin/ip"])
    if why:
        rows.skipped(title, why)
        return
    cache = os.path.join(build or tempfile.gettempdir(), "guest-kernel")
    os.makedirs(cache, exist_ok=True)
    try:
        vmlinuz, modules = guest.prepare_kernel(cache, ("wireguard",))
    except guest.Unavailable as e:
        rows.skipped(title, str(e))
        return
    bench, module = prog["TL_TARNLET_BENCH_NODE"], prog["TL_WIREGUARD_COLLECTOR"]
    sets = " ".join("%d:%d" % size for size in WIREGUARD_GUEST_SIZES)
    flags = " ".join(bench_node_flags(smoke))
    with tempfile.TemporaryDirectory(prefix="tl-bench-wg-", dir=h.temp_root()) as work:
        initramfs = os.path.join(work, "initramfs")
        guest.build_initramfs(initramfs, modules, ["/usr/bin/wg", "/usr/sbin/ip", "/usr/bin/date", bench, module],
                              wireguard_configs(WIREGUARD_GUEST_SIZES),
                              WIREGUARD_GUEST_SCRIPT % {"sets": sets, "flags": flags, "wg_rounds": 50},
                              renames={bench: "/bin/tarnlet-bench-node", "/usr/bin/date": "/bin/date",
                                       module: "/usr/lib/tarnlet-agent/wireguard-collector.so"})
        results, console = guest.boot(work, vmlinuz, initramfs, timeout=600)
    out = guest.sections(results)
    for n, peers in WIREGUARD_GUEST_SIZES:
        name = "%d:%d" % (n, peers)
        if out.get("bench %s status" % name) != 0:
            raise RuntimeError("tarnlet-bench-node in the guest failed:\n%s\n%s" % (results[-2000:], console[-2000:]))
        best = best_of(json.loads("\n".join(out["json " + name])))
        label = "%d interface%s of %d peers" % (n, "s" if n > 1 else "", peers)
        node_row(rows, smoke, title, label, "the same exchanges through the module's netlink library, replies "
                 "decoded into its records, no JSON", dict(best, baseline=best["records"]))
        ours, raw = best["collector"][0], best["baseline"][0]
        rows.add(title, label, "%s /acq" % fmt_time(ours), against(FLOOR, "the same dumps on sockets of its own, "
                 "blocking reads of 32 KiB, no parsing"), fmt_time(raw), "%.2fx" % (ours / raw), "(no target)")
        wg_ns = int(out["wg " + name][0])
        rows.add(title, label, "%s /acq" % fmt_time(best["collector"][0]),
                 against(PEER, "`wg show all dump`, a process per reading (mean of 50)"), fmt_time(wg_ns),
                 "%.2fx" % (best["collector"][0] / wg_ns), "(peer, no target)")
    rows.notes.append("WireGuard acquisition (guest) baselines, in the guest's kernel (Debian's, under qemu TCG): the "
                      "link dump of links of kind \"wireguard\" and each one's device dump, taken as the module takes "
                      "them (libnl's receive on links kept open) and decoded into the module's records with no JSON, "
                      "the target's floor; and the same dumps on two netlink sockets of its own read with blocking "
                      "reads and not parsed at all. Peers with endpoints, two allowed networks and keep-alives, none "
                      "handshaken. What remains above the floor is the data object: \"WireGuard acquisition (replayed "
                      "dumps)\" shows its cost alone.")


# ---------------------------------------------------------------- node state (core.system, core.netdev)

NODE_PART_MODULES = {"system": "TL_SYSTEM_COLLECTOR", "netdev": "TL_NETDEV_COLLECTOR",
                     "kernel": "TL_KERNEL_COLLECTOR", "thermal": "TL_THERMAL_COLLECTOR"}


def bench_node_flags(smoke):
    return (["--benchmark_min_time=0.001"] if smoke else
            ["--benchmark_min_time=0.2", "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"])


def best_of(data):
    """{kind: (ns, input bytes)}: the fastest run of the module and of its baseline."""
    best = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        kind = b["run_name"].split("/")[1]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        t = b["real_time"] * scale
        if kind not in best or t < best[kind][0]:
            best[kind] = (t, b["input_bytes"])
    return best


def bench_node(prog, smoke, part, size, netns=None, wrap=()):
    """Best time per acquisition of the module and of its baseline: {kind: (ns, input bytes)}."""
    out = tempfile.NamedTemporaryFile(prefix="tl-bench-node-", suffix=".json", dir=h.temp_root(), delete=False)
    out.close()
    module = prog[NODE_PART_MODULES[part]]
    argv = [prog["TL_TARNLET_BENCH_NODE"], "--module=" + module, "--part=" + part, "--size=%d" % size,
            "--benchmark_out=" + out.name, "--benchmark_out_format=json"] + bench_node_flags(smoke)
    argv = list(wrap) + argv
    if netns:
        argv = ["ip", "netns", "exec", netns] + argv
    try:
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError("tarnlet-bench-node --part=%s failed (%d): %s" % (part, r.returncode, r.stderr))
        with open(out.name) as f:
            data = json.load(f)
    finally:
        os.unlink(out.name)
    return best_of(data)


def node_row(rows, smoke, title, label, what, best):
    ours, base = best["collector"][0], best["baseline"][0]
    ratio = ours / base
    verdict = "" if smoke else rows.judge("%s %s" % (title, label), ratio <= TARGET_NODE)
    rows.add(title, "%s (%s read)" % (label, fmt_bytes(best["baseline"][1])), "%s /acq" % fmt_time(ours),
             against(FLOOR, what), fmt_time(base), "%.2fx" % ratio, "<= %.2fx %s" % (TARGET_NODE, verdict))


def run_node(prog, smoke, rows):
    need = ("TL_TARNLET_BENCH_NODE", "TL_SYSTEM_COLLECTOR", "TL_NETDEV_COLLECTOR")
    if not all(k in prog for k in need):
        rows.skipped("Node state", "tarnlet-bench-node or the modules not built")
        return
    processes = sum(1 for e in os.listdir("/proc") if e.isdigit())
    node_row(rows, smoke, "System acquisition", "this host, %d processes" % processes,
             "the same sources read, no parsing", bench_node(prog, smoke, "system", processes))
    reason = h.root_reason()
    if reason:
        rows.skipped("Netdev acquisition", reason)
        return
    for pairs in ((8,) if smoke else (0, 8, 64)):
        ns = h.NetNS("tl-bench-netdev-%d" % os.getpid())
        try:
            batch = "".join("link add tlb%da type veth peer name tlb%db\n"
                            "addr add 10.%d.%d.1/24 dev tlb%da\n"
                            "link set tlb%da up\nlink set tlb%db up\n"
                            % (i, i, 90 + i // 256, i % 256, i, i, i) for i in range(pairs))
            if batch:
                subprocess.run(["ip", "-n", ns.name, "-batch", "-"], input=batch, text=True, check=True)
            node_row(rows, smoke, "Netdev acquisition", "%d interfaces" % (1 + 2 * pairs),
                     "the same dumps and link settings read, no parsing",
                     bench_node(prog, smoke, "netdev", 1 + 2 * pairs, ns.name))
        finally:
            ns.cleanup()
    rows.notes.append("System baseline: the same five /proc files read whole, /proc listed, statvfs of / "
                      "(no bus: no board facts). Netdev baseline: the same link and address dumps on one "
                      "netlink socket with blocking reads, no parsing but the names of the links that are up, "
                      "whose link settings (ethtool) it asks as the module does; veth pairs in a namespace of the "
                      "run's own.")
    run_kernel_thermal(prog, smoke, rows)


# The trees a thermal row reads: a real board's (tests/thermal/boards), and a large one made here.
THERMAL_TREES = ("turris-omnia", "large")
THERMAL_BIND = """set -e
mount -t tmpfs tmpfs /sys/class
mkdir /sys/class/thermal /sys/class/hwmon
mount --bind "$1/thermal" /sys/class/thermal
mount --bind "$1/hwmon" /sys/class/hwmon
shift
exec "$@"
"""


def thermal_tree(name, root):
    """Materializes a board's tree under root; returns (zones, sensors) it holds."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "thermal"))
    import test_thermal
    if name != "large":
        test_thermal.materialize(os.path.join(HERE, "..", "tests", "thermal", "boards", name + ".tree"), root)
        want = test_thermal.EXPECTED[name]
        return len(want["zones"]), len(want["sensors"])
    for z in range(8):
        d = os.path.join(root, "thermal", "thermal_zone%d" % z)
        os.makedirs(d)
        for f, v in (("type", "zone-%d" % z), ("temp", str(40000 + 1000 * z)), ("policy", "step_wise")):
            with open(os.path.join(d, f), "w") as out:
                out.write(v + "\n")
    for c in range(8):
        d = os.path.join(root, "hwmon", "hwmon%d" % c)
        os.makedirs(d)
        files = {"name": "chip%d" % c, "in0_input": "3300", "fan1_input": "2500"}
        for k in range(1, 5):
            files["temp%d_input" % k] = str(30000 + 500 * k)
            files["temp%d_max" % k] = "90000"
            files["temp%d_label" % k] = "sensor %d" % k
        for f, v in files.items():
            with open(os.path.join(d, f), "w") as out:
                out.write(v + "\n")
    return 8, 32


def run_kernel_thermal(prog, smoke, rows):
    if "TL_KERNEL_COLLECTOR" in prog:
        cpus = sum(1 for l in open("/proc/stat") if l.startswith("cpu") and l[3].isdigit())
        node_row(rows, smoke, "Kernel acquisition", "this host, %d CPUs" % cpus,
                 "/proc/stat and the connection tracking files read, no parsing", bench_node(prog, smoke, "kernel", cpus))
    else:
        rows.skipped("Kernel acquisition", "kernel-collector not built")
    reason = h.root_reason() or (None if "TL_THERMAL_COLLECTOR" in prog else "thermal-collector not built")
    if reason:
        rows.skipped("Thermal acquisition", reason)
        return
    for tree in THERMAL_TREES[:1] if smoke else THERMAL_TREES:
        root = tempfile.mkdtemp(prefix="tl-bench-thermal-", dir=h.temp_root())
        try:
            zones, sensors = thermal_tree(tree, root)
            wrap = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", THERMAL_BIND, "sh", root]
            node_row(rows, smoke, "Thermal acquisition", "%s tree: %d zones, %d sensors" % (tree, zones, sensors),
                     "the same directories listed and files read, no parsing",
                     bench_node(prog, smoke, "thermal", zones + sensors, wrap=wrap))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    rows.notes.append("Thermal rows: the tree bound over /sys/class/thermal and /sys/class/hwmon in a mount "
                      "namespace of the run's own (tests/thermal/boards, and one of 8 zones and 8 chips of 4 "
                      "labelled sensors each beside other attributes).")


# ---------------------------------------------------------------- bus

def run_bus(prog, smoke, rows):
    reason = h.root_reason()
    need = ("TL_TARNLET_BENCH_BUS", "TL_BENCH_BLOB", "TL_HOST_BUSD", "TL_TARNLET_AGENT")
    if not reason and not all(k in prog for k in need):
        reason = "programs missing: " + ", ".join(k for k in need if k not in prog)
    if reason:
        rows.skipped("Bus get_data", reason)
        return
    bus = prog["TL_TARNLET_BENCH_BUS"]
    # The largest reply the agent sends is 960 KiB (its reply budget): the large row is the
    # largest module that fits.
    plan = ((1024, 20),) if smoke else ((1024, 20000), (980000, 600))
    for size, calls in plan:
        sb = h.Sandbox()
        echo = None
        agent = None
        try:
            os.makedirs(sb.path("run", "tl-bench"))
            with open(sb.path("run", "tl-bench", "bytes"), "w") as f:
                f.write("%d\n" % size)
            sb.install_module(prog["TL_BENCH_BLOB"])
            sb.start_bus()
            agent = h.Agent(sb)
            r = subprocess.run([bus, "wait", sb.bus_socket, str(size), "20"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, timeout=60)
            if r.returncode != 0:
                raise RuntimeError("get_data never answered with %d bytes: %s\nagent log:\n%s"
                                   % (size, r.stderr.strip(), "\n".join(agent.log())))
            echo = subprocess.Popen([bus, "echo", sb.bus_socket], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, text=True)
            line = echo.stdout.readline()
            if not line.startswith("ready"):
                raise RuntimeError("echo object did not start")
            r = subprocess.run([bus, "client", sb.bus_socket, str(calls)], capture_output=True,
                               text=True, timeout=600)
            if r.returncode != 0:
                raise RuntimeError("bus client failed: " + r.stderr)
            fig = json.loads(r.stdout)
        finally:
            if echo:
                echo.terminate()
                echo.wait(10)
            if agent:
                agent.stop()
            sb.cleanup()
        e = fig["echo"]
        for key, what in (("agent", "whole document"), ("module", "one module")):
            a = fig.get(key)
            if a is None:
                continue
            ratio = a["mean_us"] / e["mean_us"]
            verdict = "" if smoke else rows.judge("bus %s %d" % (key, size), ratio <= TARGET_BUS)
            rows.add("Bus get_data, %s" % what, "%s reply, %d calls" % (fmt_bytes(a["reply_bytes"]), calls),
                     "%.0f/s p50 %.0f p99 %.0f us" % (a["calls_per_s"], a["p50_us"], a["p99_us"]),
                     against(PEER, "echo of the same reply bytes"),
                     "%.0f/s p50 %.0f p99 %.0f us" % (e["calls_per_s"], e["p50_us"], e["p99_us"]),
                     "%.2fx" % ratio, "<= %.2fx %s" % (TARGET_BUS, verdict))
    rows.notes.append("Bus: the echo is a trivial object on the same bus (host-busd) sending back the same reply "
                      "bytes; with the one module loaded, the whole document and the one module's reply are those "
                      "same bytes; ratio of mean call times; client, bus daemon and agent are separate processes.")


# ---------------------------------------------------------------- memory

def write_input(prog, flag, path):
    subprocess.run([prog["TL_TARNLET_BENCH"], flag + ":" + path], check=True)


def feed_counts(path):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    o = doc.get("core.routing.olsr", {})
    b = doc.get("core.routing.babel", {})
    return len(o.get("neighbours", [])), len(b.get("neighbours", []))


# Who holds the memory of a process, by the mappings' files.
OWNERS = (("tarnlet-agent", "agent"), ("libtarnlet-agent-common.so", "common"),
          ("olsr-collector.so", "modules"), ("babel-collector.so", "modules"), ("bench-blob.so", "modules"),
          ("host-busd", "host-busd"), ("libjson-c.so", "json-c"), ("libubox.so", "libubox"),
          ("libblobmsg_json.so", "libubox"), ("libubus.so", "libubus"), ("libuci.so", "libuci"),
          ("libc.so", "libc+ld.so"), ("ld-linux", "libc+ld.so"), ("[heap]", "heap"), ("[stack]", "stack"),
          ("[vdso]", "kernel"), ("[vvar]", "kernel"), ("", "anon"))


def owner(path):
    base = os.path.basename(path) if not path.startswith("[") else path
    for prefix, who in OWNERS:
        if (base.startswith(prefix) and prefix) or (not prefix and not base):
            return who
    return base


def memory_of(pid):
    """{"rss": VmRSS KB, "dirty": Private_Dirty KB, "by": {owner: [Rss KB, Private_Dirty KB]}}."""
    # Files written moments ago (the build, the modules copied into the sandbox) are dirty in
    # the page cache until written back, and smaps counts their mapped pages as private dirty.
    os.sync()
    by = {}
    name = ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else ""
            elif parts and parts[0] in ("Rss:", "Private_Dirty:"):
                slot = by.setdefault(owner(name), [0, 0])
                slot[0 if parts[0] == "Rss:" else 1] += int(parts[1])
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"rss": rss, "dirty": sum(v[1] for v in by.values()), "by": by}


def fmt_owners(by):
    items = sorted(by.items(), key=lambda kv: -kv[1][0])
    return ", ".join("%s %d/%d" % (who, rss, dirty) for who, (rss, dirty) in items if rss or dirty)


# The node modules an idle agent also loads when they are built.
NODE_MODULES = ("TL_SYSTEM_COLLECTOR", "TL_NETDEV_COLLECTOR", "TL_RADIO_COLLECTOR")


def agent_memory(prog, olsr_file, babel_file, want, tag, guest=False, node_modules=False):
    """(VmRSS, VmHWM) in KB of an agent with both collectors after one acquisition of each, and
    memory_of() the agent and of the bus daemon; node_modules: the node modules that are built
    are loaded too; guest: the agent runs under a user-mode emulator, and (RSS, C library's
    part) of the emulated program is returned instead."""
    ns = h.NetNS("tlbench-%d-%s" % (os.getpid(), tag))
    sb = h.Sandbox(netns=ns.name)
    peers = agent = None
    try:
        ready = sb.path("tmp", "peers.ready")
        peers = ns.popen([sys.executable, os.path.join(HERE, "bench_peers.py"), "--olsr", olsr_file,
                          "--babel", babel_file, "--ready", ready])
        if not h.wait_for(lambda: os.path.exists(ready), 20):
            raise RuntimeError("peers did not start")
        sb.install_module(prog["TL_OLSR_COLLECTOR"])
        sb.install_module(prog["TL_BABEL_COLLECTOR"])
        for key in NODE_MODULES if node_modules else ():
            if key in prog:
                sb.install_module(prog[key])
        # Limits above these inputs, which are far larger than what a node's collectors keep.
        sb.write_uci("tarnlet", "config agent\n\toption output_json '/run/tarnlet_feed'\n"
                     "\toption olsr_max_answer_bytes '1000000000'\n\toption olsr_max_answer_values '1000000000'\n"
                     "\toption babel_max_neighbours '1000000'\n\toption babel_max_exported_routes '1000000'\n")
        feed = sb.feed  # the configured path links to the file in the sandbox's /tmp
        busd = sb.start_bus()
        agent = h.Agent(sb)
        if not h.wait_for(lambda: feed_counts(feed) == want, 60, 0.1):
            raise RuntimeError("the feed never held %r (last %r); agent log:\n%s"
                               % (want, feed_counts(feed), "\n".join(agent.log())))
        time.sleep(0.3)  # both conversations are over; the agent is idle
        if guest:
            return guest_rss_kb(h.innermost_pid(agent.proc.pid), prog["TL_TARNLET_AGENT"])
        return (agent.rss_kb(), agent.rss_kb(peak=True), memory_of(h.innermost_pid(agent.proc.pid)),
                memory_of(h.innermost_pid(busd.pid)))
    finally:
        if agent:
            agent.stop()
        if peers:
            peers.terminate()
            peers.wait(10)
        sb.cleanup()
        ns.cleanup()


def run_memory(prog, smoke, rows):
    reason = h.root_reason()
    need = ("TL_TARNLET_BENCH", "TL_HOST_BUSD", "TL_TARNLET_AGENT", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR")
    if not reason and not all(k in prog for k in need):
        reason = "programs missing"
    if reason:
        rows.skipped("Agent memory", reason)
        return
    work = tempfile.mkdtemp(prefix="tl-bench-mem-", dir=h.temp_root())
    try:
        idle_rss, idle_hwm, mine, busd = agent_memory(prog, h.fixture("olsrd-0.9-jsoninfo.json"),
                                                       h.fixture("babeld-1.12-after-dump.txt"), (2, 2), "idle",
                                                       node_modules=True)
        loaded = 2 + len([k for k in NODE_MODULES if k in prog])
        ratio = float(mine["rss"]) / busd["rss"]
        # Figures without targets: RSS counts the C library's shared pages in full in each process, and
        # glibc is not the routers' C library (the musl part judges the memory a router pays).
        goal = goal_dirty = "(no target; glibc)"
        libc = mine["by"].get("libc+ld.so", [0, 0])[0]
        rows.add("Agent memory", "idle, %d modules (captured answers)" % loaded, "RSS " + fmt_kb(mine["rss"]),
                 against(PEER, "host-busd in the same run"), "RSS " + fmt_kb(busd["rss"]), "%.2fx" % ratio, goal,
                 "libc+ld.so %s, rest %s" % (fmt_kb(libc), fmt_kb(mine["rss"] - libc)))
        rows.add("Agent memory", "idle, private dirty (smaps)", fmt_kb(mine["dirty"]),
                 against(PEER, "host-busd in the same run"), fmt_kb(busd["dirty"]),
                 "%.2fx" % (float(mine["dirty"]) / max(busd["dirty"], 1)), goal_dirty, "")
        rows.notes.append("Idle memory by owner, Rss/Private_Dirty KB: agent: %s; host-busd: %s."
                          % (fmt_owners(mine["by"]), fmt_owners(busd["by"])))
        links, lines = (100, 100) if smoke else (10000, 100000)
        olsr_capture = h.fixture("olsrd-0.9-jsoninfo.json")
        babel_capture = h.fixture("babeld-1.12-after-dump.txt")
        olsr_few = os.path.join(work, "olsr-2.json")
        olsr_many = os.path.join(work, "olsr-n.json")
        babel_big = os.path.join(work, "babel.txt")
        write_input(prog, "--write-olsr=%d:%d" % (links, 2), olsr_few)
        write_input(prog, "--write-olsr=%d:%d" % (links, links), olsr_many)
        write_input(prog, "--write-babel=%d" % lines, babel_big)
        with open(babel_big) as f:
            babel_neighbours = sum(1 for l in f if l.startswith("add neighbour "))
        cases = (
            ("%d-link OLSR answer, 2 interfaces" % links, olsr_few, babel_capture, (links, 2), True),
            ("%d-link OLSR answer, %d interfaces" % (links, links), olsr_many, babel_capture, (links, 2), True),
            ("%d-line Babel dump" % lines, olsr_capture, babel_big, (2, babel_neighbours), False),
            ("both of the last two", olsr_many, babel_big, (links, babel_neighbours), False))
        for i, (what, olsr_file, babel_file, want, _) in enumerate(cases):
            rss, hwm, _, _ = agent_memory(prog, olsr_file, babel_file, want, "case%d" % i)
            size = os.path.getsize(olsr_file if olsr_file != olsr_capture else babel_file)
            # Limits raised far above the defaults: a deliberately oversized input, a figure.
            target = "(no target; limits raised)"
            rows.add("Agent memory", "peak after %s (%s)" % (what, fmt_bytes(size)), "HWM " + fmt_kb(hwm),
                     against(FLOOR, "its own idle RSS"), fmt_kb(idle_rss), fmt_delta_kb(hwm - idle_rss), target,
                     "RSS after " + fmt_kb(rss))
        rows.notes.append("Memory: the agent runs with host-busd, a feed file configured (so every answer is "
                          "also exported) and scripted peers in a network namespace; each run starts a fresh agent.")
    finally:
        subprocess.run(["rm", "-rf", work])


# ---------------------------------------------------------------- scrape

def text_modules(reply):
    """The module names of a get_data reply (JSON text), as a JSON list."""
    return json.dumps([k for k in json.loads(reply) if not k.startswith("_")])


def run_scrape(prog, smoke, rows):
    """One scrape of a large node through tarnlet-exporter, held against the same bus calls plus
    writing the same text from a ready buffer (tarnlet-bench-scrape); and the exporter's memory."""
    reason = h.root_reason()
    need = ("TL_TARNLET_EXPORTER", "TL_TARNLET_BENCH_SCRAPE", "TL_BENCH_NODE_OLSR", "TL_HOST_BUSD",
            "TL_TARNLET_AGENT")
    if not reason and not all(k in prog for k in need):
        reason = "programs missing: " + ", ".join(k for k in need if k not in prog)
    if reason:
        rows.skipped("Exporter scrape", reason)
        return
    scrapes = 20 if smoke else 4000
    ns = h.NetNS("tlbench-scrape-%d" % os.getpid())
    sb = h.Sandbox(netns=ns.name)
    procs = []
    try:
        modules = os.path.dirname(prog["TL_BENCH_NODE_OLSR"])
        for name in sorted(os.listdir(modules)):
            sb.install_module(os.path.join(modules, name))
        sb.write_uci("tarnlet", "config exporter\n\toption listen_port '9190'\n")
        sb.start_bus()
        agent = h.Agent(sb)
        procs.append(agent.proc)
        client = [h.env_path("TL_HOST_BUS"), "-s", sb.bus_socket, "call", "tarnlet.agent", "get_data"]

        def ready():
            r = subprocess.run(client, capture_output=True, text=True, timeout=30)
            try:
                doc = json.loads(r.stdout)
            except ValueError:
                return None
            full = len(doc) == 5 and all(len(v) > 1 for v in doc.values())
            return r.stdout if full else None
        if not h.wait_for(ready, 30, 0.1):
            raise RuntimeError("the node's modules never all answered; agent log:\n" + "\n".join(agent.log()))
        exporter = sb.spawn([prog["TL_TARNLET_EXPORTER"], "-s", sb.bus_socket], stdout=subprocess.DEVNULL)
        procs.append(exporter)
        fetch = ["ip", "netns", "exec", ns.name, "curl", "-sf", "http://127.0.0.1:9190/metrics"]
        text = h.wait_for(lambda: subprocess.run(fetch, capture_output=True, timeout=30).stdout, 30, 0.1)
        if not text:
            raise RuntimeError("the exporter does not answer")
        exporter_pid = h.innermost_pid(exporter.pid)
        idle_rss = status_kb(exporter_pid, "VmRSS:")
        text_file = sb.path("tmp", "exposition.txt")
        with open(text_file, "wb") as f:
            f.write(text)
        # The least work: the text (or its gzip, made once) from a ready buffer on 9191; on 9192
        # the same text compressed anew for every request, as a text written anew must be.
        least_pids = {}
        for port, extra in ((9191, []), (9192, ["--compress-each"])):
            least = sb.spawn([prog["TL_TARNLET_BENCH_SCRAPE"], sb.bus_socket, str(port), "/tmp/exposition.txt"] + extra,
                             stdout=subprocess.PIPE, text=True)
            procs.append(least)
            if not least.stdout.readline().startswith("ready"):
                raise RuntimeError("tarnlet-bench-scrape did not start")
            least_pids[port] = h.innermost_pid(least.pid)
        # Kept: the same request every time, so the exporter may answer an unchanged reply
        # with the text it wrote last. Anew: two targets in turn that select the same modules
        # (all of them), so every answer is written anew from the same bytes.
        every = "/metrics?" + "&".join("module=" + m for m in sorted(json.loads(text_modules(ready()))))
        figs = {}
        for case, targets, gzip, port in (("kept", ["/metrics"], False, 9191), ("anew", ["/metrics", every], False, 9191),
                                          ("kept gzip", ["/metrics"], True, 9191),
                                          ("anew gzip", ["/metrics", every], True, 9192)):
            argv = ["ip", "netns", "exec", ns.name, sys.executable, os.path.join(HERE, "bench_scrape_client.py"),
                    "--server", "exporter:9190:%d" % exporter_pid, "--server", "least:%d:%d" % (port, least_pids[port]),
                    "--scrapes", str(scrapes)] + (["--gzip"] if gzip else [])
            for t in targets:
                argv += ["--target", t]
            r = subprocess.run(argv, capture_output=True, text=True, timeout=900)
            if r.returncode != 0:
                raise RuntimeError("scrape client failed: " + r.stderr)
            figs[case] = json.loads(r.stdout)
        peak = status_kb(exporter_pid, "VmHWM:")
        after = status_kb(exporter_pid, "VmRSS:")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        sb.cleanup()
        ns.cleanup()
    series = sum(1 for line in text.splitlines() if not line.startswith(b"#"))
    for case, what, target in (("anew", "text written anew", TARGET_SCRAPE_ANEW),
                               ("kept", "reply unchanged, text kept", TARGET_SCRAPE_KEPT),
                               ("anew gzip", "gzip, text written and compressed anew", TARGET_SCRAPE_ANEW),
                               ("kept gzip", "gzip, reply unchanged, compressed text kept", TARGET_SCRAPE_KEPT)):
        e, b = figs[case]["exporter"], figs[case]["least"]
        # Two processes, each block of one beside a block of the other: the median block is
        # steadier than the fastest, which one lucky block of either side decides.
        ours, base = e["median_ns"], b["median_ns"]
        ratio = ours / base if base else float("inf")
        verdict = "" if smoke else rows.judge("scrape, " + what, ratio <= target)
        floor_what = {"anew gzip": "the same get_data and status calls, the same text compressed anew (zlib, same "
                                   "level) and written",
                      "kept gzip": "the same get_data and status calls, the same text's gzip written from a ready "
                                   "buffer"}.get(
                          case, "the same get_data and status calls, the same text written from a ready buffer")
        rows.add("Exporter scrape", "large node (%s, %d series), %s, %d scrapes" % (
                     fmt_bytes(e["text_bytes"]), series, what, e["scrapes"]),
                 "CPU %s /scrape" % fmt_time(ours), against(FLOOR, floor_what),
                 "CPU %s" % fmt_time(base), "%.2fx" % ratio,
                 "<= %.2fx %s" % (target, verdict),
                 "fastest block %s/%s (%.2fx), wall %s/%s" % (
                     fmt_time(e["fastest_ns"]), fmt_time(b["fastest_ns"]), e["fastest_ns"] / b["fastest_ns"],
                     fmt_time(e["wall_ns"] / e["scrapes"]), fmt_time(b["wall_ns"] / b["scrapes"])))
    # Bytes of one scrape of the large node: compressed at most a fifth of the text.
    plain, packed, zlib_alone = figs["anew"]["exporter"], figs["anew gzip"]["exporter"], figs["anew gzip"]["least"]
    ratio = packed["bytes"] / float(plain["bytes"])
    verdict = "" if smoke else rows.judge("scrape, compressed bytes", packed["encoding"] == "gzip" and
                                          ratio <= TARGET_SCRAPE_GZIP_BYTES)
    rows.add("Exporter bytes", "large node, plain", fmt_bytes(plain["bytes"]), "none (a figure)", "", "", "(no target)",
             "%d series" % series)
    rows.add("Exporter bytes", "large node, gzip accepted", "%s (%s)" % (
                 fmt_bytes(packed["bytes"]), packed["encoding"] or "not compressed"),
             "none (a size limit: a fifth of the text)", fmt_bytes(plain["bytes"]), "%.2fx" % ratio,
             "<= %.2fx %s" % (TARGET_SCRAPE_GZIP_BYTES, verdict),
             "the same text through zlib alone (same level): %s" % fmt_bytes(zlib_alone["bytes"]))
    rows.add("Exporter memory", "idle after one scrape", "RSS " + fmt_kb(idle_rss), "none (a figure)", "", "",
             "(no target)", "peak (VmHWM) %s, RSS after the scrapes %s" % (fmt_kb(peak), fmt_kb(after)))
    rows.notes.append("Scrape: a node of 50 OLSR links, 50 Babel neighbours, 20 interfaces and 30 stations "
                      "(generated modules) behind the agent and host-busd; baseline: a server that, per request, "
                      "reads the request head, makes the same calls as the exporter (get_data, then status: the "
                      "same reply bytes) and writes the "
                      "same text from a ready buffer (gzip accepted: its gzip, made once; text written anew: the "
                      "text compressed anew for every request, at the exporter's level). CPU time of "
                      "the serving process only, from /proc, per scrape of the median block of 50 (the blocks of "
                      "both alternate).")


# ---------------------------------------------------------------- size

def run_size(prog, build, rows):
    total = 0
    parts = []
    for name in DELIVERABLES:
        path = find(build, name) if build else None
        if not path:
            key = {"tarnlet-agent": "TL_TARNLET_AGENT", "libtarnlet-agent-common.so": "TL_TARNLET_AGENT_COMMON",
                   "olsr-collector.so": "TL_OLSR_COLLECTOR", "babel-collector.so": "TL_BABEL_COLLECTOR",
                   "radio-report": "TL_RADIO_REPORT"}[name]
            path = prog.get(key)
        if not path:
            rows.skipped("Text size", "%s not built" % name)
            return
        out = subprocess.run(["size", os.path.realpath(path)], capture_output=True, text=True, check=True).stdout
        text = int(out.splitlines()[-1].split()[0])
        parts.append("%s %d" % (name.replace(".so", "").replace("libtarnlet-agent-common", "common"), text))
        total += text
    verdict = rows.judge("text size", total <= TARGET_TEXT)
    rows.add("Text size", "five deliverables", "%d B (%.1f KB)" % (total, total / 1024.0),
             "none (a size limit)", "", "", "<= 48 KB %s" % verdict)
    rows.notes.append("Text by deliverable: " + ", ".join(parts) + ".")


# ---------------------------------------------------------------- memory on the routers' machine

GUEST_SPAN = 1 << 32  # a 32-bit program's whole address space


def guest_rss_kb(pid, exe):
    """(RSS, RSS of the C library and loader) in KB of the program that a qemu-user process
    emulates: the mappings within a 32-bit address space of the program's own, which leaves
    out the emulator's binary, heap and translated code (all far above it)."""
    maps = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].endswith(":"):
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                maps.append([lo, hi, parts[5] if len(parts) > 5 else "", 0])
            elif parts and parts[0] == "Rss:" and maps:
                maps[-1][3] = int(parts[1])
    exe = os.path.realpath(exe)
    base = min(m[0] for m in maps if m[2] == exe)
    total = libc = 0
    for lo, hi, name, kb in maps:
        if abs(lo - base) >= GUEST_SPAN:
            continue
        total += kb
        b = os.path.basename(name)
        if b.startswith("libc.so") or b.startswith("ld-linux") or b.startswith("ld-musl") or b.startswith("ld.so"):
            libc += kb
    return total, libc


def cross_build_label(build):
    """machine-libc of a cross build, from its agent's ELF facts."""
    agent = find(build, "tarnlet-agent", "agent")
    out = subprocess.run(["readelf", "-h", "-l", "-d", agent], capture_output=True, text=True).stdout
    machine = "mipsel" if "MIPS" in out and "little endian" in out else \
        ("s390x" if "S/390" in out else out.split("Machine:", 1)[-1].split("\n", 1)[0].strip())
    machine = "x86_64" if "X86-64" in out else machine
    return machine + (" musl" if "ld-musl-" in out else " glibc")


def cross_emulator(build):
    """The emulator that a cross build's end-to-end tests run its programs with, or ""."""
    for root, dirs, files in os.walk(os.path.join(build, "tests")):
        if "CTestTestfile.cmake" in files:
            with open(os.path.join(root, "CTestTestfile.cmake")) as f:
                m = re.search(r'TL_EMULATOR=([^;"]+)', f.read())
            if m:
                return m.group(1)
    return ""


def run_cross_memory(builds, rows):
    """The agent's idle RSS with both collectors, built for another machine and C library
    (a cross build's tree), under that build's user-mode emulator."""
    reason = h.root_reason()
    for build in builds:
        label = os.path.basename(build.rstrip("/"))
        try:
            label = cross_build_label(build)
        except (OSError, TypeError):
            pass
        emulator = cross_emulator(build)
        prog = {}
        for key, name, sub in (("TL_HOST_BUSD", "host-busd", "host/bus"), ("TL_TARNLET_AGENT", "tarnlet-agent", "agent"),
                               ("TL_OLSR_COLLECTOR", "olsr-collector.so", "modules/olsr"),
                               ("TL_BABEL_COLLECTOR", "babel-collector.so", "modules/babel")):
            path = find(build, name, sub) if os.path.isdir(build) else None
            if path:
                prog[key] = os.path.realpath(path)
        native = len(prog) == 4 and h._elf_machine(prog["TL_TARNLET_AGENT"]) == h._elf_machine("/proc/self/exe")
        why = reason or (None if len(prog) == 4 and (emulator or native) else "no build with its emulator in " + build)
        if why:
            rows.skipped("Agent memory, %s" % label, why)
            continue
        saved = {k: os.environ.get(k) for k in list(prog) + ["TL_EMULATOR"]}
        os.environ.update(prog, TL_EMULATOR="" if native else emulator)
        try:
            got = agent_memory(prog, h.fixture("olsrd-0.9-jsoninfo.json"), h.fixture("babeld-1.12-after-dump.txt"),
                               (2, 2), "cross", guest=not native)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        rss, libc = (got[0], got[2]["by"].get("libc+ld.so", [0, 0])[0]) if native else got
        rows.add("Agent memory", "idle, both collectors, %s (%s)" % (label, "native" if native else "qemu-user"),
                 "RSS " + fmt_kb(rss), "none (a figure for comparison)",
                 note="C library+loader %s, rest %s" % (fmt_kb(libc), fmt_kb(rss - libc)))
    if builds:
        rows.notes.append("Memory of other builds (--cross): the agent of a cross-check tree (RelWithDebInfo, -O2), "
                          "under qemu-user for another machine (the emulated program's own mappings counted, "
                          "not the emulator's), natively for this one.")


# ---------------------------------------------------------------- table

def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d CPUs (nproc), %s %s" % (model, os.cpu_count() or 0, platform.system(), platform.release())


def print_table(rows, context):
    head = list(COLUMNS)
    table = [head] + rows.rows
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    line = "  ".join("-" * w for w in widths)
    print("tarnlet benchmarks — " + machine())
    print("load of the machine (1, 5, 15 min averages): at the start %s, at the end %s; %d processes at the end"
          % (context["load_at_start"], load_average(), sum(1 for e in os.listdir("/proc") if e.isdigit())))
    print(line)
    for i, r in enumerate(table):
        print("  ".join(c.ljust(widths[j]) for j, c in enumerate(r)).rstrip())
        if i == 0:
            print(line)
    print(line)
    print("against: the baseline of the row; floor: the least work for the job or a part of it that ours cannot "
          "do without, peer: a point of comparison that does the job another way.")
    print("growth: time per unit at this size over that at the smallest size (ours/baseline; x1.00 is linear); "
          "faults: minor page faults per unit (ours/baseline), the kernel handing out fresh memory.")
    for n in rows.notes:
        print(n)
    missed = [w for w, ok in rows.verdicts if not ok]
    print("targets: %d met, %d missed%s" % (len(rows.verdicts) - len(missed), len(missed),
                                            (" (" + ", ".join(missed) + ")") if missed else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TL_BUILD_DIR"))
    ap.add_argument("--cross", action="append", default=[],
                    help="a cross build tree (such as out/build-mipsel-musl): the agent's idle memory there, emulated")
    ap.add_argument("--smoke", action="store_true", default=os.environ.get("TL_BENCH_SMOKE") == "1")
    ap.add_argument("--only", default="inproc,radio,node,bus,memory,musl,scrape,cycle,peer,size",
                    help="comma-separated parts to run: inproc, radio, node, bus, memory, musl, scrape, cycle, peer, size")
    args = ap.parse_args()
    only = args.only.split(",")
    os.environ.setdefault("TL_FIXTURES", os.path.realpath(os.path.join(HERE, "..", "tests", "captures")))
    # The sandboxes keep these trees in view, also where they lie under a directory they cover.
    os.environ.setdefault("TL_SOURCE_DIR", os.path.realpath(os.path.join(HERE, "..")))
    if args.build:
        os.environ.setdefault("TL_BUILD_DIR", os.path.realpath(args.build))
    prog = programs(args.build)
    if "TL_TARNLET_BENCH" not in prog:
        print("run_bench: tarnlet-bench not built (configure with -DTARNLET_BENCH=ON and Google Benchmark)")
        return h.SKIP
    rows = Rows()
    context = {"load_at_start": load_average()}
    if "inproc" in only:
        run_inproc(prog, args.smoke, rows)
    if "radio" in only:
        run_radio_guest(prog, args.smoke, args.build, rows)
    if "node" in only:
        run_node(prog, args.smoke, rows)
        run_wireguard_guest(prog, args.smoke, args.build, rows)
    if "bus" in only:
        run_bus(prog, args.smoke, rows)
    if "memory" in only and args.cross:
        run_cross_memory(args.cross, rows)
    if "memory" in only:
        run_memory(prog, args.smoke, rows)
    if "musl" in only:
        run_router_memory(prog, args.cross, args.smoke, rows, cross_emulator,
                          lambda flag, path: write_input(prog, flag, path))
    if "scrape" in only:
        run_scrape(prog, args.smoke, rows)
    if "cycle" in only:
        run_cycle(prog, args.smoke, rows)
    if "peer" in only:
        run_peer(prog, args.smoke, rows)
    if "size" in only:
        run_size(prog, args.build, rows)
    print_table(rows, context)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

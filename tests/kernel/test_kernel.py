# test_kernel.py: core.kernel in the agent against what /proc shows the test itself, the connection tracking table filled by the test
import os
import shutil
import unittest

import tlharness as h

MODULE = "core.kernel"
MODES = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal")
TICKS = os.sysconf("SC_CLK_TCK")
NFT = shutil.which("nft")
# A namespace of the test's own whose output goes through connection tracking: each datagram
# to a port of its own is one new entry (UDP entries live 30 seconds).
CONNTRACK_RULES = "table inet tl {\n chain out {\n  type filter hook output priority 0;\n  ct state new accept\n }\n}\n"
SEND = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for port in range(40000, 40000 + int(sys.argv[1])):
    s.sendto(b"x", ("127.0.0.1", port))
"""


def collector():
    path = h.env_path("TL_KERNEL_COLLECTOR")
    if path is None:
        raise unittest.SkipTest("kernel-collector not built")
    return path


def proc_stat():
    """/proc/stat: {"cpus": {"cpuN": [ticks...]}, name: first figure}."""
    out = {"cpus": {}}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                out["cpus"][name] = [int(x) for x in fields[:len(MODES)]]
            elif fields:
                out[name] = int(fields[0])
    return out


def conntrack(name, ns):
    r = ns.run("cat", "/proc/sys/net/netfilter/nf_conntrack_" + name, capture_output=True, text=True)
    return int(r.stdout)


class KernelCollector(unittest.TestCase):
    def setUp(self):
        reason = h.root_reason()
        if reason:
            self.skipTest(reason)
        collector()
        self.ns = h.NetNS("tlkc-%d" % os.getpid())
        self.addCleanup(self.ns.cleanup)
        self.sb = h.Sandbox(netns=self.ns.name)
        self.addCleanup(self.sb.cleanup)
        self.sb.install_module(collector())
        self.sb.start_bus()

    def data(self):
        def get():
            status, reply, _ = self.sb.bus_call("tarnlet.agent", "get_data", {"module": MODULE})
            d = (reply or {}).get(MODULE)
            return d if status == 0 and d and "cpus" in d else None
        d = h.wait_for(get, 60, 0.1)
        self.assertIsNotNone(d, "no acquisition of %s finished" % MODULE)
        return d

    def test_counters_lie_between_the_kernels_before_and_after(self):
        before = proc_stat()
        agent = h.Agent(self.sb)
        d = self.data()
        after = proc_stat()

        self.assertEqual([c["name"] for c in d["cpus"]], list(after["cpus"]))
        for cpu in d["cpus"]:
            self.assertEqual(list(cpu), ["name"] + list(MODES[:len(after["cpus"][cpu["name"]])]))
            for i, mode in enumerate(MODES[:len(after["cpus"][cpu["name"]])]):
                low = before["cpus"][cpu["name"]][i] * 1000 // TICKS
                high = after["cpus"][cpu["name"]][i] * 1000 // TICKS
                self.assertTrue(low <= cpu[mode] <= high, (cpu["name"], mode, cpu[mode], low, high))
        for member, line in (("context_switches", "ctxt"), ("interrupts", "intr"), ("forks", "processes")):
            self.assertTrue(before[line] <= d[member] <= after[line], (member, before[line], d[member], after[line]))
        # The agent's own thread was running while it read the file.
        self.assertGreaterEqual(d["processes_running"], 1)
        self.assertGreaterEqual(d["processes_blocked"], 0)
        self.assertEqual([l for l in agent.log() if "kernel" in l and "Loaded" not in l], [])

    def test_conntrack_table_as_the_kernel_counts_it(self):
        if not NFT:
            self.skipTest("nft not installed (package nftables)")
        self.ns.run(NFT, "-f", "-", input=CONNTRACK_RULES, text=True)
        self.ns.run("python3", "-c", SEND, "7")
        entries = conntrack("count", self.ns)
        self.assertEqual(entries, 7)
        h.Agent(self.sb)
        d = self.data()
        self.assertEqual(conntrack("count", self.ns), entries, "the table changed while the agent read it")
        self.assertEqual(d["conntrack"], {"entries": entries, "limit": conntrack("max", self.ns)})


if __name__ == "__main__":
    h.main()

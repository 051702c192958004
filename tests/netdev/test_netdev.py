# test_netdev.py: core.netdev against real interfaces in network namespaces: addresses, state, exact counters, removal
import json
import os
import subprocess
import sys
import threading
import unittest

import tlharness as h

MODULE = "core.netdev"
COUNTERS = ["rx_bytes", "rx_packets", "rx_errors", "rx_dropped",
            "tx_bytes", "tx_packets", "tx_errors", "tx_dropped"]
FRAME_OVERHEAD = 14 + 20 + 8        # Ethernet, IPv4 and UDP headers around each payload
BIG_PAYLOAD = 65535 - 28            # the largest UDP payload in one IPv4 packet

# Binds a UDP port and never reads: the kernel delivers (no ICMP reply) and then drops.
SINK = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
sys.stdin.read()
"""
# Sends datagrams; prints how many the kernel took.
SEND = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
payload = b"x" * int(sys.argv[4])
sent = 0
for _ in range(int(sys.argv[5])):
    try:
        s.sendto(payload, (sys.argv[2], int(sys.argv[3])))
        sent += 1
    except OSError:
        pass
print(sent, flush=True)
"""


# The user-mode emulator of a cross build passes no ethtool request to the kernel (ENOSYS):
# the links' speed and duplex are checked in the native run.
SETTINGS_UNSEEN = "the user-mode emulator has no ethtool requests" if h.emulator() else None


def collector():
    path = h.env_path("TL_NETDEV_COLLECTOR")
    if path is None:
        raise unittest.SkipTest("netdev-collector not built")
    return path


def ip_received(ns):
    """IPv4 packets the namespace's stack has taken from its interfaces (/proc/net/snmp, Ip:
    InReceives): each is counted once it has left the receiving processor's backlog, whatever
    becomes of it then (a socket that never reads counts it only when read, if ever)."""
    lines = [l.split() for l in ns.run("cat", "/proc/net/snmp", capture_output=True, text=True).stdout.splitlines()
             if l.startswith("Ip:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))["InReceives"]


def by_name(data):
    return {i["name"]: i for i in data["interfaces"]}


def addresses(entry, family):
    return sorted("%s/%d" % (a["address"], a["prefix_length"]) for a in entry[family])


class Driver:
    """acquire-driver with core.netdev in a namespace: one data object per acquire()."""

    def __init__(self, ns):
        driver = h.env_path("TL_ACQUIRE_DRIVER")
        if driver is None:
            raise unittest.SkipTest("acquire-driver not built")
        self.proc = ns.popen([driver, collector()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("acquire-driver did not start")

    def acquire(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("acquire-driver ended")
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Pair:
    """Network namespaces node and peer joined by veth pairs that the test sets up."""

    def __init__(self, tag):
        self.node = self.peer = None
        self.keep = []
        try:
            self.node = h.NetNS("tlnd-%s-n%d" % (tag, os.getpid()))
            self.peer = h.NetNS("tlnd-%s-p%d" % (tag, os.getpid()))
        except Exception:
            self.cleanup()
            raise

    def veth(self, mine, theirs, quiet=False, mtu=None):
        """A veth pair, `mine` in node and `theirs` in peer. A quiet pair carries nothing of
        the kernel's own (no IPv6, static neighbours), only what a test sends."""
        self.node.run("ip", "link", "add", mine, "type", "veth", "peer", "name", theirs,
                      "netns", self.peer.name)
        for ns, dev in ((self.node, mine), (self.peer, theirs)):
            if quiet:
                ns.run("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
            if mtu:
                ns.run("ip", "link", "set", dev, "mtu", str(mtu))

    def mac(self, ns, dev):
        out = ns.run("ip", "-j", "link", "show", dev, capture_output=True, text=True).stdout
        return json.loads(out)[0]["address"]

    def spawn(self, ns, argv, **kw):
        p = ns.popen(argv, stdout=subprocess.PIPE, text=True, **kw)
        self.keep.append(p)
        return p

    def cleanup(self):
        for p in self.keep:
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        for ns in (self.node, self.peer):
            if ns:
                ns.cleanup()


class NetdevCollector(unittest.TestCase):
    def setUp(self):
        reason = h.root_reason()
        if reason:
            self.skipTest(reason)
        collector()
        self.net = Pair(self.id().rsplit(".", 1)[-1][:6])
        self.addCleanup(self.net.cleanup)
        self.driver = Driver(self.net.node)
        self.addCleanup(self.driver.close)

    def setup_addressed(self):
        n, p = self.net.node, self.net.peer
        self.net.veth("tlv0", "tlv1")
        n.run("sysctl", "-qw", "net.ipv6.conf.tlv0.accept_dad=0")
        n.run("ip", "addr", "add", "10.77.0.1/24", "dev", "tlv0")
        n.run("ip", "addr", "add", "10.77.1.1/28", "dev", "tlv0")
        n.run("ip", "addr", "add", "2001:db8:77::1/64", "dev", "tlv0", "nodad")
        n.run("ip", "link", "set", "tlv0", "up")
        p.run("ip", "link", "set", "tlv1", "up")

    def test_every_interface_with_its_addresses_and_state(self):
        self.setup_addressed()
        n = self.net.node
        n.run("ip", "link", "add", "tlx0", "mtu", "1400", "type", "veth", "peer", "name", "tlx1")
        data = self.driver.acquire()
        links = json.loads(n.run("ip", "-j", "link", "show", capture_output=True, text=True).stdout)
        self.assertEqual([i["name"] for i in data["interfaces"]], [l["ifname"] for l in links])
        self.assertEqual([i["index"] for i in data["interfaces"]], [l["ifindex"] for l in links])

        got = by_name(data)
        v0 = got["tlv0"]
        self.assertTrue(v0["up"])
        self.assertTrue(v0["carrier"])
        self.assertEqual(v0["mtu"], 1500)
        self.assertEqual(v0["mac"], self.net.mac(n, "tlv0"))
        self.assertEqual(addresses(v0, "ipv4"), ["10.77.0.1/24", "10.77.1.1/28"])
        self.assertIn("2001:db8:77::1/64", addresses(v0, "ipv6"))
        self.assertTrue(any(a.startswith("fe80::") for a in addresses(v0, "ipv6")))
        for key in COUNTERS:
            self.assertIsInstance(v0[key], int, key)

        down = got["tlx0"]
        self.assertFalse(down["up"])
        self.assertFalse(down["carrier"])
        self.assertEqual(down["mtu"], 1400)
        self.assertEqual(down["ipv4"], [])
        self.assertEqual(down["ipv6"], [])
        self.assertEqual(addresses(got["lo"], "ipv4"), ["127.0.0.1/8"])

    def test_down_up_carrier_and_removal_between_acquisitions(self):
        self.setup_addressed()
        n, p = self.net.node, self.net.peer
        cases = [
            # (what is done, tlv0 up, tlv0 carrier)
            ((n, "tlv0", "down"), False, False),
            ((n, "tlv0", "up"), True, True),
            ((p, "tlv1", "down"), True, False),   # up, but the far end is not
            ((p, "tlv1", "up"), True, True),
        ]
        for (ns, dev, state), up, carrier in cases:
            with self.subTest(dev=dev, state=state):
                ns.run("ip", "link", "set", dev, state)
                v0 = by_name(self.driver.acquire())["tlv0"]
                self.assertEqual((v0["up"], v0["carrier"]), (up, carrier))
                # IPv4 addresses stay on a down interface.
                self.assertEqual(addresses(v0, "ipv4"), ["10.77.0.1/24", "10.77.1.1/28"])

        n.run("ip", "link", "del", "tlv0")
        after = by_name(self.driver.acquire())
        self.assertNotIn("tlv0", after)
        self.assertIn("lo", after)

    def sysfs(self, ns, dev, name):
        """/sys/class/net/<dev>/<name> as the namespace shows it, or None where the kernel
        refuses it (the speed of an interface that is down)."""
        r = ns.run("cat", "/sys/class/net/%s/%s" % (dev, name), check=False, capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    def test_state_carrier_changes_speed_and_duplex_as_sysfs_shows_them(self):
        self.setup_addressed()
        n, p = self.net.node, self.net.peer
        steps = [
            # (what is done, in which namespace) before each acquisition
            None,
            (p, "tlv1", "down"),   # the far end down: no carrier, the state below says why
            (p, "tlv1", "up"),
            (p, "tlv1", "down"),
            (p, "tlv1", "up"),
            (n, "tlv0", "down"),   # administratively down: no state of the link, no speed
        ]
        seen = []
        for step in steps:
            with self.subTest(step=step and step[1:]):
                if step:
                    step[0].run("ip", "link", "set", step[1], step[2])
                v0 = by_name(self.driver.acquire())["tlv0"]
                self.assertEqual(v0["operstate"], self.sysfs(n, "tlv0", "operstate"))
                self.assertEqual(v0["carrier_changes"], int(self.sysfs(n, "tlv0", "carrier_changes")))
                if not SETTINGS_UNSEEN:
                    speed = self.sysfs(n, "tlv0", "speed")
                    self.assertEqual(v0.get("speed"), int(speed) if speed else None)
                    self.assertEqual(v0.get("duplex"), self.sysfs(n, "tlv0", "duplex") if speed else None)
                seen.append((v0["operstate"], v0["carrier_changes"], v0.get("speed"), v0.get("duplex")))
        # Each loss and return of the carrier counts, the one going down with the interface too;
        # a veth pair says 10 Gbit/s, full duplex.
        self.assertEqual(seen[0][0], "up")
        self.assertEqual([s[1] - seen[0][1] for s in seen], [0, 1, 2, 3, 4, 5])
        self.assertEqual(seen[-1][0], "down")
        lo = by_name(self.driver.acquire())["lo"]
        self.assertEqual(lo["operstate"], self.sysfs(n, "lo", "operstate"))
        self.assertNotIn("speed", lo)   # the loopback's driver has no link settings
        if SETTINGS_UNSEEN:
            self.skipTest(SETTINGS_UNSEEN)
        self.assertEqual(seen[0][2:], (10000, "full"))

    def traffic(self, sender, src, dst, size, count):
        p = self.net.spawn(sender, [sys.executable, "-c", SEND, src, dst, "5555", str(size), str(count)])
        sent = int(p.stdout.readline())
        p.wait(120)
        return sent

    def test_counters_move_by_exactly_what_was_sent(self):
        n, p = self.net.node, self.net.peer
        self.net.veth("tlq0", "tlq1", quiet=True, mtu=65535)
        n.run("ip", "addr", "add", "10.78.0.1/24", "dev", "tlq0")
        p.run("ip", "addr", "add", "10.78.0.2/24", "dev", "tlq1")
        n.run("ip", "neigh", "add", "10.78.0.2", "lladdr", self.net.mac(p, "tlq1"), "dev", "tlq0", "nud", "permanent")
        p.run("ip", "neigh", "add", "10.78.0.1", "lladdr", self.net.mac(n, "tlq0"), "dev", "tlq1", "nud", "permanent")
        n.run("ip", "link", "set", "tlq0", "up")
        p.run("ip", "link", "set", "tlq1", "up")
        for ns, address in ((n, "10.78.0.1"), (p, "10.78.0.2")):
            sink = self.net.spawn(ns, [sys.executable, "-c", SINK, address, "5555"], stdin=subprocess.PIPE)
            self.assertEqual(sink.stdout.readline().strip(), "ready")

        def counters():
            q = by_name(self.driver.acquire())["tlq0"]
            return {k: q[k] for k in COUNTERS}

        zero = dict.fromkeys(COUNTERS, 0)
        before = counters()
        self.assertEqual(before, zero)      # a quiet pair: nothing of the kernel's own

        # Into the node: small datagrams, then enough big ones to pass 4 GiB (2^32 bytes).
        small = self.traffic(p, "10.78.0.2", "10.78.0.1", 100, 37)
        big = self.traffic(p, "10.78.0.2", "10.78.0.1", BIG_PAYLOAD, 65600)
        # A veth pair hands each packet to the backlog of the processor that sent it, which the
        # kernel works off later when the processors are busy. Until the node's stack has taken
        # every datagram of the flood from there, a backlog may still be full, and the kernel
        # would drop what the node sends now (its tx_dropped, while its sender is told the
        # datagram went). The namespace's IPv4 receives nothing else on this quiet pair.
        def all_received():
            received = ip_received(n)
            return received if received >= small + big else None
        self.assertEqual(h.wait_for(all_received, 120, 0.05), small + big,
                         "the node's stack did not take every datagram sent into it (%d of %d)\n"
                         % (ip_received(n), small + big)
                         + n.run("cat", "/proc/net/snmp", capture_output=True, text=True).stdout)
        out = self.traffic(n, "10.78.0.1", "10.78.0.2", 1000, 23)
        after = counters()
        want = dict(zero)
        want["rx_packets"] = small + big
        want["rx_bytes"] = small * (100 + FRAME_OVERHEAD) + big * (BIG_PAYLOAD + FRAME_OVERHEAD)
        want["tx_packets"] = out
        want["tx_bytes"] = out * (1000 + FRAME_OVERHEAD)
        self.assertEqual(after, want)
        self.assertGreater(after["rx_bytes"], 2 ** 32)   # past where 32-bit counters wrap
        self.assertGreater(big, 65536)


    def test_the_agent_serves_it_over_the_bus(self):
        self.setup_addressed()
        n = self.net.node
        sb = h.Sandbox(netns=n.name)
        self.addCleanup(sb.cleanup)
        sb.install_module(collector())
        system = h.env_path("TL_SYSTEM_COLLECTOR")
        if system:
            sb.install_module(system)
        sb.start_bus()
        agent = h.Agent(sb)

        def get():
            status, reply, _ = sb.bus_call("tarnlet.agent", "get_data")
            ok = status == 0 and reply and "interfaces" in reply.get(MODULE, {})
            return reply if ok and (not system or "hostname" in reply.get("core.system", {})) else None
        reply = h.wait_for(get, 60, 0.1)
        self.assertIsNotNone(reply, "no acquisition of %s finished" % MODULE)
        data = reply[MODULE]
        self.assertEqual(data["_meta"], {"version": 1})
        links = json.loads(n.run("ip", "-j", "link", "show", capture_output=True, text=True).stdout)
        self.assertEqual([i["name"] for i in data["interfaces"]], [l["ifname"] for l in links])
        v0 = by_name(data)["tlv0"]
        self.assertEqual(addresses(v0, "ipv4"), ["10.77.0.1/24", "10.77.1.1/28"])
        self.assertEqual(v0["mac"], self.net.mac(n, "tlv0"))
        self.assertTrue(v0["up"] and v0["carrier"])
        if system:
            self.assertIn("memory", reply["core.system"])
        # A module that reads only the kernel has nothing to complain about.
        for line in agent.log():
            self.assertTrue(line.startswith(("tl-agent: Loading modules from", "tl-agent: Loaded module")), line)


if __name__ == "__main__":
    h.main()

# babeltest: helpers shared by the Babel collector's end-to-end tests (nodes, link-local addresses, data)
import ipaddress
import json
import os
import subprocess
import sys
import time

import tlharness as h

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "babel_peer.py")
CLIENT = os.path.join(HERE, "babel_client.py")
MODULE = "core.routing.babel"
MSG_CONNECT = "routing-babel: Failed to connect to local Babel instance."
MSG_TIMEOUT = "routing-babel: Connection with local Babel instance timed out."
MSG_ADDRESSES = "routing-babel: Failed to obtain link-local addresses."
LINK_LOCAL = ipaddress.IPv6Network("fe80::/10")


def collector():
    path = h.env_path("TL_BABEL_COLLECTOR")
    if path is None:
        raise h.unittest.SkipTest("babel-collector not built")
    return path


def no_dad(ns):
    ns.run("sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")


def veth(ns, a, b, up=True):
    ns.run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
    if up:
        ns.run("ip", "link", "set", a, "up")
        ns.run("ip", "link", "set", b, "up")


def link_local_of(ns):
    """(interface, address) of every fe80::/10 address of the up interfaces, as `ip -6 addr` lists them."""
    out = ns.run("ip", "-j", "-6", "addr", "show", "up", capture_output=True, text=True).stdout
    found = []
    for link in json.loads(out or "[]"):
        for a in link.get("addr_info", []):
            if a.get("family") == "inet6" and ipaddress.IPv6Address(a["local"]) in LINK_LOCAL:
                found.append((link["ifname"], a["local"]))
    return found


def split_zone(text):
    """"fe80::1%eth0" -> ("eth0", "fe80::1"); no zone -> (None, text)."""
    address, _, zone = text.partition("%")
    return (zone or None, str(ipaddress.IPv6Address(address)))


def wait_link_local(ns, count, timeout=10):
    return h.wait_for(lambda: len(link_local_of(ns)) >= count, timeout)


class Node:
    """A network namespace of the test's own with the bus and the agent, and optionally a scripted peer."""

    def __init__(self, name, peer=None, setup=None, feed=False, files=None):
        self.sandbox = h.Sandbox(netns=name)    # skips without root
        self.ns = h.NetNS(name)
        self.peer = None
        self.data = None
        self.finished = None
        self.feed_path = None
        self.agent = None
        no_dad(self.ns)
        if setup:
            setup(self)
        self.peer_log = os.path.join(self.sandbox.base, "peer.log")
        if peer is not None:
            ready = os.path.join(self.sandbox.base, "peer.ready")
            self.peer = self.ns.popen([sys.executable, PEER] + list(peer) +
                                      ["--ready", ready, "--log", self.peer_log])
            if not h.wait_for(lambda: os.path.exists(ready), 10):
                raise AssertionError("scripted peer did not start")

    def start_agent(self, feed=False):
        self.sandbox.install_module(collector())
        if feed:
            # A path inside the sandbox's own /run; the agent links it to its /tmp feed file.
            self.feed_path = self.sandbox.configure_feed("/run/tarnlet_feed")
        self.sandbox.start_bus()
        self.started = time.monotonic()
        self.agent = h.Agent(self.sandbox)
        return self.agent

    def get_data(self):
        status, reply, err = self.sandbox.bus_call("tarnlet.agent", "get_data", {"module": MODULE})
        if status != 0 or not reply:
            return None
        return reply.get(MODULE)

    def finished_data(self):
        """The module's data if its first acquisition has finished (it then holds "link_local"), else None."""
        d = self.get_data()
        if d and "link_local" in d:
            self.data = d
            self.finished = time.monotonic()
            return d
        return None

    def wait_data(self, timeout=20):
        return h.wait_for(self.finished_data, timeout, interval=0.05)

    def feed_text(self):
        path = self.sandbox.feed
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def peer_records(self):
        if not os.path.exists(self.peer_log):
            return []
        with open(self.peer_log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def messages(self):
        return [l for l in self.agent.log() if "routing-babel:" in l] if self.agent else []

    def cleanup(self):
        if self.agent:
            try:
                self.agent.stop()
            except Exception:
                pass
        if self.peer and self.peer.poll() is None:
            self.peer.kill()
            self.peer.wait(5)
        self.sandbox.cleanup()
        self.ns.cleanup()


def check_link_local(test, node, data):
    """The module's "link_local" holds the namespace's up link-local addresses, in the kernel's order."""
    want = link_local_of(node.ns)
    got = [split_zone(t) for t in data["link_local"]]
    test.assertEqual([a for _, a in got], [str(ipaddress.IPv6Address(a)) for _, a in want], data)
    for (zone, _), (ifname, _) in zip(got, want):
        if zone is not None:
            test.assertEqual(zone, ifname)


def babel_dump(ns, timeout=5):
    """Asks the namespace's babeld for its dump itself: (header lines, dump lines)."""
    r = ns.run(sys.executable, CLIENT, check=False, capture_output=True, text=True, timeout=timeout + 5)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)

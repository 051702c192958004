# test_babel_real.py: the Babel collector in the agent against real babeld nodes, checked against babeld's own dump
import ipaddress
import json
import os
import subprocess
import sys
import time
import unittest

import tlharness as h
import babeltest as b

NEIGHBOUR_KEYS = ["address", "interface", "reachability", "rxcost", "txcost", "rtt", "rttcost", "cost"]


def pairs(line):
    words = line.split()
    return words[1], dict(zip(words[3::2], words[4::2]))


def parse_dump(dump):
    """The daemon's own lines, read independently: neighbours and exported routes."""
    neighbours, xroutes = [], []
    for line in dump["dump"]:
        if not line.startswith("add "):
            continue
        kind, kv = pairs(line)
        if kind == "neighbour":
            neighbours.append(kv)
        elif kind == "xroute":
            xroutes.append(kv)
    my_id = [l.split()[1] for l in dump["header"] if l.startswith("my-id ")]
    return my_id[0] if my_id else None, neighbours, xroutes


INFINITY = 65535    # the metric of a route that leads nowhere


def installed_routes(dump):
    """The daemon's installed routes that lead somewhere: [(prefix, router id)]. The daemon also
    shows a route "installed yes" with the metric 65535: while a new neighbour's cost is not yet
    known (its first hellos) and after a retraction; such a route reaches no router."""
    out = []
    for line in dump["dump"]:
        if line.startswith("add route "):
            _, kv = pairs(line)
            if kv.get("installed") == "yes" and int(kv.get("metric", INFINITY)) < INFINITY:
                out.append((kv.get("prefix"), kv.get("id")))
    return out


class Mesh:
    """Three babeld nodes a, b, c joined in a triangle of veth pairs, each announcing its own /24."""

    def __init__(self, tag):
        self.tag = tag
        self.names = {n: h.marked("tlbd-%s-%s" % (tag, n)) for n in "abc"}
        self.babelds = []
        self.others = {}
        self.node = None
        self.dir = None
        try:
            for n in "bc":
                self.others[n] = h.NetNS(self.names[n])
                b.no_dad(self.others[n])
            self.node = b.Node(self.names["a"], setup=self._links)
            self.dir = self.node.sandbox.base
            self.ns = {"a": self.node.ns, "b": self.others["b"], "c": self.others["c"]}
            self.link("b", "c")
            for i, n in enumerate("abc", 1):
                self.start_babeld(n, i)
        except Exception:
            self.cleanup()
            raise

    def _links(self, node):
        self.ns = {"a": node.ns, "b": self.others["b"], "c": self.others["c"]}
        self.link("a", "b")
        self.link("a", "c")

    def link(self, x, y):
        subprocess.run(["ip", "link", "add", "%s-%s" % (x, y), "netns", self.names[x], "type", "veth",
                        "peer", "name", "%s-%s" % (y, x), "netns", self.names[y]], check=True)
        self.ns[x].run("ip", "link", "set", "%s-%s" % (x, y), "up")
        self.ns[y].run("ip", "link", "set", "%s-%s" % (y, x), "up")

    def start_babeld(self, n, i):
        ns = self.ns[n]
        # The node's own network, behind a stub interface (no dummy devices needed).
        ns.run("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p")
        ns.run("ip", "link", "set", "lan0p", "up")
        ns.run("ip", "addr", "add", "10.99.%d.1/32" % i, "dev", "lan0")
        ns.run("ip", "link", "set", "lan0", "up")
        ns.run("ip", "route", "add", "10.99.%d.0/24" % i, "dev", "lan0", "proto", "static")
        ifs = [x + "-" + y for x in n for y in "abc" if y != x]
        conf = os.path.join(self.dir, "babeld-%s.conf" % n)
        with open(conf, "w") as f:
            f.write("local-port 33123\n")
            f.write("default enable-timestamps true hello-interval 1\n")
            for name in ifs:
                f.write("interface %s\n" % name)
            f.write("redistribute ip 10.99.%d.0/24 eq 24 allow\n" % i)
            f.write("redistribute local deny\n")
        log = open(os.path.join(self.dir, "babeld-%s.log" % n), "w")
        p = ns.popen(["babeld", "-c", conf, "-I", os.path.join(self.dir, "babeld-%s.pid" % n),
                      "-S", os.path.join(self.dir, "babeld-%s.state" % n)], stdout=log, stderr=log)
        log.close()
        self.babelds.append(p)

    def converged(self, n):
        """babeld on node n sees both neighbours with an rtt and exports its own route."""
        dump = b.babel_dump(self.ns[n])
        if not dump:
            return None
        my_id, neighbours, xroutes = parse_dump(dump)
        # ... and has installed the routes to the two other nodes' networks, each with a finite
        # metric (under load the daemon may show them installed at 65535 for seconds first).
        others = {"10.99.%d.0/24" % i for i, m in enumerate("abc", 1) if m != n}
        routes = {p for p, _ in installed_routes(dump)}
        if len(neighbours) == 2 and all("rtt" in x for x in neighbours) and xroutes and my_id and others <= routes:
            return dump
        return None

    def cleanup(self):
        if self.node:
            self.node.cleanup()
        for p in self.babelds:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        for ns in self.others.values():
            ns.cleanup()


class RealBabeld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["sh", "-c", "command -v babeld"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("babeld is not installed (scripts/deps installs it)")
        b.collector()
        cls.mesh = Mesh(str(os.getpid() % 10000))
        try:
            for n in "abc":
                if not h.wait_for(lambda: cls.mesh.converged(n), 90, interval=0.5):
                    raise AssertionError("babeld on node %s did not converge" % n)
            agent = cls.mesh.node.start_agent(feed=True)
            cls.data = cls.mesh.node.wait_data(15)
            # What the daemon itself says, right after the module asked.
            cls.dump = b.babel_dump(cls.mesh.ns["a"])
            cls.link_local = b.link_local_of(cls.mesh.ns["a"])
            print("get_data: " + json.dumps({b.MODULE: cls.data}), file=sys.stderr)
        except Exception:
            cls.mesh.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mesh.cleanup()

    def test_acquisition_finished_quietly(self):
        self.assertIsNotNone(self.data, self.mesh.node.agent.log())
        self.assertEqual(self.mesh.node.messages(), [])
        self.assertEqual(list(self.data.keys()), ["link_local", "router_id", "neighbours", "exported_routes",
                                                  "installed_routes", "installed_router_ids", "_meta"])

    def test_router_id_is_the_daemons_my_id(self):
        my_id, _, _ = parse_dump(self.dump)
        self.assertEqual(self.data["router_id"], my_id)

    def test_neighbours_match_the_daemons_dump(self):
        _, neighbours, _ = parse_dump(self.dump)
        got = sorted((x["address"], x["interface"]) for x in self.data["neighbours"])
        want = sorted((x["address"], x["if"]) for x in neighbours)
        self.assertEqual(got, want)
        self.assertEqual(sorted(x["interface"] for x in self.data["neighbours"]), ["a-b", "a-c"])
        for entry in self.data["neighbours"]:
            self.assertEqual(list(entry.keys()), NEIGHBOUR_KEYS)
            for k in NEIGHBOUR_KEYS[2:]:
                self.assertIsInstance(entry[k], int)
            self.assertIn(ipaddress.IPv6Address(entry["address"]), b.LINK_LOCAL)
            self.assertGreater(entry["cost"], 0)
            self.assertGreaterEqual(entry["rtt"], 0)
            self.assertGreater(entry["reachability"], 0)

    def test_exported_routes_match_the_daemons_dump(self):
        _, _, xroutes = parse_dump(self.dump)
        want = [{"dst_prefix": x["prefix"], "src_prefix": x["from"], "metric": int(x["metric"])} for x in xroutes]
        self.assertEqual(self.data["exported_routes"], want)
        self.assertEqual(self.data["exported_routes"][0]["dst_prefix"], "10.99.1.0/24")

    def test_installed_routes_and_their_routers_are_the_daemons(self):
        routes = installed_routes(self.dump)
        self.assertEqual(self.data["installed_routes"], len(routes))
        self.assertEqual(self.data["installed_router_ids"], len({i for _, i in routes}))
        # Node a reaches b's and c's networks, one router each.
        self.assertEqual((self.data["installed_routes"], self.data["installed_router_ids"]), (2, 2))

    def test_link_local_addresses_are_the_namespaces(self):
        got = [b.split_zone(t)[1] for t in self.data["link_local"]]
        self.assertEqual(got, [str(ipaddress.IPv6Address(a)) for _, a in self.link_local])
        # a-b, a-c, lan0 and lan0p each have one.
        self.assertEqual(len(got), 4)

    def test_feed_file_has_the_same_data(self):
        node = self.mesh.node
        text = h.wait_for(node.feed_text, 10)
        self.assertEqual(json.loads(text)[b.MODULE], self.data)

    def test_repeated_acquisitions_against_babeld(self):
        drv = h.env_path("TL_BABEL_DRIVER")
        if drv is None:
            self.skipTest("babel-repeat-driver not built")
        sb = h.Sandbox(netns=self.mesh.names["b"])
        try:
            sb.install_module(b.collector())
            sb.start_bus()
            p = sb.spawn([drv, "-s", sb.bus_socket, "-n", "100"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err.decode()[-3000:])
            r = json.loads(out.decode().strip().splitlines()[-1])
            print("babeld, node b: %d acquisitions, slowest %.1f ms, fds %d -> %d"
                  % (r["finishes"], r["slowest_ms"], r["fds_warm"], r["fds_end"]), file=sys.stderr)
            self.assertEqual((r["starts"], r["finishes"], r["foreign_finishes"], r["bad_objects"]), (100, 100, 0, 0))
            self.assertEqual(r["fds_end"], r["fds_warm"])
            self.assertEqual(len(r["last"]["neighbours"]), 2)
            self.assertNotIn("routing-babel:", err.decode())
        finally:
            sb.cleanup()


if __name__ == "__main__":
    reason = h.root_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(h.SKIP)
    h.main()

# test_babel_peers.py: the Babel collector in the agent against scripted peers: both protocols, faults, time limit
import atexit
import json
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

import tlharness as h
import babeltest as b

F17 = h.fixture("babeld-1.7-stream.txt")
F112 = h.fixture("babeld-1.12-after-dump.txt")

DATA_17 = {
    "router_id": "78:0b:3a:a1:19:22:7f:75",
    "neighbours": [
        {"address": "fe80::6cb7:72ff:fe59:736", "interface": "bac7", "reachability": 65504,
         "rxcost": 256, "txcost": 258, "rtt": 12974, "rttcost": 0, "cost": 258},
        {"address": "fe80::98ef:2bff:fe61:4b8e", "interface": "bab7", "reachability": 65504,
         "rxcost": 256, "txcost": 256, "rtt": 34277, "rttcost": 0, "cost": 256}],
    "exported_routes": [{"dst_prefix": "10.94.7.1/32", "src_prefix": "::/0", "metric": 0}],
    # The capture's dump lists no routes.
    "installed_routes": 0, "installed_router_ids": 0,
}
DATA_112 = {
    "router_id": "94:8d:0d:b8:3d:db:6b:f7",
    "neighbours": [
        {"address": "fe80::c491:bcff:feef:523b", "interface": "bac12", "reachability": 65408,
         "rxcost": 96, "txcost": 96, "rtt": 501, "rttcost": 0, "cost": 96},
        {"address": "fe80::30da:eeff:fe9c:1da9", "interface": "bab12", "reachability": 65408,
         "rxcost": 96, "txcost": 96, "rtt": 339, "rttcost": 0, "cost": 96}],
    "exported_routes": [{"dst_prefix": "10.94.12.1/32", "src_prefix": "0.0.0.0/0", "metric": 0}],
    # Of its four routes two are installed, each from a router of its own.
    "installed_routes": 2, "installed_router_ids": 2,
}
META = {"version": 1}
ORDER = ["link_local", "router_id", "neighbours", "exported_routes", "installed_routes", "installed_router_ids", "_meta"]

_tmp = tempfile.mkdtemp(prefix="tl-babel-", dir=h.temp_root())
atexit.register(shutil.rmtree, _tmp, True)


def scratch(name, data):
    path = os.path.join(_tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def addresses(node):
    """Up and down interfaces, IPv4, global, fe80::1 and febf::1 (inside fe80::/10)."""
    b.veth(node.ns, "l0", "l1")
    for a in ("fe80::1/64", "febf::1/64", "2001:db8::1/64"):
        node.ns.run("ip", "-6", "addr", "add", a, "dev", "l0", "nodad")
    node.ns.run("ip", "addr", "add", "10.9.9.9/24", "dev", "l0")
    b.veth(node.ns, "d0", "d1", up=False)
    node.ns.run("ip", "-6", "addr", "add", "fe80::dead/64", "dev", "d0", "nodad")
    b.wait_link_local(node.ns, 4)


def one_veth(node):
    b.veth(node.ns, "l0", "l1")
    b.wait_link_local(node.ns, 2)


def no_ipv6(node):
    node.ns.run("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
                "net.ipv6.conf.lo.disable_ipv6=1")


def garbage():
    rnd = random.Random(7)
    lines = [bytes(rnd.randrange(1, 256) for _ in range(rnd.randrange(0, 300))).replace(b"\n", b" ")
             for _ in range(40)]
    return b"\x00\xff\r\n" + b"\n".join(lines) + b"\nadd neighbour \x00 address x\n"


# name: (peer script, namespace set-up, feed file)
CASES = {
    "stream": (["stream", F17], addresses, True),
    "stream_split": (["stream", F17, "--chunk", "3", "--gap", "0.001"], one_veth, False),
    "after_done": (["stream", F17, "--extra", "add neighbour e address fe80::77 if l0\ndone\n"], one_veth, False),
    "endless": (["stream", scratch("endless", b"BABEL 0.0\nadd self s id 1:2\nadd neighbour n address fe80::9")],
                one_veth, False),
    "silent": (["silent"], one_veth, False),
    "early_close": (["close", scratch("early", b"BABEL 0.0\nadd self s id 3:4\n"
                                              b"add neighbour n address fe80::5 if l0 reach ff00\n"
                                              b"add xroute x prefix 10.1.0.0/16 from ::/0 metric 0\nadd neigh")],
                    one_veth, False),
    "close_at_once": (["close", scratch("empty", b"")], one_veth, False),
    "garbage": (["close", scratch("garbage", garbage())], one_veth, False),
    "no_listener": (None, one_veth, False),
    "no_ipv6": (None, no_ipv6, False),
    "current": (["current", F112], one_veth, False),
    "current_split": (["current", F112, "--chunk", "2", "--gap", "0.0005"], one_veth, False),
    "current_bad": (["current", scratch("bad", b"BABEL 1.0\nversion babeld-1.12.1\nhost n\nmy-id 1:2\nok\n"
                                               b"add neighbour n address fe80::5 if l0\nbad\n"
                                               b"add neighbour m address fe80::6 if l0\nok\n")],
                    one_veth, False),
    "current_unanswered": (["current", scratch("unanswered", b"BABEL 1.0\nmy-id 5:6\nok\n")], one_veth, False),
}

nodes = {}


def setUpModule():
    reason = h.root_reason()
    if reason:
        raise unittest.SkipTest(reason)
    b.collector()
    try:
        for i, (name, (peer, setup, feed)) in enumerate(CASES.items()):
            node = b.Node("tlbp-%d-%s" % (os.getpid() % 10000, i), peer=peer, setup=lambda n, s=setup: s(n))
            nodes[name] = node
        # Every agent starts at about the same time, so the 5-second cases overlap.
        for name, node in nodes.items():
            node.start_agent(feed=CASES[name][2])
        # Note when each first acquisition finished, watching all nodes at once.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and any(n.data is None for n in nodes.values()):
            for n in nodes.values():
                if n.data is None:
                    n.finished_data()
            time.sleep(0.05)
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    for node in nodes.values():
        node.cleanup()
    nodes.clear()


class ScriptedPeers(unittest.TestCase):
    def data(self, name, timeout=20):
        node = nodes[name]
        data = node.data
        self.assertIsNotNone(data, "no acquisition finished; agent log: %s" % node.agent.log())
        print("get_data (%s): %s" % (name, json.dumps({b.MODULE: data})), file=sys.stderr)
        b.check_link_local(self, node, data)
        return node, data

    def assertData(self, data, expected):
        want = dict(expected)
        got = dict(data)
        got.pop("link_local")
        self.assertEqual(got.pop("_meta"), META)
        self.assertEqual(got, want)
        self.assertEqual(list(data.keys()), [k for k in ORDER if k in data])

    def assertQuiet(self, node):
        self.assertEqual(node.messages(), [])

    def assertOneMessage(self, node, text):
        self.assertIsNotNone(node.agent.wait_line(text, 5), node.agent.log())
        self.assertEqual(node.messages(), [l for l in node.messages() if text in l])
        self.assertEqual(len(node.messages()), 1, node.messages())

    def peer_record(self, node):
        rec = h.wait_for(lambda: node.peer_records(), 10)
        self.assertTrue(rec, "the peer logged no connection")
        self.assertEqual(len(rec), 1, rec)
        return rec[0]

    def test_old_protocol_stream_gives_the_dump_and_writes_nothing(self):
        node, data = self.data("stream")
        self.assertData(data, DATA_17)
        self.assertQuiet(node)
        rec = self.peer_record(node)
        self.assertEqual(rec["received"], "")
        self.assertTrue(rec["client_closed"])
        self.assertLess(rec["seconds"], 3)

    def test_feed_file_holds_the_same_data(self):
        node, data = self.data("stream")
        text = h.wait_for(node.feed_text, 10)
        self.assertTrue(text)
        self.assertEqual(os.readlink(node.sandbox.path("run", "tarnlet_feed")), "/tmp/tarnlet_agent_feed")
        self.assertEqual(text.count("\n"), 1)
        doc = json.loads(text)
        self.assertEqual(doc[b.MODULE], data)

    def test_link_local_lists_up_interfaces_in_fe80_10_only(self):
        node, data = self.data("stream")
        bare = [b.split_zone(t)[1] for t in data["link_local"]]
        self.assertIn("fe80::1", bare)
        self.assertIn("febf::1", bare)
        self.assertNotIn("fe80::dead", bare)
        self.assertNotIn("2001:db8::1", bare)
        self.assertFalse([t for t in data["link_local"] if "." in t])

    def test_stream_split_into_small_pieces(self):
        node, data = self.data("stream_split")
        self.assertData(data, DATA_17)
        self.assertQuiet(node)

    def test_lines_after_done_in_the_same_read_are_not_handled(self):
        node, data = self.data("after_done")
        self.assertData(data, DATA_17)
        self.assertQuiet(node)
        self.assertTrue(self.peer_record(node)["client_closed"])

    def test_line_that_never_ends_runs_into_the_time_limit(self):
        node, data = self.data("endless")
        self.assertGreaterEqual(node.finished - node.started, 4.5)
        self.assertData(data, {"router_id": "1:2"})
        self.assertOneMessage(node, b.MSG_TIMEOUT)
        self.assertTrue(self.peer_record(node)["client_closed"])

    def test_silent_daemon_times_out_after_five_seconds(self):
        node, data = self.data("silent")
        self.assertGreaterEqual(node.finished - node.started, 4.5)
        self.assertLess(node.finished - node.started, 12)
        self.assertData(data, {})
        self.assertOneMessage(node, b.MSG_TIMEOUT)
        rec = self.peer_record(node)
        self.assertEqual(rec["received"], "")
        self.assertTrue(rec["client_closed"])

    def test_early_close_hands_over_what_was_gathered(self):
        node, data = self.data("early_close")
        self.assertLess(node.finished - node.started, 4)
        self.assertData(data, {"router_id": "3:4",
                               "neighbours": [{"address": "fe80::5", "interface": "l0", "reachability": 65280}],
                               "exported_routes": [{"dst_prefix": "10.1.0.0/16", "src_prefix": "::/0",
                                                    "metric": 0}]})
        self.assertQuiet(node)

    def test_close_without_a_word_is_a_failed_connection(self):
        node, data = self.data("close_at_once")
        self.assertData(data, {})
        self.assertOneMessage(node, b.MSG_CONNECT)

    def test_garbage_is_ignored(self):
        node, data = self.data("garbage")
        self.assertLess(node.finished - node.started, 4)
        # The last line is "add neighbour " cut short by a NUL: an entry without pairs.
        self.assertData(data, {"neighbours": [{}]})
        self.assertQuiet(node)
        self.assertIsNone(node.agent.proc.poll())

    def test_no_listener_gives_link_local_alone(self):
        node, data = self.data("no_listener")
        self.assertLess(node.finished - node.started, 4)
        self.assertData(data, {})
        self.assertOneMessage(node, b.MSG_CONNECT)

    def test_no_ipv6_at_all_fails_at_once_with_empty_link_local(self):
        node, data = self.data("no_ipv6")
        self.assertEqual(data["link_local"], [])
        self.assertData(data, {})
        self.assertOneMessage(node, b.MSG_CONNECT)

    def test_current_protocol_asks_for_the_dump_once(self):
        node, data = self.data("current")
        self.assertData(data, DATA_112)
        self.assertQuiet(node)
        rec = self.peer_record(node)
        self.assertEqual(rec["received"], "dump\n")
        self.assertTrue(rec["client_closed"])
        self.assertLess(rec["seconds"], 3)

    def test_current_protocol_in_small_pieces(self):
        node, data = self.data("current_split")
        self.assertData(data, DATA_112)
        self.assertEqual(self.peer_record(node)["received"], "dump\n")
        self.assertQuiet(node)

    def test_current_protocol_bad_ends_with_what_was_gathered(self):
        node, data = self.data("current_bad")
        self.assertLess(node.finished - node.started, 4)
        self.assertData(data, {"router_id": "1:2", "neighbours": [{"address": "fe80::5", "interface": "l0"}]})
        self.assertQuiet(node)

    def test_current_protocol_without_answer_times_out_with_the_router_id(self):
        node, data = self.data("current_unanswered")
        self.assertGreaterEqual(node.finished - node.started, 4.5)
        self.assertData(data, {"router_id": "5:6"})
        self.assertOneMessage(node, b.MSG_TIMEOUT)
        self.assertEqual(self.peer_record(node)["received"], "dump\n")


class ShutdownAfterwards(unittest.TestCase):
    """Runs after ScriptedPeers: every agent survived its case and stops cleanly."""

    def test_every_agent_exits_cleanly_on_sigterm(self):
        for name, node in nodes.items():
            self.assertIsNone(node.agent.proc.poll(), "%s: agent died: %s" % (name, node.agent.log()[-20:]))
        for name, node in nodes.items():
            rc = node.agent.stop()
            reports = [l for l in node.agent.log() if "Sanitizer" in l or "runtime error" in l]
            self.assertEqual(reports, [], name)
            self.assertEqual(rc, 0, "%s: %s" % (name, node.agent.log()[-20:]))


if __name__ == "__main__":
    reason = h.root_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(h.SKIP)
    h.main()

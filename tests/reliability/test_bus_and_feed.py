#!/usr/bin/env python3
# test_bus_and_feed.py - the bus daemon killed under the agent; the feed directory missing, removed, or full
#
# Each case runs in a network namespace of its own, all side by side. The feed cases stagger the
# two collectors (the Babel peer answers its first connection 3 s late) so that the exports of one
# round fall on either side of a change to the feed's directory; the OLSR peer answers the second
# round with another capture, so a later document can be told from an earlier one.
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import tlharness as th
import reltest as rt

FEED_DIR = "/run/feed"
FEED = FEED_DIR + "/tarnlet.json"
LINK_WARNING = "Unable to create symlink to '/tmp'! This may cause increased flash wear."
ROUND_S = 60


def document(olsr):
    return {rt.BABEL: rt.DATA_BABEL, rt.OLSR: olsr}


def parsed(text):
    """A complete feed document (one line of JSON), or None."""
    if not text or not text.endswith("\n") or text.count("\n") != 1:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def staggered_peers(node):
    node.peer("olsr", "good", rt.F_OLSR_06, ["--answer-later", rt.F_OLSR_09])
    node.peer("babel", "good", rt.F_BABEL, ["--delay-first", "3"])


def both_over(node, index):
    return node.acquisition_over("olsr", index) and node.acquisition_over("babel", index)


def bus_killed(index):
    """The bus daemon is killed while the OLSR collector waits on a silent peer."""
    out = {}
    node = rt.Node("tl-relb-%d-%d" % (os.getpid() % 100000, index))
    try:
        busd = node.start_bus()
        node.peer("olsr", "silent,good")
        node.peer("babel", "good")
        agent = node.start_agent()
        out["stalled"] = th.wait_for(lambda: node.peers["olsr"].accepted() == 1 and
                                     node.acquisition_over("babel", 0), 15, 0.05)
        out["data_before"] = node.get_data()
        busd.send_signal(signal.SIGKILL)
        busd.wait(10)
        killed = time.monotonic()
        out["rc"] = agent.wait(30)
        out["exit_s"] = time.monotonic() - killed
        out["log"] = agent.log()
        # The stalled peer saw the agent's connection go with it.
        out["peer_closed"] = th.wait_for(lambda: node.peers["olsr"].served(0), 10, 0.05)

        # A new bus and a new agent: the peer's next connection is a good one.
        os.unlink(node.sandbox.bus_socket)
        node.start_bus()
        restarted = time.monotonic()
        agent2 = node.start_agent()
        out["data_after"] = th.wait_for(
            lambda: (lambda r: r if r[0] == 0 and r[1] == document(rt.DATA_OLSR_06) else None)(node.get_data()),
            20, 0.05)
        out["serve_again_s"] = time.monotonic() - restarted
        out["rc2"] = agent2.stop()
        out["log2"] = agent2.log()
        return out
    finally:
        node.cleanup()


def feed_dir(index):
    """The feed's directory is missing at start, then made, removed and made again."""
    out = {}
    node = rt.Node("tl-relb-%d-%d" % (os.getpid() % 100000, index))
    try:
        node.sandbox.write_uci("tarnlet", "config agent\n\toption output_json '%s'\n" % FEED)
        outside_dir = node.sandbox.outside(FEED_DIR)
        outside = node.sandbox.outside(FEED)
        node.start_bus()
        staggered_peers(node)
        agent = node.start_agent()
        out["warned"] = th.wait_for(lambda: agent.count(LINK_WARNING) == 1, 10, 0.05)
        # OLSR first: its export finds no directory.
        out["olsr_first"] = th.wait_for(lambda: node.acquisition_over("olsr", 0), 10, 0.02)
        out["dir_after_olsr"] = os.path.exists(outside_dir)
        os.mkdir(outside_dir)
        # Babel 3 s later: its export lands in the new directory.
        out["round1"] = th.wait_for(lambda: both_over(node, 0) and parsed(read(outside)), 15, 0.05) and \
            parsed(read(outside))
        out["mode"] = oct(os.stat(outside).st_mode & 0o777)
        out["fds_1"] = node.fds()
        shutil.rmtree(outside_dir)
        # OLSR's second round (another capture) finds no directory again.
        out["olsr_second"] = th.wait_for(lambda: node.acquisition_over("olsr", 1), ROUND_S, 0.1)
        out["data_olsr_second"] = node.module_data(rt.OLSR)
        out["dir_after_olsr_2"] = os.path.exists(outside_dir)
        out["alive"] = agent.alive()
        os.mkdir(outside_dir)
        out["round2"] = th.wait_for(lambda: both_over(node, 1) and parsed(read(outside)), 15, 0.05) and \
            parsed(read(outside))
        out["listing"] = sorted(os.listdir(outside_dir))
        out["fds_2"] = node.fds()
        out["bus"] = node.get_data()
        out["rc"] = agent.stop()
        out["log"] = agent.log()
        return out
    finally:
        node.cleanup()


def feed_full(index):
    """The file system of the feed (a small tmpfs on /tmp inside the namespace) fills up and is freed."""
    out = {}
    node = rt.Node("tl-relb-%d-%d" % (os.getpid() % 100000, index))
    try:
        node.sandbox.configure_feed("/run/tarnlet_feed")
        node.start_bus()
        staggered_peers(node)
        agent = node.start_agent(setup="mount -t tmpfs -o size=256k,mode=1777 tl-feed-full /tmp")

        def feed():
            r = node.nsenter("cat /tmp/tarnlet_agent_feed")
            return r.stdout if r.returncode == 0 else None

        def listing():
            return sorted(set(node.nsenter("ls -A /tmp").stdout.split()) - th.kept_entries("/tmp"))

        out["round1"] = th.wait_for(lambda: both_over(node, 0) and parsed(feed()), 15, 0.05) and parsed(feed())
        fill = node.nsenter("dd if=/dev/zero of=/tmp/filler bs=4096 2>/dev/null; df -k /tmp | tail -1")
        out["free_kb"] = int(fill.stdout.split()[3])
        out["fds_1"] = node.fds()
        out["olsr_second"] = th.wait_for(lambda: node.acquisition_over("olsr", 1), ROUND_S, 0.1)
        out["data_olsr_second"] = node.module_data(rt.OLSR)
        # The export after OLSR's second round found no room: the earlier document stands.
        out["feed_when_full"] = feed()
        out["listing_full"] = listing()
        out["alive"] = agent.alive()
        node.nsenter("rm /tmp/filler")
        out["round2"] = th.wait_for(lambda: both_over(node, 1) and parsed(feed()) == document(rt.DATA_OLSR_09),
                                    15, 0.05) and parsed(feed())
        out["listing"] = listing()
        out["fds_2"] = node.fds()
        out["rc"] = agent.stop()
        out["log"] = agent.log()
        return out
    finally:
        node.cleanup()


CASES = {"bus-killed": bus_killed, "feed-dir-removed": feed_dir, "feed-full": feed_full}


class BusAndFeed(unittest.TestCase):
    results = {}
    figures = rt.Figures("bus-and-feed")

    @classmethod
    def setUpClass(cls):
        rt.require("TL_TARNLET_AGENT", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD", "TL_HOST_BUS")
        if shutil.which("nsenter") is None:
            raise unittest.SkipTest("needs nsenter (util-linux)")
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
            futures = {name: pool.submit(fn, i) for i, (name, fn) in enumerate(CASES.items())}
            for name, f in futures.items():
                try:
                    cls.results[name] = f.result()
                except Exception as e:
                    cls.results[name] = {"error": "%s: %s" % (type(e).__name__, e)}
        r = cls.results["bus-killed"]
        if "error" not in r:
            cls.figures.add("bus daemon killed during a stalled acquisition: agent ended with status %s "
                            "%.3f s later; a restarted bus and agent served full data %.2f s after the restart"
                            % (r["rc"], r["exit_s"], r["serve_again_s"]))
        for name in ("feed-dir-removed", "feed-full"):
            r = cls.results[name]
            if "error" not in r:
                cls.figures.add("%s: descriptors %d before and %d after; files left beside the feed: %s"
                                % (name, len(r["fds_1"]), len(r["fds_2"]), r["listing"]))
        cls.figures.write()

    def result(self, name):
        r = self.results[name]
        if "error" in r:
            self.fail("%s: %s" % (name, r["error"]))
        return r

    def test_lost_bus_ends_the_agent_with_status_0_and_a_new_one_serves(self):
        r = self.result("bus-killed")
        self.assertTrue(r["stalled"])
        self.assertEqual(r["data_before"][1], {rt.BABEL: rt.DATA_BABEL, rt.OLSR: {"_meta": rt.META}})
        self.assertEqual(r["rc"], 0, r["log"])
        self.assertLess(r["exit_s"], 5.0)
        self.assertTrue(r["peer_closed"])
        self.assertEqual(r["data_after"][1], document(rt.DATA_OLSR_06))
        self.assertEqual(r["rc2"], 0)
        for log in (r["log"], r["log2"]):
            self.assertEqual(rt.sanitizer_lines(log), [])

    def test_feed_directory_missing_then_removed_then_back(self):
        r = self.result("feed-dir-removed")
        self.assertTrue(r["warned"])
        self.assertTrue(r["olsr_first"])
        self.assertFalse(r["dir_after_olsr"])
        self.assertEqual(r["round1"], document(rt.DATA_OLSR_06))
        self.assertEqual(r["mode"], "0o644")
        self.assertTrue(r["alive"])
        self.assertEqual(r["data_olsr_second"], rt.DATA_OLSR_09)
        self.assertFalse(r["dir_after_olsr_2"], "nothing but the export touches the directory")
        # The first export after the directory came back holds the latest data of both.
        self.assertEqual(r["round2"], document(rt.DATA_OLSR_09))
        self.assertEqual(r["bus"], (0, document(rt.DATA_OLSR_09)))
        self.assertEqual(r["listing"], ["tarnlet.json"])
        self.assertEqual(r["fds_1"], r["fds_2"])
        self.assertEqual(r["rc"], 0)
        self.assertEqual(rt.sanitizer_lines(r["log"]), [])

    def test_full_feed_file_system_keeps_the_last_document_whole(self):
        r = self.result("feed-full")
        self.assertEqual(r["round1"], document(rt.DATA_OLSR_06))
        self.assertEqual(r["free_kb"], 0)
        self.assertTrue(r["alive"])
        self.assertEqual(r["data_olsr_second"], rt.DATA_OLSR_09)
        self.assertEqual(parsed(r["feed_when_full"]), document(rt.DATA_OLSR_06))
        self.assertEqual(r["listing_full"], ["filler", "tarnlet_agent_feed"])
        self.assertEqual(r["round2"], document(rt.DATA_OLSR_09))
        self.assertEqual(r["listing"], ["tarnlet_agent_feed"])
        self.assertEqual(r["fds_1"], r["fds_2"])
        self.assertEqual(r["rc"], 0)
        self.assertEqual(rt.sanitizer_lines(r["log"]), [])


if __name__ == "__main__":
    th.main()

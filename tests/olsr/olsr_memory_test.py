#!/usr/bin/env python3
# olsr_memory_test.py - the agent gives back the memory that parsing a large OLSR answer took, keeping only the data object
import json
import os
import subprocess
import sys
import tempfile
import unittest

import tlharness as th

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "olsr_peer.py")
MODULE = "core.routing.olsr"
LINKS = 3000


def large_answer(path, links):
    """The captured 0.9 answer with its links repeated to the given count, each to a neighbour
    of its own: the parse of such an answer takes several times what its data object keeps."""
    with open(th.fixture("olsrd-0.9-jsoninfo.json")) as f:
        answer = json.load(f)
    pattern = answer["links"]
    answer["links"] = []
    for i in range(links):
        link = dict(pattern[i % len(pattern)])
        link["remoteIP"] = "10.%d.%d.%d" % (100 + i // 65536, i // 256 % 256, i % 256)
        answer["links"].append(link)
    with open(path, "w") as f:
        json.dump(answer, f)


def neighbours_in_feed(path):
    try:
        with open(path) as f:
            text = f.read()
        return len(json.loads(text)[MODULE]["neighbours"]) if text.endswith("\n") else None
    except (OSError, ValueError, KeyError):
        return None


class MemoryAfterALargeAnswer(unittest.TestCase):
    def setUp(self):
        reason = th.root_reason()
        if reason:
            self.skipTest(reason)
        if th.sanitized():
            self.skipTest("the sanitizer's allocator holds freed memory back on purpose")
        if th.emulator():
            self.skipTest("under the user-mode emulator the process's memory is the emulator's")
        for var in ("TL_OLSR_COLLECTOR", "TL_TARNLET_AGENT", "TL_HOST_BUSD"):
            if th.env_path(var) is None:
                self.skipTest("%s not built" % var)
        work = tempfile.mkdtemp(prefix="tl-olsr-mem-", dir=th.temp_root())
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        self.answer = os.path.join(work, "answer.json")
        large_answer(self.answer, LINKS)
        self.ns = th.NetNS("tl-olsr-mem-%d" % os.getpid())
        self.addCleanup(self.ns.cleanup)
        self.sb = th.Sandbox(netns=self.ns.name)
        self.addCleanup(self.sb.cleanup)
        self.sb.install_module(th.env_path("TL_OLSR_COLLECTOR"), "olsr-collector.so")
        # Limits above this answer, which is larger than what the defaults let in.
        self.sb.write_uci("tarnlet", "config agent\n\toption output_json '/run/tl-olsr-mem-feed'\n"
                          "\toption olsr_max_answer_bytes '100000000'\n\toption olsr_max_answer_values '100000000'\n")
        self.sb.start_bus()
        # The same answer for every acquisition: a later one must not make the check pass by
        # handing over a smaller data object.
        peer = self.ns.popen([sys.executable, PEER, "--answer", self.answer, "--keep-open", "--connections", "1000"],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(peer.stdout.close)
        self.addCleanup(peer.wait, 15)
        self.addCleanup(peer.kill)
        self.assertIn("listening", peer.stdout.readline())

    def test_parse_of_a_large_answer_is_given_back(self):
        agent = th.Agent(self.sb)
        self.addCleanup(agent.stop)
        self.assertEqual(th.wait_for(lambda: neighbours_in_feed(self.sb.feed), 60), LINKS,
                         "agent log:\n%s" % "\n".join(agent.log()))
        peak = agent.rss_kb(peak=True)
        # The parsed answer took most of the peak; once it is freed, at most the data object
        # (and the libraries) stay. Kept, the parse would hold the agent near its peak.
        given_back = th.wait_for(lambda: agent.rss_kb() * 2 < peak, 60, 0.1)
        rss = agent.rss_kb()
        print("figures: peak %d KB, after the acquisition %d KB" % (peak, rss), file=sys.stderr)
        self.assertTrue(given_back, "RSS %d KB after the acquisition, peak %d KB" % (rss, peak))
        self.assertEqual(neighbours_in_feed(self.sb.feed), LINKS)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    th.main()

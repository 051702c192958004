#!/usr/bin/env python3
# olsr_repeat_test.py - hundreds of OLSR acquisitions back to back leave no descriptor (nor, sanitized, memory) behind
import json
import os
import subprocess
import sys
import unittest

import tlharness as th

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "olsr_peer.py")
COUNT = 300


class OlsrRepeatedAcquisitions(unittest.TestCase):
    def setUp(self):
        reason = th.root_reason()
        if reason:
            self.skipTest(reason)
        for var in ("TL_OLSR_COLLECTOR", "TL_OLSR_REPEAT_DRIVER", "TL_HOST_BUSD"):
            if th.env_path(var) is None:
                self.skipTest("%s not built" % var)
        self.ns = th.NetNS("tl-olsr-rep-%d-%s" % (os.getpid(), self._testMethodName[-8:]))
        self.addCleanup(self.ns.cleanup)
        self.sb = th.Sandbox(netns=self.ns.name)
        self.addCleanup(self.sb.cleanup)
        self.sb.install_module(th.env_path("TL_OLSR_COLLECTOR"), "olsr-collector.so")
        self.sb.start_bus()

    def drive(self, *args):
        p = self.sb.spawn([th.env_path("TL_OLSR_REPEAT_DRIVER"), "-s", self.sb.bus_socket] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = p.communicate(timeout=240)
        lines = [l for l in out.splitlines() if l.startswith("{")]
        self.assertEqual(len(lines), 1, "driver output:\n%s\n%s" % (out, err))
        figures = json.loads(lines[0])
        print("figures:", json.dumps({k: v for k, v in figures.items() if k != "last"}), file=sys.stderr)
        self.assertEqual(p.returncode, 0, "driver failed: %s\nstderr:\n%s" % (lines[0], err[-4000:]))
        self.assertNotIn("Sanitizer", err)
        return figures, err

    def peer(self, *args):
        p = self.ns.popen([sys.executable, PEER] + list(args), stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (p.kill(), p.wait(5)))
        self.assertIn("listening", p.stdout.readline())
        return p

    def test_connect_failures_and_failed_socket_creation_leave_nothing_behind(self):
        figures, err = self.drive("-n", str(COUNT), "-x")
        self.assertEqual(figures["acquisitions"], COUNT + 1)
        self.assertEqual(figures["complete"], 0)
        self.assertEqual(figures["refused"], COUNT - 1)
        self.assertTrue(figures["finish_inside_start"])
        self.assertEqual(figures["fds_min"], figures["fds_max"])
        self.assertEqual(figures["fds_end"], figures["fds_first"])
        self.assertEqual(figures["last"], {"_meta": {"version": 1}})
        # Every failure logs its message: COUNT refused connections, two failed socket creations, one more.
        self.assertEqual(err.count("routing-olsr: Failed to connect to local OLSR instance."), COUNT + 3)

    def test_answers_parse_errors_and_early_closes_leave_nothing_behind(self):
        peer = self.peer("--answer", th.fixture("olsrd-0.9-jsoninfo.json"),
                         "--cycle", "answer,garbage,truncate,close", "--connections", str(COUNT))
        figures, err = self.drive("-n", str(COUNT))
        self.assertEqual(figures["acquisitions"], COUNT)
        self.assertEqual(figures["complete"], COUNT // 4)
        self.assertEqual(figures["fds_min"], figures["fds_max"])
        self.assertEqual(figures["fds_end"], figures["fds_first"])
        self.assertEqual(err.count("routing-olsr: Parse error while processing jsoninfo output."), COUNT // 4)
        self.assertNotIn("Failed to connect", err)
        peer.wait(30)
        events = [json.loads(l) for l in peer.stdout.read().splitlines() if l.strip()]
        self.assertEqual(len([e for e in events if e["event"] == "accepted"]), COUNT)


if __name__ == "__main__":
    th.main()

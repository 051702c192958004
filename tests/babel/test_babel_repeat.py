# test_babel_repeat.py: hundreds of back-to-back Babel acquisitions leave no descriptor or heap behind
import json
import os
import subprocess
import sys
import unittest

import tlharness as h
import babeltest as b

F17 = h.fixture("babeld-1.7-stream.txt")
F112 = h.fixture("babeld-1.12-after-dump.txt")
COUNT = 300


def driver():
    path = h.env_path("TL_BABEL_DRIVER")
    if path is None:
        raise unittest.SkipTest("babel-repeat-driver not built")
    return path


def one_veth(node):
    b.veth(node.ns, "l0", "l1")
    b.wait_link_local(node.ns, 2)


class Run:
    """The driver in a node of its own, against one kind of peer."""

    def __init__(self, name, peer):
        self.node = b.Node(name, peer=peer, setup=one_veth)
        self.node.sandbox.install_module(b.collector())
        self.node.sandbox.start_bus()
        self.proc = self.node.sandbox.spawn(
            [driver(), "-s", self.node.sandbox.bus_socket, "-n", str(COUNT)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def result(self, timeout=150):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()


class RepeatedAcquisitions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = {}
        tag = os.getpid() % 10000
        try:
            cls.runs["stream"] = Run("tlbr-%d-s" % tag, ["stream", F17])
            cls.runs["current"] = Run("tlbr-%d-c" % tag, ["current", F112])
            cls.runs["no_listener"] = Run("tlbr-%d-n" % tag, None)
            cls.runs["early_close"] = Run("tlbr-%d-e" % tag, ["close", F17])
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs.values():
            run.node.cleanup()

    def check(self, name, message=None):
        rc, out, err = self.runs[name].result()
        self.assertEqual(rc, 0, err[-3000:])
        r = json.loads(out.strip().splitlines()[-1])
        print("%s: %d acquisitions, slowest %.1f ms, fds %d -> %d, heap %d -> %d bytes"
              % (name, r["finishes"], r["slowest_ms"], r["fds_warm"], r["fds_end"], r["heap_warm"], r["heap_end"]),
              file=sys.stderr)
        self.assertEqual(r["finishes"], COUNT)
        self.assertEqual(r["starts"], COUNT)
        self.assertEqual(r["foreign_finishes"], 0)
        self.assertEqual(r["bad_objects"], 0)
        self.assertEqual(r["accepted_restarts"], 0)
        self.assertEqual(r["fds_end"], r["fds_warm"])
        if not h.sanitized():
            with self.subTest("heap"):
                if r["heap_warm"] < 0:
                    self.skipTest("the C library gives no figure of the heap in use")
                self.assertLess(abs(r["heap_end"] - r["heap_warm"]), 16384, r)
        lines = [l for l in err.splitlines() if "routing-babel:" in l]
        if message:
            self.assertEqual(len(lines), COUNT, lines[:5])
            self.assertEqual(set(l.split("tl-agent: ", 1)[-1] for l in lines), {message})
        else:
            self.assertEqual(lines, [])
        return r

    def test_old_protocol_peer(self):
        r = self.check("stream")
        self.assertEqual(r["refused_restarts"], COUNT - 1)
        self.assertEqual(len(r["last"]["neighbours"]), 2)
        recs = self.runs["stream"].node.peer_records()
        self.assertEqual(len(recs), COUNT)
        self.assertTrue(all(x["client_closed"] and x["received"] == "" for x in recs))

    def test_current_protocol_peer(self):
        r = self.check("current")
        self.assertEqual(r["last"]["router_id"], "94:8d:0d:b8:3d:db:6b:f7")
        recs = self.runs["current"].node.peer_records()
        self.assertEqual(len(recs), COUNT)
        self.assertTrue(all(x["received"] == "dump\n" for x in recs), recs[:3])

    def test_no_listener(self):
        self.check("no_listener", b.MSG_CONNECT)

    def test_peer_that_closes_after_sending(self):
        r = self.check("early_close")
        self.assertEqual(len(r["last"]["neighbours"]), 2)


if __name__ == "__main__":
    reason = h.root_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(h.SKIP)
    h.main()

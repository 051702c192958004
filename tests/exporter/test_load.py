#!/usr/bin/env python3
# test_load.py - the exporter with large replies: scrapes at once, a late reply, replies without their data, clients that never read
import fcntl
import os
import re
import socket
import struct
import subprocess
import termios
import threading
import unittest

import tlharness as th
import exporterkit as ek

CRAFTED = "core.test.crafted"
URL = "http://127.0.0.1:%d/metrics" % ek.PORT
CONNECTIONS_MAX = 16
EXPOSITION_TEXT_MAX = 4 << 20
PEAK_RSS_MAX_KB = 16 << 10


def scrape(sock_or_node):
    """One GET over a new connection: (status, body)."""
    s = sock_or_node.connect()
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, body.decode("utf-8", "replace")


def waiting_bytes(s):
    """Bytes that arrived on s and are not read yet."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def value_of(body, path):
    m = re.search(r'^tarnlet_module_value\{module="%s",path="%s"\} (\S+)$' % (CRAFTED, re.escape(path)), body, re.M)
    return m.group(1) if m else None


class Peer:
    """agent-peer on a node's bus in the agent's place; its lines are collected as they come."""

    def __init__(self, node, values, name_length, mode):
        peer = th.env_path("TL_AGENT_PEER")
        if peer is None:
            raise unittest.SkipTest("agent-peer not built")
        self.proc = subprocess.Popen(th.emulated([peer, node.sb.bus_socket, str(values), str(name_length), mode]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        node.sb.procs.append(self.proc)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait("ready"):
            self.stop()
            raise AssertionError("agent-peer did not start")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def wait(self, line, timeout=30):
        with self.cond:
            return self.cond.wait_for(lambda: line in self.lines, timeout)

    def calls(self):
        with self.cond:
            return sum(1 for l in self.lines if l.startswith("call "))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


class LargeModulesScrapedAtOnce(unittest.TestCase):
    """The real agent with one module of about 800 KB: every scrape of many at once gets its data."""

    VALUES = 40000

    @classmethod
    def setUpClass(cls):
        ek.require("TL_TARNLET_EXPORTER", "TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS")
        cls.node = ek.Node("load", crafted=[CRAFTED])
        try:
            cls.node.craft(CRAFTED, {"values": {"v%d" % i: i for i in range(cls.VALUES)}})
            cls.node.start_agent()
            if not ek.wait_module(cls.node, CRAFTED, lambda d: "values" in d, 60):
                raise AssertionError("the agent's data did not arrive")
            cls.node.start_exporter()
        except BaseException:
            cls.node.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def test_scrapes_at_once_each_get_every_value(self):
        last = "/values/v%d" % (self.VALUES - 1)
        results = []
        lock = threading.Lock()

        def client():
            for _ in range(6):
                status, body = scrape(self.node)
                with lock:
                    results.append((status, "tarnlet_agent_up 1\n" in body, value_of(body, last)))

        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(240)
        self.assertEqual(len(results), 8 * 6)
        bad = [r for r in results if r != (200, True, str(self.VALUES - 1))]
        self.assertEqual(bad, [], "%d of %d scrapes without the module's data" % (len(bad), len(results)))


class ExporterAgainstAPeer(unittest.TestCase):
    """A bus peer in the agent's place, one node per case."""

    def setUp(self):
        ek.require("TL_TARNLET_EXPORTER", "TL_HOST_BUSD")
        self.node = ek.Node("peer", crafted=[])
        self.addCleanup(self.node.cleanup)

    def peer(self, values, name_length, mode):
        p = Peer(self.node, values, name_length, mode)
        self.addCleanup(p.stop)
        return p

    def test_the_late_reply_of_an_abandoned_call_does_not_answer_the_next(self):
        # The first call is answered only when the second comes, each with about 900 KB: the
        # late reply fills the exporter's queue at the bus daemon, and the second reply's data
        # is dropped there while its status arrives.
        peer = self.peer(45000, 1, "late")
        self.node.start_exporter()
        status, body = scrape(self.node)    # the exporter gives the held call up after its time limit
        self.assertEqual(status, 200)
        self.assertEqual(body.splitlines()[-1], "tarnlet_agent_up 0")
        status, body = scrape(self.node)
        self.assertEqual(status, 200)
        self.assertIn("tarnlet_agent_up 1\n", body)
        self.assertIn(value_of(body, "/call"), ("2", "3"), "the answer of call 1 or none:\n" + body[-2000:])
        self.assertEqual(value_of(body, "/values/x/v44999"), str(int(value_of(body, "/call")) + 44999))

    def test_status_0_without_the_data_is_a_failed_call(self):
        peer = self.peer(1, 1, "nodata")
        self.node.start_exporter()
        status, body = scrape(self.node)
        self.assertEqual(status, 200)
        self.assertEqual(body.splitlines()[-1], "tarnlet_agent_up 0")
        self.assertNotIn("tarnlet_agent_up 1", body)
        self.assertEqual(ek.promtool_problems(body), "")
        # Asked once more, then given up.
        self.assertEqual(peer.calls(), 2)

    def test_clients_that_never_read_leave_the_exporter_small(self):
        # Values enough for a text just under the largest the exporter writes, found from a
        # first, small reply's text.
        calibration = self.peer(1000, 200, "changing")
        rc, small, err = self.node.run_once()
        self.assertEqual(rc, 0, err)
        calibration.stop()
        per_value = (len(small.encode()) - 2000) / 1000
        values = int((EXPOSITION_TEXT_MAX * 0.97) / per_value)
        peer = self.peer(values, 200, "changing")
        self.node.start_exporter()
        status, body = scrape(self.node)
        self.assertEqual(status, 200)
        size = len(body.encode())
        self.assertGreater(size, EXPOSITION_TEXT_MAX * 0.9)
        self.assertLess(size, EXPOSITION_TEXT_MAX)

        # One GET each and never a byte read. Each GET is sent once the answer to the one before
        # has begun to arrive, so that it finds a reply that changed: a text of its own.
        idle = []
        for i in range(CONNECTIONS_MAX):
            s = ek.socket_in(self.node.ns.name)
            idle.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", ek.PORT))
            s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            self.assertTrue(th.wait_for(lambda: waiting_bytes(s) > 0, 30), "no answer began for client %d" % i)
        peak = self.node.exporter_rss_kb("VmHWM:")
        print("peak RSS %d kB with %d clients that never read and texts of %d bytes" % (peak, CONNECTIONS_MAX, size))
        # The sanitizers' memory, or the user-mode emulator's, would be counted with the exporter's.
        if not th.sanitized() and not th.emulator():
            self.assertLessEqual(peak, PEAK_RSS_MAX_KB, "peak RSS %d kB with texts of %d bytes" % (peak, size))
        # The exporter still serves a client that reads.
        self.assertTrue(th.wait_for(lambda: scrape(self.node)[0] == 200, 30))
        for s in idle:
            s.close()


if __name__ == "__main__":
    th.main()

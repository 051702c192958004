# test_system.py: core.system in the agent over the host bus, checked against what the kernel shows the test itself
import json
import os
import re
import subprocess
import threading
import unittest

import tlharness as h

MODULE = "core.system"
# The agent alone in a PID namespace of its own, with its own /proc: exactly one process.
PIDNS = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--"]
EXPECTED_BOARD = {
    "model": "Test Board Mk II",
    "board_name": "test,board-mk2",
    "release": {"distribution": "OpenWrt", "version": "23.05.3",
                "revision": "r23809-234f1a2efa", "target": "ramips/mt7621"},
}


def collector():
    path = h.env_path("TL_SYSTEM_COLLECTOR")
    if path is None:
        raise unittest.SkipTest("system-collector not built")
    return path


def read(path):
    with open(path) as f:
        return f.read()


def uptime():
    return float(read("/proc/uptime").split()[0])


def meminfo_bytes(key):
    for line in read("/proc/meminfo").splitlines():
        name, _, rest = line.partition(":")
        if name == key:
            return int(rest.split()[0]) * 1024
    return None


class InPidNamespace:
    """The sandbox, with what it spawns run alone in a PID namespace."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.bus_socket = sandbox.bus_socket

    def spawn(self, argv, **kw):
        return self.sandbox.spawn(PIDNS + h.emulated(argv), **kw)


class Lines:
    """The standard output of a process, line by line, as it comes."""

    def __init__(self, proc):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for raw in proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait(self, prefix, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: any(l.startswith(prefix) for l in self.lines), timeout)
            hits = [l for l in self.lines if l.startswith(prefix)]
            return hits[0] if hits else None


class SystemCollector(unittest.TestCase):
    def setUp(self):
        self.sb = h.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.install_module(collector())
        self.sb.configure_feed()
        self.sb.start_bus()

    def start_publisher(self, mode):
        publisher = h.env_path("TL_BOARD_PUBLISHER")
        if publisher is None:
            self.skipTest("board-publisher not built")
        proc = subprocess.Popen(h.emulated([publisher, self.sb.bus_socket, mode]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.sb.procs.append(proc)
        lines = Lines(proc)
        self.assertIsNotNone(lines.wait("ready"), "board publisher did not start")
        return lines

    def data(self):
        def get():
            status, reply, _ = self.sb.bus_call("tarnlet.agent", "get_data", {"module": MODULE})
            d = (reply or {}).get(MODULE)
            return d if status == 0 and d and "hostname" in d else None
        d = h.wait_for(get, 60, 0.1)
        self.assertIsNotNone(d, "no acquisition of %s finished" % MODULE)
        return d

    def assert_quiet(self, agent):
        """The agent logged its start-up and nothing else: no error about a missing source."""
        for line in agent.log():
            self.assertTrue(line.startswith(("tl-agent: Loading modules from", "tl-agent: Loaded module",
                                             "tl-agent: Configured for direct output")), line)

    def test_members_match_what_the_kernel_shows(self):
        before = int(uptime())
        agent = h.Agent(InPidNamespace(self.sb))
        d = self.data()
        after = uptime()

        self.assertEqual(d["hostname"], read("/proc/sys/kernel/hostname").strip())
        self.assertEqual(d["kernel_release"], os.uname().release)
        self.assertIsInstance(d["uptime_seconds"], int)
        self.assertGreaterEqual(d["uptime_seconds"], before)
        self.assertLessEqual(d["uptime_seconds"], after)
        for key in ("load_1m", "load_5m", "load_15m"):
            self.assertIsInstance(d[key], (int, float), key)
            self.assertGreaterEqual(d[key], 0, key)
        self.assertEqual(d["processes"], 1)

        memory = d["memory"]
        self.assertEqual(memory["total_bytes"], meminfo_bytes("MemTotal"))
        names = {"MemFree": "free_bytes", "MemAvailable": "available_bytes",
                 "Buffers": "buffers_bytes", "Cached": "cached_bytes"}
        for key, member in names.items():
            if meminfo_bytes(key) is None:
                self.assertNotIn(member, memory)
                continue
            self.assertGreaterEqual(memory[member], 0, member)
            self.assertLessEqual(memory[member], memory["total_bytes"], member)
            self.assertEqual(memory[member] % 1024, 0, member)

        vfs = os.statvfs("/")
        root = d["filesystems"]["root"]
        self.assertEqual(root["size_bytes"], vfs.f_blocks * vfs.f_frsize)
        self.assertLessEqual(root["used_bytes"] + root["available_bytes"], root["size_bytes"])
        self.assertEqual("overlay" in d["filesystems"], os.path.ismount("/overlay"))

        # No "system" object on the host bus: no board facts, and nothing said about it.
        self.assertNotIn("board", d)
        self.assert_quiet(agent)

        # The feed keeps the kernel's own text of the load averages.
        feed = h.wait_for(lambda: os.path.exists(self.sb.feed) and read(self.sb.feed), 10)
        self.assertTrue(feed)
        for key in ("load_1m", "load_5m", "load_15m"):
            self.assertRegex(feed, r'"%s": \d+\.\d\d[,} ]' % key)

    def test_board_facts_come_from_the_system_object(self):
        lines = self.start_publisher("answer")
        agent = h.Agent(self.sb)
        d = self.data()
        self.assertIsNotNone(lines.wait("asked"))
        self.assertEqual(d["board"], EXPECTED_BOARD)
        self.assert_quiet(agent)

    def test_a_board_reply_nested_far_too_deep_is_converted_within_the_depth_limit(self):
        lines = self.start_publisher("deep")
        agent = h.Agent(self.sb)
        d = self.data()
        sent = lines.wait("sent ")
        self.assertIsNotNone(sent)
        self.assertGreater(int(sent.split()[1]), 960000)
        self.assertTrue(sent.endswith("status 0"), sent)
        # The strings beside the nest are the board facts; the agent lives on and answers.
        self.assertEqual(d["board"], {"model": "Deep Board", "board_name": "deep,board"})
        self.assertIsNone(agent.proc.poll(), "the agent ended")
        self.assertEqual(self.data()["board"]["model"], "Deep Board")
        self.assert_quiet(agent)

    def test_a_silent_system_object_holds_neither_the_loop_nor_the_data(self):
        lines = self.start_publisher("silent")
        agent = h.Agent(self.sb)
        # While its board call waits, the agent answers the publisher's own get_data:
        # the acquisition is still open, so core.system holds only "_meta".
        line = lines.wait("agent: ")
        self.assertIsNotNone(line, "the agent did not answer while the board call was open")
        self.assertEqual(json.loads(line[len("agent: "):])[MODULE], {"_meta": {"version": 1}})
        d = self.data()
        self.assertNotIn("board", d)
        self.assertIn("memory", d)
        self.assert_quiet(agent)


if __name__ == "__main__":
    h.main()

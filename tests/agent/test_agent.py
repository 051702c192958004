# tarnlet-agent end to end: logging, process set-up, start-up failures, exporter set-up and every way it stops
import os
import re
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "tests", "core"))

import tlharness  # noqa: E402
from tlagentkit import AgentRun, Kit, read_feed  # noqa: E402

ALPHA = "core.test.alpha"
LOG_DAEMON = 3
LOG_ERR, LOG_WARNING, LOG_INFO = 3, 4, 6
SEED_ERROR = "ERROR: Failed to seed random generator!"


class AgentCase(unittest.TestCase):
    def kit(self, bus=True):
        kit = Kit(bus=bus)
        self.addCleanup(kit.cleanup)
        return kit

    def agent(self, kit, **kw):
        agent = AgentRun(kit, **kw)
        self.addCleanup(agent.close)
        return agent

    def running(self, kit, agent):
        self.assertTrue(tlharness.wait_for(lambda: kit.get_data()[0] == 0, 15), agent.log())


class Logging(AgentCase):
    def test_syslog_identity_facility_and_levels(self):
        kit = self.kit()
        kit.install("alpha")
        path = kit.configure_feed()
        agent = self.agent(kit, syslog=True)
        self.assertTrue(kit.wait_seq(ALPHA, 1), agent.log())
        self.assertEqual(agent.stop(), 0)
        entries = agent.syslog.all()
        levels = {msg: (pri >> 3, pri & 7) for _, pri, _, _, msg in entries}
        self.assertEqual(levels, {
            "Loading modules from '/usr/lib/tarnlet-agent'.": (LOG_DAEMON, LOG_INFO),
            "Loaded module 'core.test.alpha' (/usr/lib/tarnlet-agent/alpha.so).": (LOG_DAEMON, LOG_INFO),
            "Configured for direct output to '%s'." % path: (LOG_DAEMON, LOG_INFO),
        })
        for _, _, ident, pid, _ in entries:
            self.assertEqual((ident, pid), ("tl-agent", None))
        # -f: every message also on standard error, in the same order.
        self.assertEqual(agent.raw_log(), ["tl-agent: " + e[4] for e in entries])

    def test_without_f_nothing_goes_to_standard_error(self):
        kit = self.kit()
        kit.install("alpha")
        agent = self.agent(kit, foreground=False, syslog=True)
        self.assertTrue(kit.wait_seq(ALPHA, 1))
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(agent.raw_log(), [])
        self.assertIn("Loading modules from '/usr/lib/tarnlet-agent'.", agent.syslog.messages())

    def test_invalid_module_ends_start_up(self):
        kit = self.kit()
        with open(os.path.join(kit.sb.modules, "broken.so"), "w") as f:
            f.write("#!/bin/sh\n")
        agent = self.agent(kit, syslog=True)
        self.assertEqual(agent.wait(30), 255)
        got = [(pri & 7, msg) for _, pri, _, _, msg in agent.syslog.all()]
        self.assertEqual(got, [
            (LOG_INFO, "Loading modules from '/usr/lib/tarnlet-agent'."),
            (LOG_WARNING, "Unable to open module '/usr/lib/tarnlet-agent/broken.so'!"),
            (LOG_ERR, "Unable to initialize modules!"),
        ])
        self.assertEqual(agent.log(), [m for _, m in got])


class SecondAgent(AgentCase):
    def test_a_second_agent_on_the_bus_says_that_the_name_is_taken(self):
        kit = self.kit()
        kit.install("alpha")
        first = self.agent(kit)
        self.assertTrue(kit.wait_seq(ALPHA, 1), first.log())
        second = self.agent(kit, syslog=True)
        self.assertEqual(second.wait(30), 255)
        got = [(pri & 7, msg) for _, pri, _, _, msg in second.syslog.all()]
        self.assertEqual(got, [
            (LOG_INFO, "Loading modules from '/usr/lib/tarnlet-agent'."),
            (LOG_INFO, "Loaded module 'core.test.alpha' (/usr/lib/tarnlet-agent/alpha.so)."),
            (LOG_ERR, "Unable to publish 'tarnlet.agent' on ubus because of name conflict!"),
        ])
        # The first one goes on serving.
        self.assertEqual(kit.get_data({"module": ALPHA})[0], 0)
        self.assertIsNone(first.proc.poll())


class RandomSource(AgentCase):
    def test_unreadable_random_source(self):
        cases = [
            ("empty", "", True),
            ("short", "abc", True),
            ("empty, without -f", "", False),
        ]
        for title, content, foreground in cases:
            with self.subTest(title):
                kit = Kit()
                agent = AgentRun(kit, foreground=foreground, syslog=True, urandom=content)
                try:
                    self.assertEqual(agent.wait(30), 255)
                    self.assertEqual(agent.raw_log(), [SEED_ERROR])
                    self.assertEqual(agent.syslog.raw, [])
                finally:
                    agent.close()
                    kit.cleanup()


class ProcessSetUp(AgentCase):
    def test_run_directory_created_private(self):
        kit = self.kit()
        agent = self.agent(kit)
        self.running(kit, agent)
        st = os.stat(kit.sb.path("run", "tarnlet-agent"))
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        self.assertEqual(agent.stop(), 0)

    def test_existing_run_directory_or_file_left_alone(self):
        for kind in ("directory", "file"):
            with self.subTest(kind):
                kit = Kit()
                try:
                    run = kit.sb.path("run", "tarnlet-agent")
                    if kind == "directory":
                        os.mkdir(run)
                        os.chmod(run, 0o755)
                        open(os.path.join(run, "keep"), "w").close()
                    else:
                        with open(run, "w") as f:
                            f.write("x")
                    before = os.lstat(run)
                    agent = AgentRun(kit)
                    try:
                        self.running(kit, agent)
                        after = os.lstat(run)
                        self.assertEqual((after.st_mode, after.st_ino, after.st_mtime_ns),
                                         (before.st_mode, before.st_ino, before.st_mtime_ns))
                        self.assertEqual(agent.stop(), 0)
                    finally:
                        agent.close()
                finally:
                    kit.cleanup()

    def test_umask_and_sigpipe(self):
        kit = self.kit()
        agent = self.agent(kit)
        self.running(kit, agent)
        with open("/proc/%d/status" % agent.pid()) as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        self.assertEqual(status["Umask"], "0077")
        self.assertTrue(int(status["SigIgn"], 16) & (1 << (signal.SIGPIPE - 1)))
        self.assertEqual(agent.stop(), 0)

    def test_event_loop_that_cannot_be_set_up_ends_start_up(self):
        if tlharness.emulator():
            self.skipTest("the emulator holds descriptors of its own")
        kit = self.kit()
        # Four descriptors: the random source can be read, the loop's poller and wake-up pipe
        # cannot both be made.
        agent = self.agent(kit, setup="ulimit -n 4")
        self.assertEqual(agent.wait(30), 255, agent.log())
        self.assertEqual(agent.log(), ["Failed to initialize uloop!"])

    def test_options(self):
        kit = self.kit()
        # A repeated -s takes its last value; unknown options and operands are ignored.
        agent = self.agent(kit, bus_socket=False,
                           args=["-s", "/nonexistent.sock", "-x", "-s", kit.sb.bus_socket, "operand"])
        self.running(kit, agent)
        self.assertEqual(agent.stop(), 0)
        # getopt's own words: glibc's "invalid option -- 'x'", musl's "unrecognized option: x".
        reported = re.compile(r"(invalid option -- 'x'|unrecognized option: x)$")
        self.assertTrue(any(reported.search(l) for l in agent.raw_log()), agent.raw_log())
        self.assertNotIn("Failed to connect to ubus!", agent.log())

    def test_options_after_an_operand(self):
        kit = self.kit()
        # An operand is ignored wherever it stands: the options after it are read all the same.
        agent = self.agent(kit, bus_socket=False, foreground=False,
                           args=["operand", "-f", "-s", kit.sb.bus_socket, "another"])
        self.running(kit, agent)
        self.assertTrue(agent.wait_line("Loading modules from", 10), agent.raw_log())
        self.assertEqual(agent.stop(), 0)


class Exporter(AgentCase):
    def test_no_exporter_configuration(self):
        kit = self.kit()
        kit.install("alpha")
        agent = self.agent(kit)
        self.assertTrue(kit.wait_seq(ALPHA, 2), agent.log())
        self.assertEqual(tlharness.listdir(kit.sb.path("tmp"), "/tmp"), [])
        self.assertEqual(agent.stop(), 0)
        # No package at all is no fault: nothing is said about it.
        self.assertEqual([l for l in agent.log() if l.startswith("Unable")], [])

    def test_staged_feed_path_is_what_the_agent_reads_at_start(self):
        kit = self.kit()
        kit.install("alpha")
        committed = kit.configure_feed("/run/feed/committed.json")
        staged = "/run/feed/staged.json"
        # What "uci set tarnlet.@agent[0].output_json=..." leaves behind without a commit.
        save = kit.sb.path("tmp", ".uci")
        os.makedirs(save, mode=0o700)
        with open(os.path.join(save, "tarnlet"), "w") as f:
            f.write("tarnlet.cfg018054.output_json='%s'\n" % staged)
        agent = self.agent(kit)
        self.assertTrue(kit.wait_seq(ALPHA, 1), agent.log())
        # The log is read on a thread of its own: the line may come in after the feed's first data.
        agent.wait_line("Configured for direct output to '%s'." % staged)
        self.assertIn("Configured for direct output to '%s'." % staged, agent.log())
        self.assertEqual(os.readlink(kit.sb.outside(staged)), "/tmp/tarnlet_agent_feed")
        self.assertFalse(os.path.lexists(kit.sb.outside(committed)))
        self.assertEqual(agent.stop(), 0)

    def test_configuration_that_cannot_be_parsed_is_reported_once(self):
        feed = "/run/feed/tarnlet.json"
        cases = [
            # title, package text, the warning (None: the feed is configured)
            ("semicolon ending a line", "config agent\n\toption output_json '%s';\n" % feed,
             r"^Unable to load '/etc/config/tarnlet' \(Parse error \(invalid command\) at line 2, "
             r"byte \d+\)! Direct output is off\.$"),
            ("NUL byte ending a line", "config agent\n\toption output_json '%s'\0 junk '\n" % feed, None),
        ]
        for title, text, warning in cases:
            with self.subTest(title):
                kit = Kit()
                try:
                    kit.install("alpha")
                    os.makedirs(os.path.dirname(kit.sb.outside(feed)), exist_ok=True)
                    kit.configure(text)
                    agent = AgentRun(kit)
                    try:
                        self.assertTrue(kit.wait_seq(ALPHA, 1), agent.log())
                        self.assertEqual(agent.stop(), 0)
                        log = agent.log()
                        unable = [l for l in log if l.startswith("Unable")]
                        if warning:
                            self.assertEqual(len(unable), 1, log)
                            self.assertRegex(unable[0], warning)
                            self.assertFalse(os.path.lexists(kit.sb.outside(feed)))
                        else:
                            self.assertEqual(unable, [])
                            self.assertIn("Configured for direct output to '%s'." % feed, log)
                            self.assertGreaterEqual(read_feed(kit.feed_file())[1][ALPHA]["seq"], 1)
                    finally:
                        agent.close()
                finally:
                    kit.cleanup()

    def test_configured_feed_path(self):
        kit = self.kit()
        kit.install("alpha")
        kit.script(ALPHA, mode="later", delay_ms=500)
        path = kit.configure_feed()
        agent = self.agent(kit)
        self.assertTrue(agent.wait_line("Configured for direct output to '%s'." % path), agent.log())
        # The link follows the message.
        self.assertTrue(tlharness.wait_for(lambda: os.path.islink(kit.sb.outside(path)), 10))
        self.assertEqual(os.readlink(kit.sb.outside(path)), "/tmp/tarnlet_agent_feed")
        self.assertIsNone(read_feed(kit.feed_file())[0])
        self.assertTrue(kit.wait_seq(ALPHA, 1))
        text, doc = read_feed(kit.feed_file())
        self.assertEqual(doc[ALPHA]["seq"], 1)
        self.assertEqual(agent.stop(), 0)


class Stopping(AgentCase):
    def test_signals_end_the_loop_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                kit = Kit()
                try:
                    kit.install("alpha")
                    agent = AgentRun(kit)
                    try:
                        self.assertTrue(kit.wait_seq(ALPHA, 1), agent.log())
                        t0 = time.monotonic()
                        self.assertEqual(agent.stop(sig), 0)
                        self.assertLess(time.monotonic() - t0, 5)
                    finally:
                        agent.close()
                finally:
                    kit.cleanup()

    def test_signal_while_modules_load_ends_the_agent_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                kit = Kit()
                try:
                    kit.install("alpha")
                    kit.script(ALPHA, init_ms=1500)
                    agent = AgentRun(kit)
                    try:
                        self.assertTrue(agent.wait_line("Loading modules from"), agent.log())
                        time.sleep(0.3)
                        self.assertEqual(agent.stop(sig), 0, agent.log())
                        # The init hook ran to its end; the loop then ended before any acquisition.
                        self.assertIn("Loaded module 'core.test.alpha' "
                                      "(/usr/lib/tarnlet-agent/alpha.so).", agent.log())
                        if not tlharness.emulator():
                            self.assertEqual(kit.starts(ALPHA), [])
                    finally:
                        agent.close()
                finally:
                    kit.cleanup()

    def test_lost_bus_ends_the_agent_with_status_0(self):
        kit = self.kit()
        kit.install("alpha")
        agent = self.agent(kit)
        self.assertTrue(kit.wait_seq(ALPHA, 1), agent.log())
        kit.busd.kill()
        kit.busd.wait(10)
        self.assertEqual(agent.wait(10), 0, agent.log())

    def test_sigterm_while_waiting_for_the_bus(self):
        kit = self.kit(bus=False)
        agent = self.agent(kit)
        self.assertTrue(agent.wait_line("Failed to connect to ubus!"), agent.log())
        time.sleep(0.2)
        t0 = time.monotonic()
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        self.assertLess(time.monotonic() - t0, 5)
        self.assertNotIn("Loading modules from '/usr/lib/tarnlet-agent'.", agent.log())


if __name__ == "__main__":
    tlharness.main()

# The bus method status of "tarnlet.agent" (each module's last finish, its duration, the count, the period) and the periods set in the configuration
import time
import unittest

import tlharness
from tlagentkit import AgentRun, Kit

ALPHA = "core.test.alpha"
BETA = "core.test.beta"
DELTA = "core.test.delta"
GAMMA = "core.test.gamma"
FIGURES = ["interval_seconds", "acquisitions", "last_finish_ms", "last_duration_us"]
LATE_US = 600000   # generous bound for a loaded machine (and the sanitizer build)


class Status(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kit = kit = Kit()
        for f in ("alpha", "beta", "delta"):
            kit.install(f)
        kit.script(ALPHA, mode="now")
        kit.script(BETA, mode="later", delay_ms=300)
        kit.script(DELTA, mode="never")
        cls.wall_start_ms = time.time() * 1000
        cls.agent = AgentRun(kit)
        if not (kit.wait_seq(ALPHA, 3) and kit.wait_seq(BETA, 1)):
            log = cls.agent.log()
            cls.agent.close()
            kit.cleanup()
            raise AssertionError("modules did not run: %s" % log)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.kit.cleanup()

    def call(self, arg=None):
        return self.kit.sb.bus_call("tarnlet.agent", "status", arg)

    def test_figures_of_every_module(self):
        rc, before, err = self.call()
        self.assertEqual(rc, 0, err)
        rc, data = self.kit.get_data()
        rc2, status, err = self.call()
        self.assertEqual((rc, rc2), (0, 0), err)
        now_ms = time.time() * 1000
        self.assertEqual(list(status), [ALPHA, BETA, DELTA])
        for name in (ALPHA, BETA):
            with self.subTest(name):
                figures = status[name]
                self.assertEqual(list(figures), FIGURES)
                self.assertEqual(figures["interval_seconds"], 1)
                # Between the two status calls the count is the data's sequence number (the
                # scripted module counts its hand-overs), or one of the calls saw it one less.
                seq = data[name]["seq"]
                self.assertIn(seq, (before[name]["acquisitions"], figures["acquisitions"]))
                self.assertLessEqual(before[name]["acquisitions"], figures["acquisitions"])
                self.assertGreaterEqual(figures["last_finish_ms"], self.wall_start_ms - 1000)
                self.assertLessEqual(figures["last_finish_ms"], now_ms + 1000)
                # From the start hook to the hand-over, as the module's own clock saw it.
                starts, finishes = data[name]["starts_us"], data[name]["finishes_us"]
                if figures["acquisitions"] == seq:
                    self.assertAlmostEqual(figures["last_duration_us"], finishes[-1] - starts[-1], delta=50000)
        self.assertLess(status[ALPHA]["last_duration_us"], LATE_US)
        self.assertGreaterEqual(status[BETA]["last_duration_us"], 300000 - 2000)
        self.assertLess(status[BETA]["last_duration_us"], 300000 + LATE_US)
        # Started and never finished: no finish to tell of.
        self.assertEqual(status[DELTA], {"interval_seconds": 1, "acquisitions": 0})

    def test_count_follows_the_hand_overs(self):
        rc, first, _ = self.call({"module": ALPHA})
        self.assertEqual(rc, 0)
        more = first[ALPHA]["acquisitions"] + 2
        got = tlharness.wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1][ALPHA]["acquisitions"] >= more else None)(
            self.call({"module": ALPHA})), 15, 0.1)
        self.assertIsNotNone(got, self.agent.log())
        self.assertGreater(got[ALPHA]["last_finish_ms"], first[ALPHA]["last_finish_ms"])

    def test_arguments(self):
        everyone = [ALPHA, BETA, DELTA]
        cases = [
            # (title, argument, modules in the reply, or None for status 4)
            ("no argument", None, everyone),
            ("one module", {"module": BETA}, [BETA]),
            ("a module without a finish", {"module": DELTA}, [DELTA]),
            ("integer module counts as absent", {"module": 5}, everyone),
            ("unknown module", {"module": "core.test.nothing"}, None),
            ("empty name", {"module": ""}, None),
        ]
        for title, arg, modules in cases:
            with self.subTest(title):
                rc, reply, err = self.call(arg)
                if modules is None:
                    self.assertNotEqual(rc, 0)
                    self.assertIn("Not found", err)
                    self.assertIsNone(reply)
                else:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(list(reply), modules)

    def test_status_never_starts_an_acquisition(self):
        before = self.kit.starts(DELTA)
        for _ in range(3):
            self.assertEqual(self.call({"module": DELTA})[0], 0)
        self.assertEqual(self.kit.starts(DELTA), before)


class ConfiguredPeriods(unittest.TestCase):
    """Periods from "module" sections: a good one is used, bad ones are named once and change nothing."""

    SECTIONS = [
        # (module, interval text, the warning it gives or None)
        (ALPHA, "2", None),
        (BETA, "0", "Invalid interval '0' of module 'core.test.beta' (whole seconds from 1 to 3600); it stays 1."),
        (GAMMA, "3601", "Invalid interval '3601' of module 'core.test.gamma' (whole seconds from 1 to 3600); it stays 1."),
        (GAMMA, "1.5", "Invalid interval '1.5' of module 'core.test.gamma' (whole seconds from 1 to 3600); it stays 1."),
        (GAMMA, "-3", "Invalid interval '-3' of module 'core.test.gamma' (whole seconds from 1 to 3600); it stays 1."),
        (GAMMA, "9" * 30, "Invalid interval '%s' of module 'core.test.gamma' (whole seconds from 1 to 3600); it stays 1." % ("9" * 30)),
        ("core.test.nothing", "5", "No module 'core.test.nothing' is loaded; its module section is not used."),
        (None, "5", "A module section without a name is not used."),
    ]

    @classmethod
    def setUpClass(cls):
        cls.kit = kit = Kit()
        for f in ("alpha", "beta", "gamma"):
            kit.install(f)
        text = "config agent\n\n"
        for module, interval, _ in cls.SECTIONS:
            text += "config module\n"
            if module:
                text += "\toption name '%s'\n" % module
            text += "\toption interval '%s'\n\n" % interval
        kit.configure(text)
        cls.agent = AgentRun(kit)
        cls.ok = kit.wait_seq(ALPHA, 2, timeout=20) is not None

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.kit.cleanup()

    def test_bad_sections_are_named_once(self):
        self.assertTrue(self.ok, self.agent.log())
        log = self.agent.log()
        for module, interval, warning in self.SECTIONS:
            if warning:
                with self.subTest(module=module, interval=interval):
                    self.assertEqual(log.count(warning), 1, log)

    def test_configured_period_runs_from_finish_to_start(self):
        self.assertTrue(self.ok, self.agent.log())
        rc, data = self.kit.get_data({"module": ALPHA})
        starts, finishes = data[ALPHA]["starts_us"], data[ALPHA]["finishes_us"]
        gap = starts[1] - finishes[0]
        self.assertGreaterEqual(gap, 2000000 - 2000)
        self.assertLess(gap, 2000000 + LATE_US)
        rc, status, err = self.kit.sb.bus_call("tarnlet.agent", "status")
        self.assertEqual(rc, 0, err)
        self.assertEqual({m: f["interval_seconds"] for m, f in status.items()}, {ALPHA: 2, BETA: 1, GAMMA: 1})
        # The modules left at their own period run on it.
        rc, beta = self.kit.get_data({"module": BETA})
        self.assertGreaterEqual(len(beta[BETA]["starts_us"]), 2)


if __name__ == "__main__":
    tlharness.main()

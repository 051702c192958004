# Acquisition timing on the agent's event loop, read from the monotonic timestamps the scripted modules record
import unittest

import tlharness
from tlagentkit import AgentRun, Kit

MS = 1000                  # timestamps are in microseconds
INTERVAL = 1000 * MS       # schedule_interval of the scripted modules: 1 s
EARLY = 2 * MS             # the loop fires a timer up to a millisecond early
LATE = 600 * MS            # generous bound for a loaded machine (and the sanitizer build)


class Timing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kit = kit = Kit()
        for f in ("alpha", "beta", "gamma", "delta", "epsilon"):
            kit.install(f)
        kit.script("core.test.alpha", mode="now")
        kit.script("core.test.beta", mode="later", delay_ms=300)
        kit.script("core.test.gamma", mode="twice", delay_ms=600)
        kit.script("core.test.delta", mode="never")
        kit.script("core.test.epsilon", mode="fail")
        cls.agent = AgentRun(kit)
        cls.data = {}
        ok = (kit.wait_seq("core.test.alpha", 3) and kit.wait_seq("core.test.beta", 2)
              and kit.wait_seq("core.test.gamma", 3))
        if ok:
            rc, reply = kit.get_data()
            cls.data = reply if rc == 0 else {}
        if not cls.data:
            log = cls.agent.log()
            cls.agent.close()
            kit.cleanup()
            raise AssertionError("modules did not run: %s" % log)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.kit.cleanup()

    def assertPeriod(self, start, finish, what):
        gap = start - finish
        self.assertGreaterEqual(gap, INTERVAL - EARLY, what)
        self.assertLess(gap, INTERVAL + LATE, what)

    def test_first_acquisition_on_first_pass(self):
        for name in ("alpha", "beta", "gamma", "delta", "epsilon"):
            module = "core.test." + name
            starts = self.kit.starts(module)
            self.assertTrue(starts, module)
            init = self.data["core.test.alpha"]["init_us"] if name == "alpha" else None
            if init is not None:
                self.assertGreaterEqual(starts[0], init)
                self.assertLess(starts[0] - init, LATE)
        # All first starts come from the same first pass of the loop.
        firsts = [self.kit.starts("core.test." + n)[0] for n in ("alpha", "beta", "gamma", "delta", "epsilon")]
        self.assertLess(max(firsts) - min(firsts), 100 * MS)

    def test_next_start_an_interval_after_finish(self):
        d = self.data["core.test.alpha"]
        starts, finishes = d["starts_us"], d["finishes_us"]
        self.assertGreaterEqual(len(starts), 3)
        for i in range(len(starts) - 1):
            self.assertPeriod(starts[i + 1], finishes[i], "alpha run %d" % i)

    def test_slow_acquisition_pushes_the_next_one_back(self):
        d = self.data["core.test.beta"]
        starts, finishes = d["starts_us"], d["finishes_us"]
        self.assertGreaterEqual(len(finishes), 2)
        for i in range(len(finishes)):
            self.assertGreaterEqual(finishes[i] - starts[i], 300 * MS - EARLY)
        self.assertPeriod(starts[1], finishes[0], "beta")
        self.assertGreaterEqual(starts[1] - starts[0], INTERVAL + 300 * MS - EARLY)

    def test_second_finish_rearms_a_full_interval(self):
        d = self.data["core.test.gamma"]
        starts, finishes = d["starts_us"], d["finishes_us"]
        # finishes: at once and 600 ms later for each acquisition
        self.assertGreaterEqual(len(starts), 2)
        self.assertGreaterEqual(len(finishes), 3)
        self.assertGreaterEqual(finishes[1] - finishes[0], 600 * MS - EARLY)
        self.assertPeriod(starts[1], finishes[1], "gamma counted from the second finish")
        self.assertGreaterEqual(starts[1] - finishes[0], INTERVAL + 600 * MS - EARLY)
        # The second finish replaced the data again.
        self.assertEqual(d["_meta"], {"version": 7})

    def test_unfinished_acquisition_is_never_started_again(self):
        # By now more than two intervals have passed since the first pass.
        last = max(self.kit.starts("core.test.alpha"))
        self.assertGreater(last - self.kit.starts("core.test.delta")[0], INTERVAL + INTERVAL // 2)
        for module in ("core.test.delta", "core.test.epsilon"):
            with self.subTest(module):
                self.assertEqual(len(self.kit.starts(module)), 1)
                self.assertEqual(self.data[module], {"_meta": {"version": 1}})


if __name__ == "__main__":
    tlharness.main()

# The bus method get_data of "tarnlet.agent": all modules, one module, unknown and odd arguments
import unittest

import tlharness
from tlagentkit import AgentRun, Kit

ALPHA = "core.test.alpha"
BETA = "core.test.beta"
DELTA = "core.test.delta"
GAMMA = "core.test.gamma"
NOT_FOUND = 4
NOT_SUPPORTED = 8


class GetData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kit = Kit()
        cls.kit.install("alpha")
        cls.kit.install("beta")
        cls.kit.script(ALPHA, mode="once", own_meta=1)
        cls.kit.script(BETA, mode="never")
        cls.agent = AgentRun(cls.kit)
        if not cls.kit.wait_seq(ALPHA, 1):
            log = cls.agent.log()
            cls.agent.close()
            cls.kit.cleanup()
            raise AssertionError("alpha never finished: %s" % log)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.kit.cleanup()

    def call(self, arg):
        return self.kit.sb.bus_call("tarnlet.agent", "get_data", arg)

    def test_arguments(self):
        both = [ALPHA, BETA]
        cases = [
            # (title, argument, status expected from host-bus, modules in the reply)
            ("no argument", None, 0, both),
            ("empty table", {}, 0, both),
            ("one module", {"module": ALPHA}, 0, [ALPHA]),
            ("module without data yet", {"module": BETA}, 0, [BETA]),
            ("integer module counts as absent", {"module": 5}, 0, both),
            ("other arguments are ignored", {"other": "x", "module": BETA}, 0, [BETA]),
            ("unknown module", {"module": "core.test.nothing"}, NOT_FOUND, None),
            ("empty name", {"module": ""}, NOT_FOUND, None),
            ("name differs in case", {"module": "core.test.ALPHA"}, NOT_FOUND, None),
            ("part of a dotted name", {"module": "core.test"}, NOT_FOUND, None),
        ]
        for title, arg, status, modules in cases:
            with self.subTest(title):
                rc, reply, err = self.call(arg)
                if status == 0:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(list(reply), modules)
                else:
                    self.assertNotEqual(rc, 0)
                    self.assertIn("Not found", err)
                    self.assertIsNone(reply)

    def test_data_tables(self):
        rc, reply, _ = self.call(None)
        self.assertEqual(rc, 0)
        # Dotted names are single members, not nested tables.
        self.assertEqual(reply[BETA], {"_meta": {"version": 1}})
        alpha = reply[ALPHA]
        # The module put its own "_meta" first: the library's takes its place.
        self.assertEqual(list(alpha), ["_meta", "seq", "init_us", "starts_us", "finishes_us"])
        self.assertEqual(alpha["_meta"], {"version": 1})
        self.assertEqual(alpha["seq"], 1)
        self.assertEqual(len(alpha["starts_us"]), 1)
        rc, one, _ = self.call({"module": ALPHA})
        self.assertEqual(one, {ALPHA: alpha})

    def test_call_never_starts_an_acquisition(self):
        before = self.kit.starts(BETA)
        for _ in range(3):
            self.assertEqual(self.call({"module": BETA})[0], 0)
        self.assertEqual(self.kit.starts(BETA), before)
        self.assertEqual(len(before), 1)


class ReplyBudget(unittest.TestCase):
    """Data larger than one bus message (1 MiB, which host-busd enforces as the real daemon does)."""

    @classmethod
    def setUpClass(cls):
        cls.kit = Kit()
        for file in ("alpha", "beta", "delta", "gamma"):
            cls.kit.install(file)
        cls.kit.script(ALPHA, pad=2000000)   # more than any reply holds
        cls.kit.script(DELTA, pad=600000)    # fits alone
        cls.kit.script(GAMMA, pad=600000)    # fits alone, but not beside delta
        cls.agent = AgentRun(cls.kit)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.kit.cleanup()

    def whole(self):
        """The whole document once every module has finished an acquisition."""
        # A start finishes at once, within the hook that logs it: a later call sees its data.
        started = tlharness.wait_for(lambda: all(self.kit.starts(m) for m in (ALPHA, BETA, DELTA, GAMMA)), 20)
        self.assertTrue(started, self.agent.log())
        got = tlharness.wait_for(lambda: (lambda r: r if r[0] == 0 else None)(self.kit.get_data()), 20, 0.1)
        self.assertIsNotNone(got, self.agent.log())
        return got

    def test_whole_document_holds_what_fits_and_names_the_rest(self):
        rc, reply = self.whole()
        self.assertEqual(rc, 0)
        # In name order: alpha never fits, beta and delta do, gamma no longer after delta.
        self.assertEqual(list(reply), [BETA, DELTA, "_omitted"])
        self.assertEqual(reply["_omitted"], [ALPHA, GAMMA])
        self.assertEqual(len(reply[DELTA]["pad"]), 600000)
        self.assertEqual(reply[BETA]["_meta"], {"version": 1})

    def test_one_module_fails_with_a_status_when_it_does_not_fit(self):
        self.whole()
        cases = [
            # (module, exit status of host-bus, length of the pad in the reply)
            (ALPHA, 256 - NOT_SUPPORTED, None),
            (DELTA, 0, 600000),
            (GAMMA, 0, 600000),
            (BETA, 0, None),
        ]
        for module, status, pad in cases:
            with self.subTest(module):
                rc, reply, err = self.kit.sb.bus_call("tarnlet.agent", "get_data", {"module": module})
                self.assertEqual(rc, status, err)
                if status:
                    self.assertIn("(Operation not supported)", err)
                    self.assertIsNone(reply)
                else:
                    self.assertEqual(list(reply), [module])
                    self.assertEqual(len(reply[module].get("pad", "")) if pad else None, pad)
        # Asked for data that the bus cannot carry, the agent is still there.
        self.assertEqual(self.kit.get_data({"module": BETA})[0], 0)
        self.assertIsNone(self.agent.proc.poll())


class NoModules(unittest.TestCase):
    def test_empty_table(self):
        kit = Kit()
        self.addCleanup(kit.cleanup)
        agent = AgentRun(kit)
        self.addCleanup(agent.close)
        self.assertTrue(tlharness.wait_for(lambda: kit.get_data()[0] == 0, 15), agent.log())
        self.assertEqual(kit.get_data(), (0, {}))
        rc, reply = kit.get_data({"module": "core.test.alpha"})
        self.assertNotEqual(rc, 0)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    tlharness.main()

# tarnlet-agent started while the bus is down: one warning per try every 10 seconds, nothing loaded before
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "tests", "core"))

import tlharness  # noqa: E402
from tlagentkit import AgentRun, Kit  # noqa: E402

RETRY = "Failed to connect to ubus!"
LOADING = "Loading modules from '/usr/lib/tarnlet-agent'."


class BusRetry(unittest.TestCase):
    def test_waits_for_the_bus_then_starts(self):
        kit = Kit(bus=False)
        self.addCleanup(kit.cleanup)
        kit.install("alpha")
        agent = AgentRun(kit, syslog=True)
        self.addCleanup(agent.close)
        first = agent.wait_line(RETRY, 10)
        self.assertTrue(first, agent.log())
        time.sleep(1)
        self.assertEqual(agent.log(), [RETRY])
        self.assertEqual(kit.starts("core.test.alpha"), [])
        kit.busd = kit.sb.start_bus()
        loading = agent.wait_line(LOADING, 15)
        self.assertTrue(loading, agent.log())
        waited = loading[0][0] - first[0][0]
        self.assertGreater(waited, 9.5)
        self.assertLess(waited, 12)
        self.assertTrue(kit.wait_seq("core.test.alpha", 1), agent.log())
        self.assertEqual(agent.stop(), 0)
        log = agent.log()
        self.assertEqual(log.count(RETRY), 1)
        self.assertEqual(log.index(RETRY), 0)
        pri = [e[1] for e in agent.syslog.all() if e[4] == RETRY]
        self.assertEqual(pri, [3 * 8 + 4])   # LOG_DAEMON | LOG_WARNING


if __name__ == "__main__":
    tlharness.main()

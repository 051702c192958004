#!/usr/bin/env python3
# test_reply_budget.py - get_data after a Babel peer sent more neighbour data than one bus message holds
#
# With babeld down, any local program may listen on [::1]:33123. This one answers the collector
# with "BABEL 0.0", 4,500 neighbours whose addresses are 3,900 bytes long (17.5 MB, more than a
# blob buffer holds) and "done". The agent must answer get_data afterwards, within the bus's
# message limit, and stay up.
import os
import unittest

import tlharness as th
import reltest as rt

NOT_SUPPORTED = 8


class FloodOfLongNeighbourLines(unittest.TestCase):
    def test_get_data_answers_and_the_agent_stays_up(self):
        rt.require("TL_TARNLET_AGENT", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD", "TL_HOST_BUS")
        node = rt.Node("tl-rbud-%d" % (os.getpid() % 100000), modules=("babel",))
        self.addCleanup(node.cleanup)
        flood = node.sandbox.path("flood.txt")
        address = "f" * 3900
        with open(flood, "w") as f:
            f.write("BABEL 0.0\n")
            for i in range(4500):
                f.write("add neighbour n%d address %s\n" % (i, address))
            f.write("done\n")
        node.start_bus()
        node.peer("babel", "good", answer=flood)
        agent = node.start_agent()
        over = th.wait_for(lambda: node.acquisition_over("babel", 0) or not agent.alive(), 60, 0.05)
        self.assertTrue(over and agent.alive(), agent.log()[-10:])

        whole_status, whole = node.get_data()
        one_status, one = node.get_data(rt.BABEL)
        self.assertTrue(agent.alive(), agent.log()[-10:])
        self.assertEqual(whole_status, 0)
        if one_status == 0:
            # What the collector kept fits in a reply.
            self.assertEqual(list(one), [rt.BABEL])
            self.assertEqual(whole, one)
        else:
            self.assertEqual((one_status, one), (256 - NOT_SUPPORTED, None))
            self.assertEqual(whole, {"_omitted": [rt.BABEL]})
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    th.main()

#!/usr/bin/env python3
# test_limit_options.py - the collectors' limits set by options of the agent section: taken at start-up, invalid ones logged once
import os
import re
import unittest

import tlharness as th
import reltest as rt

UCI = """config agent
\toption output_json '/run/tarnlet_feed'
\toption olsr_max_answer_bytes '100000'
\toption olsr_max_answer_values 'many'
\toption babel_max_neighbours '3'
\toption babel_max_exported_routes '0'
\toption babel_max_router_ids '-1'
"""
PACKAGED = os.path.join(rt.HERE, "..", "..", "packaging", "openwrt", "tarnlet", "files", "tarnlet.config")
DEFAULTS = {"olsr_max_answer_bytes": 1048576, "olsr_max_answer_values": 65536, "babel_max_neighbours": 1024,
            "babel_max_exported_routes": 2048, "babel_max_router_ids": 32768}
NEIGHBOUR = {"address": "fe80::99", "interface": "eth0", "reachability": 65535, "rxcost": 96, "txcost": 96,
             "cost": 96}


class PackagedConfiguration(unittest.TestCase):
    def test_documents_every_limit_with_its_default(self):
        with open(PACKAGED) as f:
            text = f.read()
        found = dict((k, int(v)) for k, v in re.findall(r"^\t#option (\w+_max_\w+) '(\d+)'$", text, re.M))
        self.assertEqual(found, DEFAULTS)
        # The defaults are the ones the collectors name in their messages.
        for name, value in DEFAULTS.items():
            self.assertTrue(any("%d" % value in m and name in m for m in rt.MSG.values()), name)


class LimitOptions(unittest.TestCase):
    def setUp(self):
        rt.require("TL_TARNLET_AGENT", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD", "TL_HOST_BUS")
        self.node = rt.Node("tl-rlim-%d" % (os.getpid() % 100000))
        self.addCleanup(self.node.cleanup)

    def test_options_set_the_limits_and_invalid_values_keep_the_defaults(self):
        node = self.node
        node.sandbox.write_uci("tarnlet", UCI)
        node.start_bus()
        node.peer("olsr", "flood")
        node.peer("babel", "floodlines")
        agent = node.start_agent()
        over = th.wait_for(lambda: node.acquisition_over("olsr", 0) and node.acquisition_over("babel", 0), 20, 0.05)
        self.assertTrue(over, "\n".join(agent.log()))
        status, reply = node.get_data()
        log = [l.split("tl-agent: ", 1)[-1] for l in agent.log() if "routing-" in l]
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(status, 0)
        self.assertEqual(reply, {rt.OLSR: rt.EMPTY_OLSR,
                                 rt.BABEL: {"link_local": [], "neighbours": [NEIGHBOUR] * 3, "_meta": rt.META}})
        self.assertEqual(sorted(log), sorted([
            "routing-olsr: Invalid value 'many' of option olsr_max_answer_values; the limit stays 65536.",
            "routing-babel: Invalid value '0' of option babel_max_exported_routes; the limit stays 2048.",
            "routing-babel: Invalid value '-1' of option babel_max_router_ids; the limit stays 32768.",
            "routing-olsr: Answer exceeds the limit of 100000 bytes (olsr_max_answer_bytes).",
            "routing-babel: Dump exceeds the limit of 3 neighbours (babel_max_neighbours).",
        ]))
        # The options are read once, before the first acquisition: their messages come first.
        self.assertEqual(set(log[:3]), {l for l in log if "Invalid value" in l})


if __name__ == "__main__":
    th.main()

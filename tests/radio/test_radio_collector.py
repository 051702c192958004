# test_radio_collector: core.radio in the agent on a machine (a network namespace) without radios: no members, no error
import os
import unittest

import tlharness


class WithoutRadios(unittest.TestCase):
    def test_acquisition_ends_without_members_and_without_a_warning(self):
        module = tlharness.env_path("TL_RADIO_COLLECTOR")
        if module is None:
            self.skipTest("radio-collector not built")
        ns = tlharness.NetNS("tl-radio-%d" % os.getpid())
        self.addCleanup(ns.cleanup)
        sb = tlharness.Sandbox(netns=ns.name)
        self.addCleanup(sb.cleanup)
        sb.install_module(module)
        sb.start_bus()
        agent = tlharness.Agent(sb)
        self.addCleanup(agent.stop)
        # The agent registers its object once the module's first acquisition has been started.
        self.assertTrue(tlharness.wait_for(
            lambda: sb.bus_call("tarnlet.agent", "get_data", {"module": "core.radio"})[0] == 0, 20), agent.log())
        status, reply, _ = sb.bus_call("tarnlet.agent", "get_data", {"module": "core.radio"})
        data = reply["core.radio"]
        # nl80211 lists no radio in a namespace of its own; a kernel without it has no family at all.
        self.assertIn(data, ({"_meta": {"version": 1}}, {"interfaces": [], "_meta": {"version": 1}}))
        warnings = [l for l in agent.log() if "radio:" in l]
        if tlharness.emulator():
            # User-mode emulation carries no generic netlink: the socket fails, said once per acquisition.
            self.assertEqual(warnings, ["tl-agent: radio: Failed to open a generic netlink socket."])
        else:
            self.assertEqual(warnings, [])
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    tlharness.main()

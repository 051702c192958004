# test_radio_cli: radio-report's command line, messages and exit status on this machine
import os
import subprocess
import unittest

import tlharness


def run(*args):
    radio = tlharness.env_path("TL_RADIO_REPORT")
    if radio is None:
        raise unittest.SkipTest("radio-report not built")
    r = subprocess.run(tlharness.program(radio, *args), capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def nl80211_present():
    return os.path.isdir("/sys/module/cfg80211")


class CommandLine(unittest.TestCase):
    def test_argument_count_other_than_one(self):
        for args in ((), ("lo", "lo"), ("wlan0", "x", "y")):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (1, "", "ERROR: Missing interface name!\n"))

    def test_interface_that_does_not_exist(self):
        for name in ("tl-nosuch0", "%s 'x'"):
            with self.subTest(name=name):
                self.assertEqual(run(name), (1, "", "ERROR: Interface '%s' does not exist!\n" % name))

    def test_real_interface_without_nl80211(self):
        if tlharness.emulator():
            self.skipTest("user-mode emulation carries no generic netlink")
        if nl80211_present():
            self.skipTest("this kernel has nl80211; the guest test covers it")
        self.assertEqual(run("lo"), (1, "", "ERROR: nl80211 not found.\n"))


if __name__ == "__main__":
    tlharness.main()

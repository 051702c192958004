# test_radio_valgrind: radio-report and its request paths under valgrind's leak check: nothing lost, nothing left
import os
import re
import shutil
import subprocess
import unittest

import tlharness

VALGRIND = ["valgrind", "--leak-check=full", "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
            "--error-exitcode=99", "--track-fds=yes"]


def reason():
    if tlharness.sanitized():
        return "ASan builds do not run under valgrind; LSan checks the sanitized pass"
    if tlharness.emulator():
        return "valgrind does not run under user-mode emulation"
    if shutil.which("valgrind") is None:
        return "valgrind is not installed"
    if musl_build():
        # valgrind 3.19 replaces musl's free and realloc but not its malloc, and so reports
        # a plain malloc, realloc, free as an invalid free.
        return "valgrind does not follow musl's allocator"
    return None


def musl_build():
    """Whether the built programs run with musl's loader."""
    radio = tlharness.env_path("TL_RADIO_REPORT")
    if radio is None or shutil.which("readelf") is None:
        return False
    out = subprocess.run(["readelf", "-l", radio], capture_output=True, text=True).stdout
    return "ld-musl-" in out


class LeakCheck(unittest.TestCase):
    def setUp(self):
        why = reason()
        if why:
            self.skipTest(why)

    def valgrind(self, argv):
        r = subprocess.run(VALGRIND + argv, capture_output=True, text=True, timeout=240)
        log = r.stderr
        self.assertNotEqual(r.returncode, 99, log[-4000:])
        self.assertIn("ERROR SUMMARY: 0 errors", log, log[-4000:])
        self.assertTrue("All heap blocks were freed" in log or
                        re.search(r"in use at exit: 0 bytes in 0 blocks", log), log[-4000:])
        # Only the three standard descriptors are open at exit.
        fds = re.findall(r"FILE DESCRIPTORS: (\d+) open", log)
        self.assertTrue(fds and all(int(n) <= 3 for n in fds), log[-4000:])
        return r

    def tool(self):
        radio = tlharness.env_path("TL_RADIO_REPORT")
        if radio is None:
            self.skipTest("radio-report not built")
        return radio

    def test_tool_on_missing_interface(self):
        r = self.valgrind([self.tool(), "tl-nosuch0"])
        self.assertEqual(r.returncode, 1)

    def test_tool_on_a_real_interface(self):
        r = self.valgrind([self.tool(), "lo"])
        self.assertIn(r.returncode, (0, 1))
        self.assertEqual(r.stdout, "")

    def test_tool_without_argument(self):
        self.assertEqual(self.valgrind([self.tool()]).returncode, 1)

    def test_request_paths(self):
        unit = tlharness.env_path("TL_RADIO_UNIT_TESTS")
        if unit is None:
            self.skipTest("radio-unit-tests not built")
        r = self.valgrind([unit, "--gtest_filter=Observed.*:Controller.*:RadioRequest.*:PutBssid.*"])
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])


if __name__ == "__main__":
    tlharness.main()

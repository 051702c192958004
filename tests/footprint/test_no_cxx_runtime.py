# Every built deliverable links without the C++ runtime: no libstdc++/libgcc_s, no C++ runtime symbols
import os
import re
import shutil
import subprocess
import sys
import unittest

DELIVERABLES = (
    ("tarnlet-agent", "TL_TARNLET_AGENT"),
    ("libtarnlet-agent-common", "TL_TARNLET_AGENT_COMMON"),
    ("olsr-collector", "TL_OLSR_COLLECTOR"),
    ("babel-collector", "TL_BABEL_COLLECTOR"),
    ("radio-report", "TL_RADIO_REPORT"),
    ("system-collector", "TL_SYSTEM_COLLECTOR"),
    ("netdev-collector", "TL_NETDEV_COLLECTOR"),
    ("radio-collector", "TL_RADIO_COLLECTOR"),
    ("tarnlet-exporter", "TL_TARNLET_EXPORTER"),
)
RUNTIME_LIBS = re.compile(r"^(libstdc\+\+|libgcc_s)\.so")
# Undefined symbols only the C++ runtime provides (the C library has __cxa_atexit/_finalize).
LIBC_CXA = {"__cxa_atexit", "__cxa_finalize", "__cxa_thread_atexit_impl"}


def runtime_symbol(name):
    name = name.split("@")[0]
    if name in LIBC_CXA:
        return False
    return (name.startswith("_Z") or name.startswith("__cxa_") or name.startswith("_Unwind_")
            or name.startswith("__gxx_personality"))


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True,
                          check=True).stdout


class NoCxxRuntime(unittest.TestCase):
    def setUp(self):
        if os.environ.get("TL_SANITIZE") == "1":
            self.skipTest("the sanitizer runtimes need the C++ runtime")
        if shutil.which("readelf") is None:
            self.skipTest("readelf not installed")
        self.built = [(n, os.environ[v]) for n, v in DELIVERABLES
                      if os.environ.get(v) and os.path.exists(os.environ[v])]
        if not self.built:
            self.skipTest("no deliverable built")

    def test_no_runtime_library_needed(self):
        for name, path in self.built:
            with self.subTest(name):
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", path))
                self.assertEqual([lib for lib in needed if RUNTIME_LIBS.match(lib)], [], needed)

    def test_no_runtime_symbol_left_undefined(self):
        for name, path in self.built:
            with self.subTest(name):
                undefined = []
                for line in readelf("--dyn-syms", path).splitlines():
                    f = line.split()
                    if len(f) >= 8 and f[6] == "UND" and runtime_symbol(f[7]):
                        undefined.append(f[7])
                self.assertEqual(undefined, [])


if __name__ == "__main__":
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    if not r.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if r.testsRun and len(r.skipped) == r.testsRun else 0)

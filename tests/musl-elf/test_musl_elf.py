# test_musl_elf: every ELF file of a musl build names musl's loader and needs only musl's C library and this build's own libraries
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "tests", "lib"))
import tlharness as h  # noqa: E402

LOADER = os.environ.get("TL_MUSL_LOADER", "")
TRIPLET = os.environ.get("TL_MUSL_TRIPLET", "")
DEPS = os.environ.get("TL_MUSL_DEPS", "")
BUILD = os.environ.get("TL_BUILD_DIR", "")
MUSL_LIBC = "libc.so"
# The loader's own search path (Debian's musl package installs it in /etc/ld-musl-<arch>.path).
MUSL_DIRS = ("/lib/" + TRIPLET, "/usr/lib/" + TRIPLET)
# What only glibc or the C++ runtime of a glibc tool chain provides.
FOREIGN = re.compile(r"^(libc\.so\.\d|ld-linux|libm\.so\.\d|libpthread\.so|libdl\.so|librt\.so|libresolv\.so"
                     r"|libstdc\+\+|libgcc_s|libatomic)")
PROGRAMS = ("TL_TARNLET_AGENT", "TL_RADIO_REPORT", "TL_HOST_BUSD", "TL_HOST_BUS", "TL_TARNLET_EXPORTER")
LIBRARIES = ("TL_TARNLET_AGENT_COMMON", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_SYSTEM_COLLECTOR",
             "TL_NETDEV_COLLECTOR", "TL_RADIO_COLLECTOR")


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True, check=True).stdout


class Elf:
    def __init__(self, path):
        self.path = path
        head = readelf("-h", "-l", "-d", path)
        self.type = re.search(r"^\s*Type:\s+(\w+)", head, re.M).group(1)
        self.machine = re.search(r"^\s*Machine:\s+(.*)$", head, re.M).group(1).strip()
        m = re.search(r"\[Requesting program interpreter: ([^\]]+)\]", head)
        self.interp = m.group(1) if m else None
        self.needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", head)
        m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", head)
        self.runpath = m.group(1).split(":") if m else []

    def resolve(self, name):
        for d in self.runpath + list(MUSL_DIRS):
            p = os.path.join(d, name)
            if os.path.exists(p):
                return os.path.realpath(p)
        return None


def elf_files(top):
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != "CMakeFiles" and not d.startswith("src-")]
        for f in files:
            p = os.path.join(root, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            with open(p, "rb") as fh:
                if fh.read(4) != b"\x7fELF":
                    continue
            e = Elf(p)
            if e.type in ("EXEC", "DYN"):
                yield e


class MuslElfFacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (LOADER and TRIPLET and BUILD):
            raise unittest.SkipTest("not a musl build")
        cls.files = {os.path.realpath(e.path): e for e in elf_files(BUILD)}

    def test_the_deliverables_and_host_stand_ins_were_built(self):
        for var in PROGRAMS + LIBRARIES:
            path = h.env_path(var)
            if path:
                self.assertIn(os.path.realpath(path), self.files, var)
        for var in ("TL_TARNLET_AGENT", "TL_TARNLET_AGENT_COMMON", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR",
                    "TL_RADIO_REPORT", "TL_HOST_BUSD", "TL_HOST_BUS"):
            self.assertTrue(h.env_path(var), var + " was not built")

    def test_programs_name_musls_loader(self):
        self.assertTrue(os.path.exists(LOADER), LOADER)
        programs = [e for e in self.files.values() if e.interp is not None]
        self.assertGreater(len(programs), 3)
        for var in PROGRAMS:
            path = h.env_path(var)
            if path:
                self.assertIsNotNone(self.files[os.path.realpath(path)].interp, var)
        for e in programs:
            with self.subTest(os.path.relpath(e.path, BUILD)):
                self.assertEqual(e.interp, LOADER)

    def test_every_file_is_for_one_machine(self):
        machines = {e.machine for e in self.files.values()}
        self.assertEqual(len(machines), 1, machines)

    def test_nothing_of_glibc_or_the_cxx_runtime_is_needed(self):
        for e in self.files.values():
            with self.subTest(os.path.relpath(e.path, BUILD)):
                self.assertEqual([n for n in e.needed if FOREIGN.match(n)], [], e.needed)

    def test_every_needed_library_resolves_to_musl_or_this_build(self):
        """The whole closure, the json-c and libnl built for musl included."""
        musl_libc = {os.path.realpath(os.path.join(d, MUSL_LIBC)) for d in MUSL_DIRS
                     if os.path.exists(os.path.join(d, MUSL_LIBC))}
        self.assertTrue(musl_libc, "musl's C library is not installed in %s" % (MUSL_DIRS,))
        self.assertIn(os.path.realpath(LOADER), musl_libc)
        seen = {}
        todo = list(self.files.values())
        while todo:
            e = todo.pop()
            for name in e.needed:
                with self.subTest(os.path.basename(e.path) + " needs " + name):
                    path = e.resolve(name)
                    self.assertIsNotNone(path, "not found in %s" % (e.runpath + list(MUSL_DIRS)))
                    if path in musl_libc:
                        continue
                    inside = path.startswith(os.path.realpath(BUILD) + "/") or \
                        (DEPS and path.startswith(os.path.realpath(DEPS) + "/"))
                    self.assertTrue(inside, path)
                    if path not in seen and path not in self.files:
                        seen[path] = Elf(path)
                        todo.append(seen[path])


if __name__ == "__main__":
    h.main()

# test_adding_a_module: a new module is its folder and one line of modules/list; built, loaded, exported and packaged from there
#
# In a copy of the checkout the test adds a module of its own (written in C): modules/example/
# with its collector, CMakeLists.txt, family table, metrics.md and openwrt.mk, one line in
# modules/list, and docs/metrics.md made anew by scripts/metrics-doc. It then builds the copy,
# runs its agent with the module and its exporter once, and asks its OpenWrt package
# definition for the module's package. It costs a build of the agent, the exporter and the
# module: some 10 s on two cores; it runs in native, unsanitized trees only (a build test,
# the same everywhere).
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tlharness as th

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
# What a build of the checkout reads.
PARTS = ("CMakeLists.txt", "LICENSE", "cmake", "common", "host", "radio", "agent", "modules", "tools", "exporter",
         "packaging", "scripts", "docs")

MODULE = {
    "example-collector.c": r"""/* example-collector.c - module "core.example" of the test that adds it: {"answer": 42, "other": 7} */
#include "tarnlet-agent.h"
#include "tarnlet-json.h"

static int example_init(tl_module_record *record, struct ubus_context *bus, struct uci_context *uci)
{
	(void)record;
	(void)bus;
	(void)uci;
	return 0;
}

static int example_start_acquire(tl_module_record *record, struct ubus_context *bus, struct uci_context *uci)
{
	(void)bus;
	(void)uci;
	struct json_object *data = json_object_new_object();
	if (!data)
		return -1;
	tl_json_add_literal(json_object_new_int(42), data, "answer");
	tl_json_add_literal(json_object_new_int(7), data, "other");
	return tl_module_finish_acquire_data(record, data);
}

TL_MODULE("core.example", "tarnlet tests", 3, example_init, example_start_acquire, 30);
""",
    "CMakeLists.txt": """# example-collector: the module core.example of the test that adds it
add_library(example-collector MODULE example-collector.c)
tarnlet_module(example-collector)
target_link_libraries(example-collector PRIVATE tarnlet-agent-common tarnlet::json-c)
""",
    "example-families.h": """// example-families.h - the metric families of core.example: names, types, units, help texts, sources
#ifndef TL_EXAMPLE_FAMILIES_H
#define TL_EXAMPLE_FAMILIES_H

#include "metric-family.h"

namespace tl::families::example {

using namespace tl::metrics::words;

constexpr family example_node[] = {
	f("tarnlet_example_answer", gauge, number, "answer", "answers",
	  "The answer of the example module."),
};
constexpr family_group example_groups[] = {
	{{}, {}, example_node, false},
};

constexpr module_families FAMILIES{"core.example", example_groups};

} // namespace tl::families::example

#endif
""",
    "metrics.md": """## core.example

| family | type | labels | unit | source |
|---|---|---|---|---|
| `tarnlet_example_answer` | gauge | | answers | `answer` |
""",
    "openwrt.mk": """# openwrt.mk - the OpenWrt package of core.example: its menu entry (the feed's Makefile adds what it installs)
define Package/tarnlet-example-collector
  $(call Package/tarnlet/Default)
  TITLE:=tarnlet collector of the test that adds it (core.example)
  DEPENDS:=+tarnlet-agent
endef

define Package/tarnlet-example-collector/description
  Reports the answer.
endef
""",
}

# The few variables and macros of an OpenWrt tree that the package definition uses.
RULES_MK = "INCLUDE_DIR:=$(TOPDIR)/include\nINSTALL_DIR:=install -d -m0755\nINSTALL_DATA:=install -m0644\n"
PACKAGE_MK = "define BuildPackage\nPACKAGES+=$(1)\nendef\n"
PROBE_MK = """include Makefile
list:
\t@echo "packages: $(PACKAGES)"
\t@echo "menu: $(subst $(newline), | ,$(Package/tarnlet-example-collector))"
install:
\t$(call Package/tarnlet-example-collector/install,$(ROOT))
define newline


endef
"""


def files_of(top):
    out = set()
    for part in PARTS:
        path = os.path.join(top, part)
        if os.path.isfile(path):
            out.add(part)
            continue
        for dirpath, dirnames, names in os.walk(path):
            dirnames[:] = [d for d in dirnames if d != "__pycache__"]
            out.update(os.path.relpath(os.path.join(dirpath, n), top) for n in names)
    return out


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=600, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (" ".join(argv), r.stdout[-4000:], r.stderr[-4000:]))
    return r


class AddingAModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if th.emulator() or th.sanitized():
            raise unittest.SkipTest("a build test: it runs in the native, unsanitized tree only")
        reason = th.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if shutil.which("cmake") is None or shutil.which("make") is None:
            raise unittest.SkipTest("cmake or make is missing")
        cls.base = tempfile.mkdtemp(prefix="tl-add-module-", dir=th.temp_root())
        try:
            cls.prepare()
        except BaseException:
            shutil.rmtree(cls.base, ignore_errors=True)
            raise

    @classmethod
    def prepare(cls):
        cls.src = os.path.join(cls.base, "src")
        cls.build = os.path.join(cls.base, "build")
        os.makedirs(cls.src)
        for part in PARTS:
            path = os.path.join(SOURCE, part)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(cls.src, part),
                                ignore=shutil.ignore_patterns("__pycache__"))
            else:
                shutil.copy(path, cls.src)
        # Adding the module: its folder, its line, the document made anew.
        folder = os.path.join(cls.src, "modules", "example")
        os.makedirs(folder)
        for name, text in MODULE.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        with open(os.path.join(cls.src, "modules", "list"), "a") as f:
            f.write("example\n")
        run([sys.executable, os.path.join(cls.src, "scripts", "metrics-doc")])

        run(["cmake", "-S", cls.src, "-B", cls.build, "-DTARNLET_TESTS=OFF", "-DTARNLET_WERROR=ON"])
        run(["cmake", "--build", cls.build, "-j2", "--target", "tarnlet-agent", "tarnlet-exporter", "host-busd",
             "example-collector"])
        cls.module = os.path.join(cls.build, "modules", "example", "example-collector.so")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def test_the_module_is_its_folder_and_one_line_of_the_list(self):
        before, after = files_of(SOURCE), files_of(self.src)
        added = sorted(after - before)
        changed = sorted(p for p in before & after
                         if not filecmp.cmp(os.path.join(SOURCE, p), os.path.join(self.src, p), shallow=False))
        self.assertEqual(sorted(before - after), [])
        self.assertEqual(added, sorted("modules/example/" + n for n in MODULE))
        # docs/metrics.md is written by scripts/metrics-doc, not by hand.
        self.assertEqual(changed, ["docs/metrics.md", "modules/list"])
        with open(os.path.join(SOURCE, "modules", "list")) as f:
            old = f.read()
        with open(os.path.join(self.src, "modules", "list")) as f:
            self.assertEqual(f.read(), old + "example\n")
        with open(os.path.join(self.src, "docs", "metrics.md")) as f:
            self.assertIn(MODULE["metrics.md"], f.read())

    def test_the_agent_loads_it_and_the_exporter_serves_its_families(self):
        sb = th.Sandbox()
        self.addCleanup(sb.cleanup)
        sb.install_module(self.module)
        busd = os.path.join(self.build, "host", "bus", "host-busd")
        sb.procs.append(subprocess.Popen([busd, "-s", sb.bus_socket], stdin=subprocess.DEVNULL))
        self.assertTrue(th.wait_for(lambda: th.accepts(sb.bus_socket), 10))
        agent = sb.spawn([os.path.join(self.build, "agent", "tarnlet-agent"), "-f", "-s", sb.bus_socket],
                         stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        exporter = os.path.join(self.build, "exporter", "tarnlet-exporter")

        def exposition():
            r = subprocess.run(sb.wrap([exporter, "-s", sb.bus_socket, "-1"]), capture_output=True, text=True,
                               timeout=60, stdin=subprocess.DEVNULL)
            return r.stdout if "tarnlet_example_answer 42" in r.stdout else None
        text = th.wait_for(exposition, 20, 0.1)
        th.signal_and_wait(agent)
        log = agent.stderr.read()
        agent.stderr.close()
        self.assertIn("Loaded module 'core.example' (/usr/lib/tarnlet-agent/example-collector.so).", log)
        self.assertTrue(text, "no tarnlet_example_answer; agent log:\n" + log)
        lines = text.splitlines()
        at = lines.index("tarnlet_example_answer 42")
        self.assertEqual(lines[at - 2:at], ["# HELP tarnlet_example_answer The answer of the example module.",
                                            "# TYPE tarnlet_example_answer gauge"])
        self.assertIn('tarnlet_module_version{module="core.example"} 3', lines)
        # A number that no family names still comes out, by the generic rule; the named one does not.
        self.assertIn('tarnlet_module_value{module="core.example",path="/other"} 7', lines)
        self.assertNotIn('tarnlet_module_value{module="core.example",path="/answer"} 42', lines)

    def test_the_openwrt_feed_packages_it(self):
        top = os.path.join(self.base, "openwrt")
        os.makedirs(os.path.join(top, "include"), exist_ok=True)
        for name, text in (("rules.mk", RULES_MK), ("include/package.mk", PACKAGE_MK), ("include/cmake.mk", ""),
                           ("probe.mk", PROBE_MK)):
            with open(os.path.join(top, name), "w") as f:
                f.write(text)
        # Where the build installs the module (cmake --install puts it there).
        stage = os.path.join(top, "stage")
        os.makedirs(os.path.join(stage, "usr", "lib", "tarnlet-agent"), exist_ok=True)
        shutil.copy(self.module, os.path.join(stage, "usr", "lib", "tarnlet-agent"))
        package = os.path.join(self.src, "packaging", "openwrt", "tarnlet")
        common = ["make", "--no-print-directory", "-C", package, "-f", os.path.join(top, "probe.mk"),
                  "TOPDIR=" + top, "PKG_INSTALL_DIR=" + stage, "ROOT=" + os.path.join(top, "root")]
        listed = run(common + ["list"]).stdout
        packages = listed.split("packages: ", 1)[1].split("\n", 1)[0].split()
        with open(os.path.join(self.src, "modules", "list")) as f:
            listed_modules = [line.split("#", 1)[0].strip() for line in f]
        self.assertEqual([p for p in packages if p.endswith("-collector")],
                         ["tarnlet-%s-collector" % m for m in listed_modules if m])
        self.assertEqual(listed_modules[-1], "example")
        menu = listed.split("menu: ", 1)[1].split("\n", 1)[0].split(" | ")
        self.assertIn("TITLE:=tarnlet collector of the test that adds it (core.example)", [m.strip() for m in menu])
        self.assertIn("SUBMENU:=Mesh monitoring", [m.strip() for m in menu])
        run(common + ["install"])
        self.assertTrue(os.path.exists(os.path.join(top, "root", "usr", "lib", "tarnlet-agent",
                                                    "example-collector.so")))


if __name__ == "__main__":
    th.main()

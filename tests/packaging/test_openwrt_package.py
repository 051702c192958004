# The OpenWrt package definition run by make against the build's own install: what each package ships, its scripts, its source checks
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import tlharness as th

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
BUILD = os.environ.get("TL_BUILD_DIR", "")
PACKAGE_DIR = os.path.join(SOURCE, "packaging", "openwrt", "tarnlet")

# The few variables and macros of an OpenWrt tree that the definition uses, with the tree's
# meanings: install helpers, and BuildPackage recording each package it is called for.
RULES_MK = """INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
"""
PACKAGE_MK = """PKG_BUILD_DIR?=$(TOPDIR)/build/$(PKG_NAME)
define BuildPackage
PACKAGES+=$(1)
endef
"""
# Run from the package directory: one target per package that installs it into ROOT/<package>,
# writes its maintainer scripts and prints its menu entry.
PROBE_MK = """include Makefile
list:
	@echo "packages: $(PACKAGES)"
	@echo "maintainer: $(PKG_MAINTAINER)"
	@echo "license: $(PKG_LICENSE) $(PKG_LICENSE_FILES)"
install-%:
	mkdir -p $(ROOT)/$*
	$(call Package/$*/install,$(ROOT)/$*)
	@printf '%s\\n' '$(subst ','\\'',$(subst $(newline),\\n,$(Package/$*)))' >$(ROOT)/$*.menu
	@printf '%b' '$(subst ','\\'',$(subst $(newline),\\n,$(Package/$*/postinst)))' >$(ROOT)/$*.postinst
	@printf '%b' '$(subst ','\\'',$(subst $(newline),\\n,$(Package/$*/postrm)))' >$(ROOT)/$*.postrm
	@printf '%b' '$(subst ','\\'',$(subst $(newline),\\n,$(Package/$*/conffiles)))' >$(ROOT)/$*.conffiles
prepare:
	$(Build/Prepare)
define newline


endef
"""

# The file that tells whether a package's program was built in this tree at all.
MAIN_FILE = {
    "tarnlet-agent": "usr/sbin/tarnlet-agent",
    "tarnlet-radio-report": "usr/bin/radio-report",
    "tarnlet-exporter": "usr/sbin/tarnlet-exporter",
}
MODULES = {
    "tarnlet-olsr-collector": "olsr-collector.so",
    "tarnlet-babel-collector": "babel-collector.so",
    "tarnlet-system-collector": "system-collector.so",
    "tarnlet-netdev-collector": "netdev-collector.so",
    "tarnlet-radio-collector": "radio-collector.so",
    "tarnlet-wireguard-collector": "wireguard-collector.so",
    "tarnlet-kernel-collector": "kernel-collector.so",
    "tarnlet-thermal-collector": "thermal-collector.so",
}


def run_make(top, root, target, source=None):
    args = ["make", "--no-print-directory", "-C", PACKAGE_DIR, "-f", os.path.join(top, "probe.mk"), target,
            "TOPDIR=" + top, "ROOT=" + root, "PKG_INSTALL_DIR=" + os.path.join(top, "stage"),
            "PKG_BUILD_DIR=" + os.path.join(top, "build")]
    if source:
        args.append("TARNLET_SOURCE=" + source)
    return subprocess.run(args, capture_output=True, text=True)


class OpenWrtPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("make"):
            raise unittest.SkipTest("make is not installed")
        cls.top = tempfile.mkdtemp(prefix="tl-openwrt-")
        try:
            os.makedirs(os.path.join(cls.top, "include"))
            for name, text in (("rules.mk", RULES_MK), ("include/package.mk", PACKAGE_MK),
                               ("include/cmake.mk", ""), ("probe.mk", PROBE_MK)):
                with open(os.path.join(cls.top, name), "w") as f:
                    f.write(text)
            # What the build installs, in the router's layout.
            stage = os.path.join(cls.top, "stage")
            env = dict(os.environ, DESTDIR=stage)
            r = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=env,
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
            cls.stage = stage
            cls.root = os.path.join(cls.top, "root")
            cls.result = run_make(cls.top, cls.root, "list")
            cls.built, cls.runs = [], {}
            for pkg in cls.packages():
                main = MAIN_FILE.get(pkg) or "usr/lib/tarnlet-agent/" + MODULES.get(pkg, "?")
                if os.path.exists(os.path.join(stage, main)):
                    cls.built.append(pkg)
                    cls.runs[pkg] = run_make(cls.top, cls.root, "install-" + pkg)
            cls.runs["prepare"] = run_make(cls.top, cls.root, "prepare")
        except BaseException:
            shutil.rmtree(cls.top, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def shipped(self):
        out = {}
        for pkg in self.built:
            base = os.path.join(self.root, pkg)
            for dirpath, _, files in os.walk(base):
                for f in files:
                    out.setdefault(os.path.relpath(os.path.join(dirpath, f), base), []).append(pkg)
        return out

    @classmethod
    def packages(cls):
        for line in cls.result.stdout.splitlines():
            if line.startswith("packages: "):
                return line.split()[1:]
        return []

    def read(self, name):
        with open(os.path.join(self.root, name)) as f:
            return f.read()

    def test_every_recipe_runs_and_the_metadata_is_complete(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        self.assertIn("tarnlet-agent", self.built)
        for name, r in self.runs.items():
            self.assertEqual(r.returncode, 0, "%s:\n%s%s" % (name, r.stdout, r.stderr))
        self.assertIn("maintainer: ", self.result.stdout)
        self.assertNotIn("maintainer: \n", self.result.stdout)
        self.assertIn("license: ISC LICENSE", self.result.stdout)
        self.assertTrue(os.path.exists(os.path.join(SOURCE, "LICENSE")))
        for pkg in self.built:
            menu = self.read(pkg + ".menu")
            for field in ("TITLE:=", "CATEGORY:=Network", "SUBMENU:=Mesh monitoring", "URL:="):
                self.assertIn(field, menu, pkg)

    def test_every_installed_file_is_shipped_by_exactly_one_package(self):
        shipped = self.shipped()
        installed = []
        for dirpath, _, files in os.walk(self.stage):
            for f in files:
                rel = os.path.relpath(os.path.join(dirpath, f), self.stage)
                if rel.startswith("usr/include/") or rel.endswith(".pc"):
                    continue   # development files stay in the build's staging area
                installed.append(rel)
        self.assertTrue(installed)
        for rel in installed:
            if rel.startswith("usr/lib/libtarnlet-agent-common.so"):
                continue   # copied as a group with its links
            self.assertEqual(len(shipped.get(rel, [])), 1, "%s shipped by %s" % (rel, shipped.get(rel)))
        for rel, pkgs in shipped.items():
            self.assertEqual(len(pkgs), 1, "%s shipped by %s" % (rel, pkgs))

    def test_each_module_package_ships_its_module_and_restarts_the_agent(self):
        shipped = self.shipped()
        for pkg, so in MODULES.items():
            if not os.path.exists(os.path.join(self.stage, "usr/lib/tarnlet-agent", so)):
                continue   # not built in this tree
            self.assertEqual(shipped.get("usr/lib/tarnlet-agent/" + so), [pkg])
            for script in ("postinst", "postrm"):
                text = self.read("%s.%s" % (pkg, script))
                self.assertTrue(text.startswith("#!/bin/sh\n"), text)
                self.assertIn("/etc/init.d/tarnlet-agent restart", text)
                self.assertIn('[ -n "${IPKG_INSTROOT}" ]', text)   # not while building an image
                self.assertEqual(subprocess.run(["sh", "-n", "-c", text]).returncode, 0)

    def test_daemons_have_procd_init_scripts_with_respawn(self):
        shipped = self.shipped()
        daemons = [rel for rel in shipped if rel.startswith("usr/sbin/")]
        self.assertIn("usr/sbin/tarnlet-agent", daemons)
        for rel in daemons:
            name = os.path.basename(rel)
            init = "etc/init.d/" + name
            self.assertEqual(shipped.get(init), shipped[rel], "%s has no init script in its package" % name)
            pkg = shipped[rel][0]
            with open(os.path.join(self.root, pkg, init)) as f:
                text = f.read()
            self.assertTrue(text.startswith("#!/bin/sh /etc/rc.common\n"))
            self.assertIn("USE_PROCD=1", text)
            self.assertIn("procd_set_param respawn", text)
            self.assertIn("/usr/sbin/" + name, text)
            self.assertTrue(os.access(os.path.join(self.root, pkg, init), os.X_OK))
            self.assertEqual(subprocess.run(["sh", "-n", os.path.join(self.root, pkg, init)]).returncode, 0)
        self.assertIn("/etc/config/tarnlet", self.read("tarnlet-agent.conffiles"))

    def test_each_acl_file_names_the_user_its_package_creates_and_is_read_again_on_install(self):
        shipped = self.shipped()
        acls = sorted(rel for rel in shipped if rel.startswith("usr/share/acl.d/"))
        self.assertIn("usr/share/acl.d/tarnlet-agent.json", acls)
        self.assertIn("usr/share/acl.d/tarnlet-exporter.json", acls)
        for rel in acls:
            with self.subTest(rel):
                self.assertTrue(rel.endswith(".json"))
                pkg = shipped[rel][0]
                with open(os.path.join(self.root, pkg, rel)) as f:
                    policy = json.load(f)
                users = [u.split("=")[0] for u in re.findall(r"USERID:=(\S+)", self.read(pkg + ".menu"))]
                self.assertEqual(users, [policy["user"]])
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, pkg, rel)).st_mode), 0o644)
                for script in ("postinst", "postrm"):
                    text = self.read("%s.%s" % (pkg, script))
                    self.assertIn("killall -HUP ubusd", text)
                    self.assertIn('[ -n "${IPKG_INSTROOT}" ]', text)   # not while building an image
                    self.assertEqual(subprocess.run(["sh", "-n", "-c", text]).returncode, 0)

    def test_only_the_wireguard_collector_gives_the_agent_a_capability(self):
        shipped = self.shipped()
        caps = {rel: pkgs for rel, pkgs in shipped.items() if rel.startswith("etc/capabilities/")}
        if "tarnlet-wireguard-collector" not in self.built:
            self.skipTest("the WireGuard collector is not built here")
        self.assertEqual(caps, {"etc/capabilities/tarnlet-agent.json": ["tarnlet-wireguard-collector"]})
        with open(os.path.join(self.root, "tarnlet-wireguard-collector", "etc/capabilities/tarnlet-agent.json")) as f:
            sets = json.load(f)
        # The one capability in every set procd applies, so that it survives the change of user
        # and no other can ever be gained.
        self.assertEqual(sets, {key: ["CAP_NET_ADMIN"] for key in
                                ("bounding", "effective", "ambient", "permitted", "inheritable")})
        # The agent's init script hands procd that file, where it is.
        init = self.read("tarnlet-agent/etc/init.d/tarnlet-agent")
        self.assertIn("CAPABILITIES=/etc/capabilities/tarnlet-agent.json\n", init)
        self.assertIn('[ -f "$CAPABILITIES" ] && procd_set_param capabilities "$CAPABILITIES"\n', init)

    def test_prepare_copies_the_checkout_around_the_package(self):
        self.assertTrue(os.path.exists(os.path.join(self.top, "build", "CMakeLists.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.top, "build", "common", "tarnlet-agent.h")))
        self.assertTrue(os.path.exists(os.path.join(self.top, "build", ".pkgconfig", "libnl-genl-3.0.pc")))

    def test_prepare_without_a_checkout_says_how_to_name_one(self):
        empty = tempfile.mkdtemp(prefix="tl-openwrt-nosrc-")
        try:
            root = os.path.join(empty, "root")
            r = run_make(self.top, root, "prepare", source=empty)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("no checkout of tarnlet at '%s'" % empty, r.stderr)
            self.assertIn("TARNLET_SOURCE=/path/to/tarnlet", r.stderr)
        finally:
            shutil.rmtree(empty, ignore_errors=True)


if __name__ == "__main__":
    th.main()

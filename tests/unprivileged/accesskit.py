# accesskit: the OpenWrt package's users, ACL files and init script, read from the package itself, for tests of who may do what
import os
import re
import subprocess
import sys
import unittest

import tlharness as h
import tlusers

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "packaging"))
import initscript  # noqa: E402

PACKAGE_DIR = os.path.join(SOURCE, "packaging", "openwrt", "tarnlet")
AGENT_USER = "tarnlet-agent"
EXPORTER_USER = "tarnlet"
BUS_SOCKET = "/var/run/ubus/ubus.sock"     # the default socket, as procd starts the agent


def makefile():
    with open(os.path.join(PACKAGE_DIR, "Makefile")) as f:
        return f.read()


def package_accounts():
    """(users, groups) that the package definition asks for (USERID:=user=uid:group=gid)."""
    users, groups = [], []
    for spec in re.findall(r"^\s*USERID:=(\S+)", makefile(), re.M):
        user, group = spec.split(":")
        name, uid = user.split("=")
        gname, gid = group.split("=")
        users.append((name, int(uid), int(gid)))
        groups.append((gname, int(gid), []))
    return users, groups


def packaged_acls():
    """{installed name: text} of every ACL file the package installs in /usr/share/acl.d."""
    acls = {}
    for src, dst in re.findall(r"\$\(INSTALL_DATA\) \./files/(\S+) \$\(1\)/usr/share/acl\.d/(\S+)", makefile()):
        with open(os.path.join(PACKAGE_DIR, "files", src)) as f:
            acls[dst] = f.read()
    return acls


def install_acls(directory):
    """Writes every ACL file the package installs into directory, under its installed name, as
    root's and read-only for others (INSTALL_DATA); returns the installed names."""
    acls = packaged_acls()
    for name, text in acls.items():
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        os.chown(path, 0, 0)
    return sorted(acls)


class Node:
    """One router in a network namespace of its own: a sandbox over the agent's fixed paths, users
    and groups of the package, the bus daemon with the package's ACL files at the default socket."""

    def __init__(self, name):
        self.ns = h.NetNS(name)
        self.sb = h.Sandbox(netns=self.ns.name)
        self.busd = None
        self.busd_err = None
        try:
            users, groups = package_accounts()
            self.accounts = tlusers.Accounts(self.sb.base, users, groups)
            self.acl_dir = self.sb.path("acl.d")
            os.mkdir(self.acl_dir)
            install_acls(self.acl_dir)
            self.start_bus()
        except BaseException:
            self.cleanup()
            raise

    def start_bus(self):
        busd = h.env_path("TL_HOST_BUSD")
        if busd is None:
            raise unittest.SkipTest("host-busd not built")
        # /var/run is a link to /run, which the sandbox covers.
        self.sb.bus_socket = self.sb.outside("/run" + BUS_SOCKET[len("/var/run"):])
        self.busd_err = open(self.sb.path("busd.err"), "w")
        self.busd = self.sb.spawn(self.accounts.binds(h.emulated([busd, "-s", BUS_SOCKET, "-A", self.acl_dir])),
                                  stderr=self.busd_err)
        if not h.wait_for(lambda: h.accepts(self.sb.bus_socket), 10):
            raise AssertionError("bus daemon did not come up")
        # A router's bus socket is open to every local user, the ACL decides; this stand-in makes
        # its own 0660, so that a test bus on a shared machine stays its owner's.
        os.chmod(self.sb.bus_socket, 0o666)

    def reread_acls(self, settled):
        """SIGHUP to the bus daemon; waits until settled() tells that it has read the files again."""
        pid = h.innermost_pid(self.busd.pid)
        os.kill(pid, 1)
        return h.wait_for(settled, 20, 0.05)

    def run_as(self, user, argv, **kw):
        """A command run as a user of the package (or root) in the namespace, to completion."""
        argv = h.emulated(argv)
        if user != "root":
            argv = self.accounts.as_user(user, argv)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 60)
        return subprocess.run(self.sb.wrap(self.accounts.binds(argv)), stdin=subprocess.DEVNULL, **kw)

    def run_init_script(self, name):
        """Runs files/<name>.init's start_service as procd does (as root, in the namespace, with
        the host stand-in of the uci client); returns what its one instance asked of procd:
        {param: [values]}."""
        uci = h.env_path("TL_HOST_UCI")
        if uci is None:
            raise unittest.SkipTest("host-uci not built")
        bindir = self.sb.path("bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "uci"), "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(h.emulated([uci])))
        os.chmod(os.path.join(bindir, "uci"), 0o755)
        found = initscript.instances(os.path.join(PACKAGE_DIR, "files", name + ".init"),
                                     wrap=lambda argv: self.sb.wrap(self.accounts.binds(argv)),
                                     env={"PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")},
                                     workdir=self.sb.base)
        if len(found) != 1:
            raise AssertionError("%s.init opened %d instances" % (name, len(found)))
        return found[0]

    def cleanup(self):
        self.sb.cleanup()
        self.ns.cleanup()
        if self.busd_err:
            self.busd_err.close()


def steady(value, moving):
    """The data with every figure named in moving (one that moves between two readings, whoever
    reads it) replaced by the name of its type."""
    if isinstance(value, dict):
        return {key: type(v).__name__ if key in moving else steady(v, moving) for key, v in value.items()}
    if isinstance(value, list):
        return [steady(v, moving) for v in value]
    return value

#!/usr/bin/env python3
# test_exporter_service.py - the exporter as its init script starts it: root reads the 0600 configuration, the daemon then runs as user tarnlet
import os
import re
import subprocess
import threading
import unittest
import warnings

import tlharness as th
import tlusers
import initscript

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
FILES = os.path.join(SOURCE, "packaging", "openwrt", "tarnlet", "files")
INIT = os.path.join(FILES, "tarnlet-exporter.init")
PROG = "/usr/sbin/tarnlet-exporter"
UID = GID = 370        # the package's USERID
PORT = 9291            # not the default 9190
class Logged:
    """A process's standard error, line by line."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait(self, timeout=20):
        """The exit status, or None for a process still running after the time (then ended)."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            rc = None
        self.thread.join(10)
        return rc


class ExporterService(unittest.TestCase):
    def setUp(self):
        for var in ("TL_TARNLET_EXPORTER", "TL_TARNLET_AGENT", "TL_HOST_BUSD"):
            if th.env_path(var) is None:
                self.skipTest("%s not built" % var)
        if th.root_reason():
            self.skipTest(th.root_reason())
        self.ns = th.NetNS("tl-svc-%d" % os.getpid())
        self.addCleanup(self.ns.cleanup)
        self.sb = th.Sandbox(netns=self.ns.name)
        self.addCleanup(self.sb.cleanup)
        # The package's user, seen inside the test's mount namespaces only.
        self.accounts = tlusers.Accounts(self.sb.base, [("tarnlet", UID, GID)], [("tarnlet", GID, [])])
        # The package's ACL file, as it installs it.
        acl = self.sb.path("acl.d")
        os.mkdir(acl)
        with open(os.path.join(FILES, "tarnlet-exporter.acl.json")) as f, \
                open(os.path.join(acl, "tarnlet-exporter.json"), "w") as g:
            g.write(f.read())
        os.chmod(os.path.join(acl, "tarnlet-exporter.json"), 0o644)
        # The bus at its default place inside the namespaces, open to every user as on a router.
        os.makedirs(self.sb.path("run", "ubus"))
        self.socket = self.sb.path("run", "ubus", "ubus.sock")
        self.spawn([th.env_path("TL_HOST_BUSD"), "-s", "/var/run/ubus/ubus.sock", "-A", acl])
        if not th.wait_for(lambda: os.path.exists(self.socket) and th.accepts(self.socket), 10):
            self.fail("the bus does not accept connections")
        os.chmod(self.socket, 0o666)
        self.agent = th.Agent(self.sb, use_bus_socket=False)
        self.addCleanup(self.agent.stop)

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        p = self.sb.spawn(self.accounts.binds(th.emulated(argv)), **kw)
        if p.stderr:
            self.addCleanup(p.stderr.close)
        return p

    def configure(self, text):
        self.sb.write_uci("tarnlet", text)
        os.chmod(self.sb.path("uci", "tarnlet"), 0o600)

    def service_argv(self):
        """The command as procd runs it from what the init script hands it (with the built
        program in its place): as root, or as the instance's user and group when it names them."""
        found = initscript.instances(INIT)
        self.assertEqual(len(found), 1)
        instance = found[0]
        argv = instance["command"]
        self.assertEqual(argv[0], PROG)
        self.assertEqual(instance.get("file"), ["/etc/config/tarnlet"])
        argv = th.emulated([th.env_path("TL_TARNLET_EXPORTER")] + argv[1:] + ["-f"])
        if "user" in instance:
            argv = self.accounts.as_user(instance["user"][0], argv)
        return argv

    def curl(self, port, *args):
        return subprocess.run(["ip", "netns", "exec", self.ns.name, "curl", "-sS", "--max-time", "20", *args,
                               "http://127.0.0.1:%d/metrics" % port], capture_output=True, text=True, timeout=60)

    def test_reads_the_0600_file_as_root_and_serves_as_tarnlet_on_the_configured_port(self):
        # The password hash of the basic authentication reaches the daemon through the file alone.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        secret = crypt.crypt("router pass", crypt.mksalt(crypt.METHOD_SHA512))
        self.configure("config exporter\n\toption listen_port '%d'\n\toption auth_user 'prometheus'\n"
                       "\toption auth_hash '%s'\n" % (PORT, secret))
        proc = self.spawn(self.service_argv(), stderr=subprocess.PIPE)
        log = Logged(proc)
        creds = ("-u", "prometheus:router pass")
        self.assertTrue(th.wait_for(lambda: self.curl(PORT, *creds).returncode == 0, 30), "\n".join(log.lines))
        r = self.curl(PORT, *creds)
        self.assertIn("tarnlet_agent_up 1\n", r.stdout)
        self.assertEqual(self.curl(PORT, "-w", "%{http_code}", "-o", "/dev/null").stdout, "401")
        pid = th.innermost_pid(proc.pid)
        for what in ("cmdline", "environ"):
            with open("/proc/%d/%s" % (pid, what), "rb") as f:
                self.assertNotIn(secret.split("$")[-1].encode(), f.read(), what)
        self.assertEqual(os.stat(self.sb.path("uci", "tarnlet")).st_mode & 0o777, 0o600)
        self.assertEqual(self.curl(9190).returncode, 7)      # nothing on the default port
        with open("/proc/%d/status" % th.innermost_pid(proc.pid)) as f:
            status = f.read()
        self.assertEqual(re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split(), [str(UID)] * 4)
        self.assertEqual(re.search(r"^Gid:\s+(.*)$", status, re.M).group(1).split(), [str(GID)] * 4)
        self.assertEqual(re.search(r"^Groups:\s*(.*)$", status, re.M).group(1).split(), [str(GID)])
        self.assertIn("tl-exporter: Serving metrics on 127.0.0.1 port %d." % PORT, log.lines)
        self.assertEqual(th.signal_and_wait(proc), 0, "\n".join(log.lines))

    def test_a_file_that_cannot_be_parsed_or_read_is_reported_once_and_nothing_served(self):
        cases = [
            # configuration, how it is run, the reason in the message
            ("config exporter\n\toption listen_port '%d';\n" % PORT, "service", r"Parse error \(invalid command\) at line 2"),
            ("config exporter\n\toption listen_port '%d'\n" % PORT, "unprivileged", r"I/O error"),
        ]
        for text, how, reason in cases:
            with self.subTest(how):
                self.configure(text)
                argv = self.service_argv()
                if how == "unprivileged":
                    # Started as the user itself: the 0600 file is not readable to it.
                    argv = self.accounts.as_user("tarnlet", th.emulated([th.env_path("TL_TARNLET_EXPORTER"), "-f"]))
                proc = self.spawn(argv, stderr=subprocess.PIPE)
                log = Logged(proc)
                self.assertEqual(log.wait(), 255, "still running, on the defaults: %s" % log.lines)
                self.assertEqual(len(log.lines), 1, log.lines)
                self.assertRegex(log.lines[0], r"^tl-exporter: Unable to load '/etc/config/tarnlet' \(%s.*\)!$" % reason)
                self.assertNotEqual(self.curl(PORT).returncode, 0)
                self.assertNotEqual(self.curl(9190).returncode, 0)

    def test_an_unknown_user_is_refused(self):
        self.configure("config exporter\n\toption listen_port '%d'\n" % PORT)
        argv = [a if a != "tarnlet" else "nobody-here" for a in self.service_argv()]
        proc = self.spawn(argv, stderr=subprocess.PIPE)
        log = Logged(proc)
        self.assertEqual(log.wait(), 255)
        self.assertEqual(log.lines, ["tl-exporter: Unable to run as user 'nobody-here' (no such user)!"])


if __name__ == "__main__":
    th.main()

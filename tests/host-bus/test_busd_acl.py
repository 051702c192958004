# test_busd_acl: host-busd's ACL for clients of other users: publishing, calls, filtered lookups, which files count, SIGHUP
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bussession  # noqa: E402
import tlharness  # noqa: E402
import tlusers  # noqa: E402

INVALID_ARGUMENT, PERMISSION_DENIED = 2, 6
USERS = [("alice", 64101, 64101), ("bob", 64102, 64102), ("carol", 64103, 64103)]
GROUPS = [("alice", 64101, []), ("bob", 64102, []), ("carol", 64103, []), ("monitors", 64110, ["bob"])]
NAMELESS_UID = 64199

ALICE = {
    "user": "alice",
    "access": {"test.echo": {"methods": ["echo", "count"]}, "wild.*": {"methods": ["*"]}},
    "publish": ["alice.obj", "alice.tree.*"],
}
MONITORS = {"group": "monitors", "access": {"other.echo": {"methods": ["shapes"]}}}
# Both at once: only a client that is carol and in monitors.
CAROL_AND_MONITORS = {"user": "carol", "group": "monitors", "access": {"other.echo": {"methods": ["echo"]}}}


class BusAcl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = tlharness.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.busd, cls.client, cls.publisher = bussession.programs()
        cls.probe = tlharness.env_path("TL_BUS_ACL_PROBE")
        if cls.probe is None:
            raise unittest.SkipTest("bus-acl-probe not built")
        cls.dir = tempfile.mkdtemp(prefix="tl-acl-", dir=tlharness.temp_root())
        cls.procs = []
        try:
            os.chmod(cls.dir, 0o755)
            cls.accounts = tlusers.Accounts(cls.dir, USERS, GROUPS)
            cls.acl = os.path.join(cls.dir, "acl.d")
            os.mkdir(cls.acl)
            cls.write("alice.json", ALICE)
            cls.write("monitors.json", MONITORS)
            cls.write("carol-monitors.json", CAROL_AND_MONITORS)
            cls.socket = os.path.join(cls.dir, "ubus.sock")
            cls.daemon = subprocess.Popen(cls.accounts.wrap(tlharness.emulated(
                [cls.busd, "-s", cls.socket, "-A", cls.acl])), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
            cls.procs.append(cls.daemon)
            cls.daemon_err = []
            threading.Thread(target=cls._read_err, daemon=True).start()
            if not tlharness.wait_for(lambda: tlharness.accepts(cls.socket), 10):
                raise AssertionError("host-busd did not come up")
            # A router's bus socket is open to every local user (the ACL decides); this stand-in
            # makes its own 0660, so that a test bus stays its owner's.
            os.chmod(cls.socket, 0o666)
            cls.ids = {}
            for name in ("test.echo", "other.echo", "wild.one"):
                cls.ids[name] = cls.start_publisher(name)
            p = cls.root_probe("publish", "test.bare", "serve")
            if p.stdout.readline() != b"publish test.bare 0\n" or p.stdout.readline() != b"ready\n":
                raise AssertionError("the object without methods was not published")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.kill()
            p.wait(10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def _read_err(cls):
        for raw in cls.daemon.stderr:
            cls.daemon_err.append(raw.decode("utf-8", "replace").rstrip("\n"))

    @classmethod
    def write(cls, name, policy, mode=0o644):
        path = os.path.join(cls.acl, name)
        with open(path, "w") as f:
            f.write(policy if isinstance(policy, str) else json.dumps(policy))
        os.chmod(path, mode)
        return path

    @classmethod
    def start_publisher(cls, name):
        p = subprocess.Popen(tlharness.emulated([cls.publisher, "-s", cls.socket, "-o", name]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        cls.procs.append(p)
        line = p.stdout.readline().decode()
        if not line.startswith("ready "):
            raise AssertionError("publisher of %s did not start" % name)
        return line.split()[1]

    @classmethod
    def root_probe(cls, *steps):
        p = subprocess.Popen(tlharness.emulated([cls.probe, cls.socket] + list(steps)),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        cls.procs.append(p)
        return p

    def as_user(self, user, argv, groups=()):
        argv = tlharness.emulated(argv)
        if user != "root":
            argv = self.accounts.as_user(user, argv, groups)
        return subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def probe_run(self, user, *steps, groups=()):
        r = self.as_user(user, [self.probe, self.socket] + list(steps), groups)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.splitlines()

    def test_calls_need_a_grant_of_the_object_and_method(self):
        cases = [
            # (user, supplementary groups, object, method, status)
            ("alice", (), "test.echo", "echo", 0),
            ("alice", (), "test.echo", "count", 0),
            ("alice", (), "test.echo", "shapes", PERMISSION_DENIED),
            ("alice", (), "other.echo", "shapes", PERMISSION_DENIED),
            ("alice", (), "wild.one", "shapes", 0),          # a path prefix, every method
            ("bob", ("monitors",), "other.echo", "shapes", 0),  # through a supplementary group
            ("bob", ("monitors",), "other.echo", "echo", PERMISSION_DENIED),
            ("bob", (), "other.echo", "shapes", PERMISSION_DENIED),
            ("carol", (), "test.echo", "echo", PERMISSION_DENIED),
            ("carol", (), "other.echo", "echo", PERMISSION_DENIED),  # a file naming a user and a group
            ("carol", ("monitors",), "other.echo", "echo", 0),
            ("root", (), "test.echo", "shapes", 0),
        ]
        for user, groups, obj, method, status in cases:
            with self.subTest(user=user, groups=groups, obj=obj, method=method):
                out = self.probe_run(user, "call", self.ids[obj], method, groups=groups)
                self.assertEqual(out, ["call %s %s %d" % (self.ids[obj], method, status)])

    def test_publishing_needs_a_grant_of_the_path(self):
        cases = [
            ("alice", "alice.obj", 0),
            ("alice", "alice.tree.deep.er", 0),
            ("alice", "alice.other", INVALID_ARGUMENT),
            ("alice", "alice.tre", INVALID_ARGUMENT),
            ("carol", "alice.obj", INVALID_ARGUMENT),
            ("root", "anything.at.all", 0),
            ("alice", "test.echo", INVALID_ARGUMENT),   # taken: the same answer
        ]
        for user, path, status in cases:
            with self.subTest(user=user, path=path):
                self.assertEqual(self.probe_run(user, "publish", path + ":m"), ["publish %s %d" % (path, status)])

    def test_lookups_show_only_what_the_client_may_call(self):
        everything = ["echo", "shapes", "multi", "fail", "die", "hang", "count", "empty", "nodata", "badarg",
                      "args", "huge"]
        cases = [
            # (user, groups, listing)
            ("alice", (), {"test.bare": [], "test.echo": ["echo", "count"], "wild.one": everything}),
            ("bob", ("monitors",), {"other.echo": ["shapes"], "test.bare": []}),
            ("carol", (), {"test.bare": []}),
            ("root", (), {"other.echo": everything, "test.bare": [], "test.echo": everything,
                          "wild.one": everything}),
        ]
        for user, groups, expected in cases:
            with self.subTest(user=user):
                argv = [self.client, "-s", self.socket, "list", "-v"]
                r = self.as_user(user, argv, groups)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = {}
                for line in r.stdout.splitlines():
                    if line.startswith("'"):
                        current = got.setdefault(line.split("'")[1], [])
                    else:
                        current.append(line.strip().split('"')[1])
                self.assertEqual(got, expected)
        # A path that is there but shows nothing to the client is still found (status 0); one
        # that is not there is not.
        r = self.as_user("carol", [self.client, "-s", self.socket, "list", "test.echo"])
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        r = self.as_user("carol", [self.client, "-s", self.socket, "list", "no.such.object"])
        self.assertEqual(r.returncode, 4)
        # And a call of it through the command-line client, which looks the object up first.
        r = self.as_user("carol", [self.client, "-s", self.socket, "call", "test.echo", "echo"])
        self.assertEqual(r.returncode, 252, r.stderr)

    def test_a_user_without_a_name_is_refused_before_hello(self):
        r = subprocess.run(tlusers.as_uid(NAMELESS_UID, NAMELESS_UID, tlharness.emulated([self.client, "-s", self.socket, "list"])),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (255, "Failed to connect to ubus\n"))

    def reload_with(self, canary):
        """SIGHUP, then waits until carol may publish the canary path that the new files grant."""
        self.daemon.send_signal(signal.SIGHUP)
        ok = tlharness.wait_for(
            lambda: self.probe_run("carol", "publish", canary) == ["publish %s 0" % canary], 20, 0.05)
        self.assertTrue(ok, "the ACL files were not read again")

    def test_only_root_owned_files_that_others_cannot_write_count_and_sighup_rereads_them(self):
        grant = {"user": "carol", "publish": ["granted.path"]}
        cases = [
            # (title, file name, content, mode, owner uid, gid, counts, named on standard error)
            ("valid", "grant.json", grant, 0o644, 0, 0, True, False),
            ("read-only for its owner too", "grant.json", grant, 0o400, 0, 0, True, False),
            ("owned by another user", "grant.json", grant, 0o644, 64101, 0, False, True),
            ("group not root", "grant.json", grant, 0o644, 0, 64110, False, True),
            ("group may write", "grant.json", grant, 0o664, 0, 0, False, True),
            ("others may write", "grant.json", grant, 0o646, 0, 0, False, True),
            ("not a .json name", "grant.txt", grant, 0o644, 0, 0, False, False),
            ("hidden name", ".grant.json", grant, 0o644, 0, 0, False, False),
            ("an array", "grant.json", json.dumps([grant]), 0o644, 0, 0, False, True),
            ("not JSON", "grant.json", '{"user": "carol", "publish": ["granted.path"]', 0o644, 0, 0, False, True),
            ("names nobody", "grant.json", {"publish": ["granted.path"]}, 0o644, 0, 0, False, False),
        ]
        for n, (title, name, content, mode, uid, gid, counts, named) in enumerate(cases):
            with self.subTest(title):
                path = self.write(name, content, mode)
                os.chown(path, uid, gid)
                canary = self.write("canary.json", {"user": "carol", "publish": ["canary.%d" % n]})
                try:
                    before = len(self.daemon_err)
                    self.reload_with("canary.%d" % n)
                    out = self.probe_run("carol", "publish", "granted.path")
                    self.assertEqual(out, ["publish granted.path %d" % (0 if counts else INVALID_ARGUMENT)])
                    if named:
                        said = tlharness.wait_for(lambda: [l for l in self.daemon_err[before:] if path in l], 5)
                        self.assertTrue(said, self.daemon_err)
                finally:
                    os.unlink(path)
                    os.unlink(canary)
        # Removed files grant nothing once read again.
        self.write("canary.json", {"user": "carol", "publish": ["canary.last"]})
        try:
            self.reload_with("canary.last")
            self.assertEqual(self.probe_run("carol", "publish", "canary.%d" % (len(cases) - 1)),
                             ["publish canary.%d %d" % (len(cases) - 1, INVALID_ARGUMENT)])
        finally:
            os.unlink(os.path.join(self.acl, "canary.json"))


if __name__ == "__main__":
    tlharness.main()

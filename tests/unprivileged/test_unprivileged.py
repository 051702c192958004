# test_unprivileged: the packaged agent as its own user under the packaged ACL: every module's data as root sees it, its init script, the exporter's user
import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

import tlharness as h
import accesskit as k

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "babel"))
import babeltest  # noqa: E402

MODULES = {
    "core.routing.olsr": "TL_OLSR_COLLECTOR",
    "core.routing.babel": "TL_BABEL_COLLECTOR",
    "core.system": "TL_SYSTEM_COLLECTOR",
    "core.netdev": "TL_NETDEV_COLLECTOR",
    "core.radio": "TL_RADIO_COLLECTOR",
    "core.kernel": "TL_KERNEL_COLLECTOR",
    "core.thermal": "TL_THERMAL_COLLECTOR",
}
FEED_PATH = "/run/www/tarnlet-feed.json"     # in a directory of root's, as /www is on a router
CONFIG = """config agent
\toption output_json '%s'

config module
\toption name 'core.netdev'
\toption interval '20'
""" % FEED_PATH
INVALID_ARGUMENT, NOT_FOUND, PERMISSION_DENIED = 2, 4, 6
NOT_PERMITTED = "Not permitted to publish 'tarnlet.agent' on ubus (no ACL grants it)!"

# Figures that move between two readings whoever reads them; each is compared by type only.
MOVING = {"uptime_seconds", "load_1m", "load_5m", "load_15m", "memory", "processes", "used_bytes",
          "available_bytes", "rx_bytes", "rx_packets", "rx_errors", "rx_dropped", "tx_bytes", "tx_packets",
          "tx_errors", "tx_dropped",
          "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "context_switches", "interrupts",
          "forks", "processes_running", "processes_blocked", "entries", "temperature"}



def start_lines(lines):
    """The agent's log without its own start-up lines: what the modules said."""
    return [l for l in lines if not l.startswith(("tl-agent: Loading modules from", "tl-agent: Loaded module",
                                                  "tl-agent: Configured for direct output"))]


class Unprivileged(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = h.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        for module, var in MODULES.items():
            if h.env_path(var) is None:
                raise unittest.SkipTest("%s not built" % module)
        for var in ("TL_BOARD_PUBLISHER", "TL_BUS_ACL_PROBE", "TL_TARNLET_EXPORTER"):
            if h.env_path(var) is None:
                raise unittest.SkipTest("%s not set" % var)
        if not h.shutil.which("babeld"):
            raise unittest.SkipTest("babeld is not installed")
        cls.board_out = None
        cls.node = k.Node("tl-access-%d" % os.getpid())
        try:
            cls.set_up_node()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up_node(cls):
        node, ns, sb = cls.node, cls.node.ns, cls.node.sb
        for var in MODULES.values():
            sb.install_module(h.env_path(var))
        sb.write_uci("tarnlet", CONFIG)
        os.chmod(sb.path("uci", "tarnlet"), 0o600)      # INSTALL_CONF, as on a router
        os.makedirs(sb.outside("/run/www"))

        # A link to a neighbour, a real Babel daemon on it, the scripted OLSR service, and procd's
        # "system" object.
        babeltest.no_dad(ns)
        babeltest.veth(ns, "mesh0", "mesh0p")
        ns.run("ip", "addr", "add", "10.77.0.1/24", "dev", "mesh0")
        ns.run("ip", "route", "add", "10.77.9.0/24", "dev", "mesh0", "proto", "static")
        conf = sb.path("babeld.conf")
        with open(conf, "w") as f:
            f.write("local-port 33123\ninterface mesh0\nredistribute ip 10.77.9.0/24 eq 24 allow\n"
                    "redistribute local deny\n")
        log = open(sb.path("babeld.log"), "w")
        sb.procs.append(ns.popen(["babeld", "-c", conf, "-I", sb.path("babeld.pid"), "-S", sb.path("babeld.state")],
                                 stdout=log, stderr=log))
        log.close()
        settled = h.wait_for(lambda: (lambda d: d and any(l.startswith("add xroute") for l in d["dump"]))(
            babeltest.babel_dump(ns)), 30, 0.2)
        if not settled:
            raise AssertionError("babeld did not export its route")
        sb.procs.append(ns.popen([sys.executable, os.path.join(SOURCE, "tests", "olsr", "olsr_peer.py"),
                                  "--answer", h.fixture("olsrd-0.9-jsoninfo.json"), "--connections", "1000"],
                                 stdout=subprocess.DEVNULL))
        board = subprocess.Popen(h.emulated([h.env_path("TL_BOARD_PUBLISHER"), sb.bus_socket, "answer"]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        sb.procs.append(board)
        cls.board_out = board.stdout
        if board.stdout.readline() != b"ready\n":
            raise AssertionError("board publisher did not start")

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()
        if cls.board_out:
            cls.board_out.close()

    # -- helpers

    def agent(self, user):
        wrap = None
        if user != "root":
            wrap = lambda argv: self.node.accounts.binds(self.node.accounts.as_user(user, argv))  # noqa: E731
        agent = h.Agent(self.node.sb, use_bus_socket=False, wrap=wrap)
        self.addCleanup(lambda: agent.proc.poll() is None and agent.stop())
        return agent

    def whole_document(self, agent):
        """get_data once every module has finished an acquisition."""
        def finished():
            rc, reply, _ = self.node.sb.bus_call("tarnlet.agent", "status")
            return rc == 0 and reply and all(reply.get(m, {}).get("acquisitions", 0) >= 1 for m in MODULES)
        self.assertTrue(h.wait_for(finished, 30, 0.05), agent.log())
        rc, reply, err = self.node.sb.bus_call("tarnlet.agent", "get_data")
        self.assertEqual(rc, 0, err)
        return reply

    def probe(self, user, *steps):
        r = self.node.run_as(user, [h.env_path("TL_BUS_ACL_PROBE"), k.BUS_SOCKET] + list(steps))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.splitlines()

    def object_id(self, path):
        r = self.node.run_as("root", [h.env_path("TL_HOST_BUS"), "-s", k.BUS_SOCKET, "list", "-v", path])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split("@")[1].split()[0]

    def prepared(self):
        """The agent's init script run as procd runs it; what it asked of procd."""
        return self.node.run_init_script("tarnlet-agent")

    # -- tests

    def test_the_init_script_starts_the_agent_as_its_user_with_what_that_user_cannot_make(self):
        params = self.prepared()
        self.assertEqual(params["command"], ["/usr/sbin/tarnlet-agent"])
        self.assertEqual((params["user"], params["group"]), ([k.AGENT_USER], [k.AGENT_USER]))
        self.assertEqual(params["file"], ["/etc/config/tarnlet"])
        self.assertIn("respawn", params)
        # No collector here asks for a capability.
        self.assertNotIn("capabilities", params)
        users = dict((n, (u, g)) for n, u, g in k.package_accounts()[0])
        uid, gid = users[k.AGENT_USER]
        run = os.stat(self.node.sb.outside("/run/tarnlet-agent"))
        self.assertEqual((run.st_uid, run.st_gid, stat.S_IMODE(run.st_mode)), (uid, gid, 0o700))
        config = os.stat(self.node.sb.path("uci", "tarnlet"))
        self.assertEqual((config.st_uid, config.st_gid, stat.S_IMODE(config.st_mode)), (0, gid, 0o640))
        self.assertEqual(os.readlink(self.node.sb.outside(FEED_PATH)), "/tmp/tarnlet_agent_feed")
        # Run again (a restart): the same, and a feed file that another user left is gone.
        feed = self.node.sb.feed
        if os.path.lexists(feed):
            os.unlink(feed)
        with open(feed, "w") as f:
            f.write("{}\n")
        self.assertEqual(self.prepared(), params)
        self.assertFalse(os.path.lexists(feed))
        self.assertEqual(os.readlink(self.node.sb.outside(FEED_PATH)), "/tmp/tarnlet_agent_feed")
        # ... and one of the agent's own stays.
        with open(feed, "w") as f:
            f.write("{}\n")
        os.chown(feed, uid, gid)
        self.prepared()
        self.assertTrue(os.path.exists(feed))

    def test_every_module_gives_the_same_data_to_the_agent_as_its_own_user_as_to_root(self):
        self.prepared()
        root = self.agent("root")
        as_root = self.whole_document(root)
        self.assertEqual(root.stop(), 0)
        root_said = start_lines(root.log())

        self.prepared()      # a restart by procd: the feed that root's agent left goes
        agent = self.agent(k.AGENT_USER)
        as_user = self.whole_document(agent)
        self.assertEqual(sorted(as_user), sorted(MODULES))
        self.assertEqual(k.steady(as_user, MOVING), k.steady(as_root, MOVING))
        # Figures that move only go forward.
        for before, after in zip(as_root["core.netdev"]["interfaces"], as_user["core.netdev"]["interfaces"]):
            for key in MOVING & set(before):
                self.assertGreaterEqual(after[key], before[key], (before["name"], key))
        # What it read: the board facts that only the ACL lets it ask for, the routing daemons'
        # answers, the interfaces of its namespace.
        self.assertEqual(as_user["core.system"]["board"]["model"], "Test Board Mk II")
        self.assertIn("router_id", as_user["core.routing.olsr"])
        self.assertTrue(as_user["core.routing.babel"]["exported_routes"])
        self.assertIn("mesh0", [i["name"] for i in as_user["core.netdev"]["interfaces"]])
        # Nothing said that root's agent did not say too: no permission was missing.
        self.assertEqual(start_lines(agent.log()), root_said)
        self.assertIn("tl-agent: Configured for direct output to '%s'." % FEED_PATH, agent.log())

        # Its feed file, the one the init script's link names, is its own and readable by all.
        self.assertEqual(os.readlink(self.node.sb.outside(FEED_PATH)), "/tmp/tarnlet_agent_feed")

        def feed():
            try:
                with open(self.node.sb.feed) as f:
                    return json.loads(f.read())
            except (OSError, ValueError):
                return None
        document = h.wait_for(feed, 10)
        self.assertEqual(sorted(document or {}), sorted(MODULES))
        st = os.stat(self.node.sb.feed)
        uid = dict((n, u) for n, u, _ in k.package_accounts()[0])[k.AGENT_USER]
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (uid, 0o644))
        self.assertEqual(agent.stop(), 0)

    def test_without_its_acl_the_agent_says_that_it_may_not_publish_and_ends_as_for_a_lost_bus(self):
        acl = os.path.join(self.node.acl_dir, "tarnlet-agent.json")
        kept = acl + ".kept"
        os.rename(acl, kept)
        try:
            refused = ["publish tarnlet.agent %d" % INVALID_ARGUMENT]
            self.assertTrue(self.node.reread_acls(lambda: self.probe(k.AGENT_USER, "publish", "tarnlet.agent") == refused))
            self.prepared()
            agent = self.agent(k.AGENT_USER)
            self.assertEqual(agent.wait(30), 0)
            log = agent.log()
            self.assertEqual([l for l in log if "tarnlet.agent" in l or "Unable" in l], ["tl-agent: " + NOT_PERMITTED])
            self.assertEqual(log[-1], "tl-agent: " + NOT_PERMITTED)
        finally:
            os.rename(kept, acl)
        self.assertTrue(self.node.reread_acls(
            lambda: self.probe(k.AGENT_USER, "publish", "tarnlet.agent") == ["publish tarnlet.agent 0"]))

    def test_without_the_board_grant_the_system_module_says_so_once_and_reports_the_rest(self):
        acl = os.path.join(self.node.acl_dir, "tarnlet-agent.json")
        with open(acl) as f:
            packaged = f.read()
        config = self.node.sb.path("uci", "tarnlet")
        board_id = self.object_id("system")
        cases = [
            # (title, what the agent's ACL grants of "system"): the object hidden from its
            # lookups, or shown with another method and the call of "board" refused.
            ("no grant of the object", None),
            ("a grant of another method", {"system": {"methods": ["info"]}}),
        ]
        for title, access in cases:
            with self.subTest(title):
                policy = json.loads(packaged)
                policy.pop("access")
                if access:
                    policy["access"] = access
                try:
                    with open(acl, "w") as f:
                        json.dump(policy, f)
                    denied = ["call %s board %d" % (board_id, PERMISSION_DENIED)]
                    self.assertTrue(self.node.reread_acls(
                        lambda: self.probe(k.AGENT_USER, "call", board_id, "board") == denied))
                    with open(config, "a") as f:
                        f.write("\nconfig module\n\toption name 'core.system'\n\toption interval '1'\n")
                    self.prepared()
                    agent = self.agent(k.AGENT_USER)
                    # Three acquisitions: the message comes with the first one only.
                    self.assertTrue(h.wait_for(lambda: (lambda r: r[0] == 0 and r[1]["core.system"]["acquisitions"] >= 3)(
                        self.node.sb.bus_call("tarnlet.agent", "status", {"module": "core.system"})), 20, 0.1))
                    rc, reply, _ = self.node.sb.bus_call("tarnlet.agent", "get_data", {"module": "core.system"})
                    data = reply["core.system"]
                    self.assertNotIn("board", data)
                    self.assertIn("hostname", data)
                    self.assertIn("memory", data)
                    self.assertEqual([l for l in agent.log() if "system:" in l],
                                     ["tl-agent: system: Not permitted to call 'system' 'board' on ubus; "
                                      "the board facts are left out."])
                    self.assertEqual(agent.stop(), 0)
                finally:
                    with open(acl, "w") as f:
                        f.write(packaged)
                    self.node.sb.write_uci("tarnlet", CONFIG)
                    os.chmod(config, 0o600)
                allowed = ["call %s board 0" % board_id]
                self.assertTrue(self.node.reread_acls(
                    lambda: self.probe(k.AGENT_USER, "call", board_id, "board") == allowed))

    def test_the_exporters_user_reads_the_data_and_may_do_nothing_else(self):
        exporter = k.EXPORTER_USER
        # Nobody holds the name, yet the exporter's user may not take it; root may.
        self.assertEqual(self.probe(exporter, "publish", "tarnlet.agent"), ["publish tarnlet.agent %d" % INVALID_ARGUMENT])
        self.assertEqual(self.probe("root", "publish", "tarnlet.agent"), ["publish tarnlet.agent 0"])

        self.prepared()
        agent = self.agent(k.AGENT_USER)
        self.whole_document(agent)
        agent_id, board_id = self.object_id("tarnlet.agent"), self.object_id("system")
        cases = [
            (agent_id, "get_data", 0),
            (agent_id, "status", 0),
            (agent_id, "other", PERMISSION_DENIED),
            (board_id, "board", PERMISSION_DENIED),
        ]
        for obj, method, status in cases:
            with self.subTest(method=method):
                self.assertEqual(self.probe(exporter, "call", obj, method), ["call %s %s %d" % (obj, method, status)])
        r = self.node.run_as(exporter, [h.env_path("TL_HOST_BUS"), "-s", k.BUS_SOCKET, "list", "-v"])
        self.assertEqual(r.stdout.splitlines(), ["'tarnlet.agent' @%s" % agent_id,
                                                 '\t"get_data":{"module":"String"}', '\t"status":{"module":"String"}'])

        # The exporter itself, as its init script starts it (as root, its options read before it
        # becomes its user and connects): the modules' series come through.
        command = self.node.run_init_script("tarnlet-exporter")["command"]
        self.assertEqual(command[:1], ["/usr/sbin/tarnlet-exporter"])
        metrics = self.node.run_as("root", [h.env_path("TL_TARNLET_EXPORTER"), "-1"] + command[1:])
        self.assertEqual(metrics.returncode, 0, metrics.stderr)
        self.assertIn("tarnlet_agent_up 1", metrics.stdout)
        self.assertIn('interface="mesh0"', metrics.stdout)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    h.main()

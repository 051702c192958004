# test_lab: runs scripts/lab and checks the data it prints and that it leaves nothing behind
import fcntl
import json
import os
import re
import shutil
import subprocess
import unittest

import tlharness

LAB = os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "scripts", "lab")
LOCK = "/run/lock/tarnlet-lab.lock"   # held by a running lab (scripts/lab takes it)


def sections(text):
    """Splits the lab's output at its '==== heading ====' lines."""
    out, name = {}, None
    for line in text.splitlines():
        m = re.match(r"^==== (.*) ====$", line)
        if m:
            name = m.group(1)
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return {k: "\n".join(v).strip() for k, v in out.items()}


def leftovers():
    ns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    procs = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return {
        "namespaces": [l for l in ns.splitlines() if l.startswith("tl-lab-")],
        "processes": [l for l in procs.splitlines()
                      if "/var/tmp/tarnlet-lab" in l and "ps -eo" not in l],
        "state": os.path.exists("/var/tmp/tarnlet-lab"),
    }


class LabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = tlharness.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if shutil.which("babeld") is None:
            raise unittest.SkipTest("babeld is not installed")
        # The lab's lock is held across its run and the look for leftovers, so that a lab
        # of another test run on this machine neither disturbs ours nor counts as left behind.
        with open(LOCK, "a") as lock:
            def locked():
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return True
                except BlockingIOError:
                    return False
            if not tlharness.wait_for(locked, 120, 0.2):
                raise AssertionError("another lab held %s for 2 minutes" % LOCK)
            r = subprocess.run([LAB, "--no-install", "--build-dir", os.environ["TL_BUILD_DIR"]],
                               capture_output=True, text=True, timeout=240,
                               env=dict(os.environ, TL_LAB_LOCKED="1"))
            cls.rc, cls.out, cls.err = r.returncode, r.stdout, r.stderr
            cls.parts = sections(r.stdout)
            cls.left = leftovers()

    def setUp(self):
        self.assertEqual(self.rc, 0, self.err + self.out)

    def part(self, prefix):
        for k, v in self.parts.items():
            if k.startswith(prefix):
                return v
        self.fail("no section %r in:\n%s" % (prefix, self.out))

    def bus_answer(self):
        return json.loads(self.part("host-bus call tarnlet.agent get_data"))

    def test_babel_module_lists_both_neighbours_of_the_first_node(self):
        mesh = self.part("the mesh")
        # Link-local addresses of the peers' ends of node a's links.
        peer_addrs = {}
        node = None
        for line in mesh.splitlines():
            if line.startswith("node "):
                node = line.split()[1].rstrip(":")
            elif line.strip() and node in ("b", "c"):
                ifname, addr = line.split()
                if ifname == "%s-a" % node:
                    peer_addrs["a-" + node] = addr
        babel = self.bus_answer()["core.routing.babel"]
        got = {n["interface"]: n["address"] for n in babel["neighbours"]}
        self.assertEqual(got, peer_addrs)
        for n in babel["neighbours"]:
            self.assertIn("rtt", n)
            self.assertEqual(n["reachability"] & 0x8000, 0x8000)
        prefixes = [r["dst_prefix"] for r in babel["exported_routes"]]
        self.assertEqual(prefixes, ["10.99.1.0/24"])
        self.assertTrue(babel["router_id"])
        self.assertIn("babeld router id %s" % babel["router_id"], mesh)

    def test_olsr_module_reports_the_recorded_router_and_links(self):
        olsr = self.bus_answer()["core.routing.olsr"]
        with open(tlharness.fixture("olsrd-0.9-jsoninfo.json")) as f:
            answer = json.load(f)
        self.assertEqual(olsr["router_id"], answer["config"]["mainIp"])
        self.assertEqual([n["address"] for n in olsr["neighbours"]],
                         [l["remoteIP"] for l in answer["links"]])
        self.assertTrue(all("interface" in n for n in olsr["neighbours"]))

    def test_one_module_answer_is_that_module_alone(self):
        one = json.loads(self.part("host-bus call tarnlet.agent get_data '"))
        self.assertEqual(list(one), ["core.routing.babel"])

    def test_feed_file_holds_the_bus_answer(self):
        feed = self.part("feed file")
        self.assertEqual(len(feed.splitlines()), 1)
        doc = json.loads(feed)
        self.assertEqual(list(doc), ["core.routing.babel", "core.routing.olsr"])
        bus = self.bus_answer()
        # The feed may be one acquisition newer or older than the bus answer; the shape matches.
        for name in doc:
            self.assertEqual(list(doc[name])[-1], "_meta")
            self.assertEqual(sorted(doc[name]), sorted(bus[name]))

    def test_agent_log_shows_loading_and_output(self):
        log = self.part("agent log")
        self.assertIn("Loading modules from '/usr/lib/tarnlet-agent'.", log)
        self.assertIn("Loaded module 'core.routing.babel'", log)
        self.assertIn("Loaded module 'core.routing.olsr'", log)
        self.assertIn("Configured for direct output to '/var/tmp/tarnlet-lab/feed.json'.", log)

    def test_nothing_is_left_behind(self):
        self.assertEqual(self.left, {"namespaces": [], "processes": [], "state": False})


if __name__ == "__main__":
    tlharness.main()

# test_lab: runs scripts/lab once (kept running while Prometheus is asked and a second lab is refused), checks what it prints and what its Prometheus holds, and that --stop leaves nothing behind
import fcntl
import html
import json
import os
import re
import shutil
import subprocess
import time
import unittest

import tlharness

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
LAB = os.path.join(SOURCE, "scripts", "lab")
ASK = os.path.join(SOURCE, "scripts", "lab-prometheus")
RULES = os.path.join(SOURCE, "prometheus", "tarnlet-rules.yml")
LOCK = "/run/lock/tarnlet-lab.lock"   # held while a lab runs or is kept; its lines name that lab
REFUSED = 75                          # scripts/lab's status when a kept lab is running here
NODES = ("a", "b", "c")
LINKS = (("a", "b"), ("a", "c"), ("b", "c"))
# A usable wireless link's cost as babeld gives it: 256 for one that lost no hello, a little more
# when one came late on a busy machine; below the degraded-link rule's 384.
GOOD_COST = r"(?:25[6-9]|2[6-9]\d|3[0-7]\d|38[0-3])"
LAB_RULES = "/var/tmp/tarnlet-lab/tarnlet-rules.yml"   # the rules with the lab's durations
MODULE_FILES = {"core.routing.olsr": "TL_OLSR_COLLECTOR", "core.routing.babel": "TL_BABEL_COLLECTOR",
                "core.system": "TL_SYSTEM_COLLECTOR", "core.netdev": "TL_NETDEV_COLLECTOR",
                "core.radio": "TL_RADIO_COLLECTOR", "core.wireguard": "TL_WIREGUARD_COLLECTOR",
                "core.kernel": "TL_KERNEL_COLLECTOR", "core.thermal": "TL_THERMAL_COLLECTOR"}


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
                      if ("/var/tmp/tarnlet-lab" in l or l.startswith("tarnlet-lab-keeper")) and "ps -eo" not in l],
        "state": os.path.exists("/var/tmp/tarnlet-lab"),
    }


def take_lock(lock, seconds):
    """Waits up to seconds for the lab's lock; whether it is held now."""
    def locked():
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
    return bool(tlharness.wait_for(locked, seconds, 0.2))


def loaded_modules():
    """The modules the lab loads: those of this build."""
    return sorted(m for m, v in MODULE_FILES.items() if tlharness.env_path(v))


def watch_reason():
    """Why the lab runs without Prometheus here, or None."""
    if not tlharness.env_path("TL_TARNLET_EXPORTER"):
        return "tarnlet-exporter is not built"
    if shutil.which("prometheus") is None:
        return "prometheus is not installed"
    return None


def parse_exposition(text):
    """The series of a text exposition: {(name, ((label, value), ...)): value}."""
    out = {}
    label = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)", line)
        assert m, "not a sample line: %r" % line
        labels, rest = [], m.group(3) or ""
        while rest:
            lm = label.match(rest)
            assert lm, "bad labels in %r" % line
            labels.append((lm.group(1), re.sub(r"\\(.)", lambda e: {"n": "\n"}.get(e.group(1), e.group(1)), lm.group(2))))
            rest = rest[lm.end():]
        # A label with an empty value is no label to Prometheus.
        out[(m.group(1), tuple(sorted(l for l in labels if l[1])))] = float(m.group(4))
    return out


class LabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = tlharness.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if shutil.which("babeld") is None:
            raise unittest.SkipTest("babeld is not installed")
        cls.watch = watch_reason() is None
        cls.prom = {}
        # Under the emulator and the sanitizers the lab does not wait the half minute for the
        # agents' second reading of the interfaces: the rates are checked in the native run.
        cls.quick = bool(tlharness.emulator()) or tlharness.sanitized()
        build = ["--no-install", "--build-dir", os.environ["TL_BUILD_DIR"]]
        # One run, kept up while a second lab is tried and its Prometheus is asked, then stopped.
        # The lab waits for one that runs here (another test run's); a kept one it names and refuses.
        # A kept lab of another test run (its lock names the run's mark) goes within a minute or so:
        # it is waited for. One kept by hand (no mark) stays: the test is skipped.
        deadline = time.monotonic() + 600
        while True:
            lab = subprocess.Popen([LAB, "--keep"] + build + (["--quick"] if cls.quick else []),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                out, err = lab.communicate(timeout=1000)
            except subprocess.TimeoutExpired:
                lab.kill()
                out, err = lab.communicate()
            if lab.returncode != REFUSED:
                break
            with open(LOCK) as f:
                by_a_run = re.search(r"(?m)^mark=\S+$", f.read()) is not None
            if not by_a_run:
                raise unittest.SkipTest("the machine's lab is kept by hand: " + err.strip())
            with open(LOCK, "a") as lock:
                if not take_lock(lock, deadline - time.monotonic()):
                    raise unittest.SkipTest("another run's lab was kept for 10 minutes: " + err.strip())
                fcntl.flock(lock, fcntl.LOCK_UN)
        cls.rc, cls.out, cls.err = lab.returncode, out, err
        cls.parts = sections(out)
        try:
            if cls.rc == 0:
                cls.second = subprocess.run([LAB, "--quick"] + build, capture_output=True, text=True, timeout=300)
                with open(LOCK) as f:
                    cls.lock_text = f.read()
                cls.after_second = subprocess.run(
                    tlharness.program(os.environ["TL_HOST_BUS"], "-s", "/var/tmp/tarnlet-lab/a/ubus.sock",
                                      "call", "tarnlet.agent", "get_data"), capture_output=True, text=True, timeout=60)
                if cls.watch:
                    cls.ask_prometheus()
        finally:
            # Stopped only when the lock names our lab (it may have timed out waiting for another).
            with open(LOCK) as f:
                ours = "script=%d\n" % lab.pid in f.read()
            cls.stop = subprocess.run([LAB, "--stop"], capture_output=True, text=True, timeout=120) if ours else None
            # The look for leftovers holds the lock, so that no other lab starts meanwhile.
            with open(LOCK, "a") as lock:
                cls.left = leftovers() if ours and take_lock(lock, 600) else None

    @classmethod
    def ask_prometheus(cls):
        def api(path, *params):
            r = subprocess.run(["ip", "netns", "exec", "tl-lab-prom", "python3", ASK, "api", path] + list(params),
                               capture_output=True, text=True, timeout=60, check=True)
            return json.loads(r.stdout)["data"]

        def series(promql):
            return [(r["metric"], float(r["value"][1])) for r in api("/api/v1/query", "query=" + promql)["result"]]
        p = cls.prom
        p["up"] = series('up{job="tarnlet"}')
        p["rules"] = api("/api/v1/rules")["groups"]
        p["neighbours"] = series("tarnlet_babel_neighbour_cost")
        p["rtt"] = series("tarnlet_babel_neighbour_rtt_seconds")
        p["modules"] = series("tarnlet_module_version")
        p["families"] = {m["__name__"] for m, _ in series('{job="tarnlet", __name__=~"tarnlet_.*"}')}
        # Series that tell which node holds an address (what the picture matches neighbours by).
        p["addresses"] = series('{__name__=~"tarnlet_netdev_.*", address!=""} or {__name__=~"tarnlet_netdev_.*", mac!=""}')
        # Each node's series as Prometheus holds them and as its exporter serves them now.
        p["held"], p["served"] = {}, {}
        for i, n in enumerate(NODES, 1):
            held = series('{job="tarnlet", node="%s", __name__=~"tarnlet_.*"}' % n)
            p["held"][n] = {(m["__name__"], tuple(sorted((k, v) for k, v in m.items()
                                                         if k not in ("__name__", "job", "instance", "node")))): v
                            for m, v in held}
            r = subprocess.run(["ip", "netns", "exec", "tl-lab-prom", "curl", "-sS", "--max-time", "10",
                                "http://10.99.%d.1:9190/metrics" % i], capture_output=True, text=True, timeout=60)
            p["served"][n] = parse_exposition(r.stdout)

    def setUp(self):
        self.assertEqual(self.rc, 0, self.err + self.out)

    def part(self, prefix):
        for k, v in self.parts.items():
            if k.startswith(prefix):
                return v
        self.fail("no section %r in:\n%s" % (prefix, self.out))

    def need_prometheus(self):
        reason = watch_reason()
        if reason:
            self.skipTest(reason)

    def bus_answer(self):
        return json.loads(self.part("host-bus call tarnlet.agent get_data"))

    def peer_addresses(self):
        """{(node, its interface to the peer): the peer's link-local address on that link}."""
        addrs, node = {}, None
        for line in self.part("the mesh").splitlines():
            if line.startswith("node "):
                node = line.split()[1].rstrip(":")
            elif line.strip():
                ifname, addr = line.split()
                addrs[(node, ifname)] = addr
        return {(x, "%s-%s" % (x, y)): addrs[(y, "%s-%s" % (y, x))]
                for a, b in LINKS for x, y in ((a, b), (b, a))}

    def router_ids(self):
        return dict(re.findall(r"^node (\w+): announces \S+, babeld router id (\S+)$", self.part("the mesh"), re.M))

    # --- what the agents report --------------------------------------------------

    def test_babel_module_lists_both_neighbours_of_the_first_node(self):
        peers = self.peer_addresses()
        babel = self.bus_answer()["core.routing.babel"]
        got = {n["interface"]: n["address"] for n in babel["neighbours"]}
        self.assertEqual(got, {i: a for (n, i), a in peers.items() if n == "a"})
        for n in babel["neighbours"]:
            self.assertIn("rtt", n)
            self.assertEqual(n["reachability"] & 0x8000, 0x8000)
        # Its own network, and as the gateway the monitoring network behind its uplink.
        prefixes = [r["dst_prefix"] for r in babel["exported_routes"]]
        self.assertEqual(sorted(prefixes), ["10.98.0.0/24", "10.99.1.0/24"])
        self.assertTrue(babel["router_id"])
        self.assertEqual(self.router_ids()["a"], babel["router_id"])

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
        self.assertEqual(list(doc), loaded_modules())
        bus = self.bus_answer()
        # The feed may be one acquisition newer or older than the bus answer; the shape matches.
        for name in doc:
            self.assertEqual(list(doc[name])[-1], "_meta")
            self.assertEqual(sorted(doc[name]), sorted(bus[name]))

    def test_agent_log_shows_loading_and_output(self):
        log = self.part("agent log")
        self.assertIn("Loading modules from '/usr/lib/tarnlet-agent'.", log)
        for m in loaded_modules():
            self.assertIn("Loaded module '%s'" % m, log)
        self.assertIn("Configured for direct output to '/var/tmp/tarnlet-lab/a/feed.json'.", log)

    def test_every_node_reports_its_neighbours_system_and_interfaces(self):
        text = self.part("every node: routing, system and interfaces")
        blocks = dict(re.findall(r"^node (\w+): (.*?)(?=^node |\Z)", text, re.M | re.S))
        self.assertEqual(sorted(blocks), list(NODES))
        peers = self.peer_addresses()
        ids = self.router_ids()
        for n in NODES:
            block = blocks[n]
            self.assertIn("modules %s\n" % " ".join(loaded_modules()), block)
            self.assertIn("babel: router id %s, 2 neighbours" % ids[n], block)
            for (node, ifname), addr in peers.items():
                if node == n:
                    self.assertRegex(block, r"\n    %s +%s +cost %s +rtt \d+\.\d+ ms" % (ifname, re.escape(addr), GOOD_COST))
            self.assertIn("olsr: router id" if n == "a" else "olsr: no OLSR daemon answered", block)
            if "core.system" in loaded_modules():
                self.assertTrue(block.startswith("host lab-%s," % n), block)
                self.assertRegex(block, r"\n  system: kernel \S+, up \d+ s, load ")
            if "core.netdev" in loaded_modules():
                for other in NODES:
                    if other != n:
                        self.assertRegex(block, r"\n  %s-%s +up +mtu 1500 +rx \d+ bytes" % (n, other))

    # --- what Prometheus holds ---------------------------------------------------

    def test_prometheus_scrapes_every_node(self):
        self.need_prometheus()
        self.assertEqual(sorted((m["node"], v) for m, v in self.prom["up"]), [(n, 1.0) for n in NODES])
        figures = self.part("prometheus's own figures")
        for n in NODES:
            self.assertRegex(figures, r"(?m)^%s +[1-9]\d* +\d+\.\d+ +\d+\.\d+ +[1-9]\d*$" % n)

    def test_prometheus_holds_the_series_each_exporter_serves(self):
        self.need_prometheus()
        for n in NODES:
            served = self.prom["served"][n]
            self.assertTrue(served, "node %s served no series" % n)
            self.assertEqual(sorted(self.prom["held"][n]), sorted(served), "node %s" % n)
            # Facts that do not change while the lab runs hold the same values.
            for key in served:
                if key[0].endswith("_info") or key[0].endswith("_up") or key[0] == "tarnlet_module_version":
                    self.assertEqual(self.prom["held"][n][key], served[key], key)
        modules = {}
        for m, _ in self.prom["modules"]:
            modules.setdefault(m["node"], []).append(m["module"])
        self.assertEqual({n: sorted(v) for n, v in modules.items()}, {n: loaded_modules() for n in NODES})

    def test_prometheus_holds_the_neighbours_babeld_sees(self):
        self.need_prometheus()
        peers = self.peer_addresses()
        got = {(m["node"], m["interface"]): m["address"] for m, _ in self.prom["neighbours"]}
        self.assertEqual(got, peers)
        self.assertTrue(all(v < 65535 for _, v in self.prom["neighbours"]))
        rtt = {(m["node"], m["interface"]): v for m, v in self.prom["rtt"]}
        self.assertEqual(sorted(rtt), sorted(peers))
        self.assertTrue(all(0 < v < 1 for v in rtt.values()), rtt)
        answer = self.part("promql: tarnlet_babel_neighbour_cost")
        for (n, ifname), addr in peers.items():
            self.assertRegex(answer, r"(?m)^%s +%s +%s +cost %s +rtt \d+\.\d+ ms$" % (n, ifname, re.escape(addr), GOOD_COST))

    def test_traffic_rates_show_the_datagrams_sent_over_the_first_link(self):
        self.need_prometheus()
        if "core.netdev" not in loaded_modules():
            self.skipTest("core.netdev is not built")
        if self.quick:
            self.skipTest("the rates are checked in the native run (the lab ran with --quick)")
        rates = {}
        text = [v for k, v in self.parts.items() if k.startswith("promql: ") and "_bytes" in k]
        self.assertEqual(len(text), 1, list(self.parts))
        for node, where, rx, tx in re.findall(r"(?m)^(\w+) +(\S+) +received +(\S+) +sent +(\S+)$", text[0]):
            if where == "uplink0":  # the gateway's link to Prometheus: every node's expositions
                continue
            rates[(node, where)] = (float(rx) if rx != "-" else 0.0, float(tx) if tx != "-" else 0.0)
        # 100 datagrams of 1000 bytes a second from a to b; babeld alone sends far less.
        self.assertGreater(max(tx for (n, _), (_, tx) in rates.items() if n == "a"), 10000, rates)
        self.assertGreater(max(rx for (n, _), (rx, _) in rates.items() if n == "b"), 10000, rates)
        # Node c's links carry its scrapes (Prometheus reaches it through a, its text every 2 s):
        # well below the datagrams' 100,000 bytes a second.
        self.assertLess(max(max(v) for (n, _), v in rates.items() if n == "c"), 50000, rates)

    def test_prometheus_loaded_every_alerting_rule(self):
        self.need_prometheus()
        with open(RULES) as f:
            want = sorted(re.findall(r"^\s*- alert: (\w+)$", f.read(), re.M))
        rules = [r for g in self.prom["rules"] for r in g["rules"]]
        self.assertEqual(sorted(r["name"] for r in rules if r["type"] == "alerting"), want)
        self.assertEqual({r["health"] for r in rules}, {"ok"})
        # The shipped rules, with their durations divided by the lab's factor.
        self.assertEqual({g["file"] for g in self.prom["rules"]}, {LAB_RULES})
        # Nodes that never had an OLSR daemon are not on their way to an alert for it.
        alerts = self.part("promql: ALERTS")
        self.assertNotIn("TarnletOlsrDown", alerts)

    def test_exposition_passes_promtool(self):
        self.need_prometheus()
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed")
        self.assertEqual(self.part("promtool check metrics"), "no complaints")
        self.assertIn("tarnlet_babel_neighbour_cost{", self.part("curl http://10.99.1.1:9190/metrics"))

    def test_mesh_picture_shows_every_node_and_link(self):
        self.need_prometheus()
        text = self.part("the mesh picture")
        paths = [l for l in text.splitlines() if l.startswith("/")]
        self.assertEqual([os.path.basename(p) for p in paths], ["mesh.svg", "mesh.png"])
        with open(paths[1], "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(paths[0]) as f:
            svg = html.unescape(f.read())
        self.assertIn("<svg", svg)
        families = self.prom["families"]
        ids = self.router_ids()
        for n in NODES:
            self.assertIn("router id %s" % ids[n], svg)
            if "tarnlet_system_info" in families:
                self.assertIn("lab-%s" % n, svg)
        with open(os.path.join(os.path.dirname(paths[0]), "mesh.dot")) as f:
            edges = re.findall(r'^  "([^"]+)" -- "([^"]+)" \[label="(.*)"\];$', f.read(), re.M)
        if self.prom["addresses"]:
            # Every neighbour matched to its node: one line per link, labelled with what each
            # end measures of the other.
            self.assertIn("3 nodes, 6 Babel neighbours drawn\n", text + "\n")
            self.assertEqual(sorted((a, b) for a, b, _ in edges), sorted(LINKS))
            for a, b, label in edges:
                self.assertRegex(label, r"^%s\u2192%s cost %s rtt \d+\.\d\d ms\\n%s\u2192%s cost %s rtt \d+\.\d\d ms$"
                                 % (a, b, GOOD_COST, b, a, GOOD_COST))
        else:
            # Prometheus knows no node's addresses: each neighbour is drawn as its address.
            self.assertIn("3 nodes, 6 Babel neighbours drawn, 6 of them matched to no node", text)
            self.assertEqual(sorted((a, b) for a, b, _ in edges), sorted((n, a) for (n, _), a in self.peer_addresses().items()))
            for a, b, label in edges:
                self.assertRegex(label, r"^%s\u2192\? cost %s rtt \d+\.\d\d ms$" % (a, GOOD_COST))

    def test_a_second_lab_is_refused_and_the_kept_one_stays(self):
        self.assertEqual(self.second.returncode, REFUSED, self.second.stdout + self.second.stderr)
        self.assertEqual(self.second.stdout, "")
        line = self.second.stderr.strip()
        self.assertNotIn("\n", line)
        self.assertRegex(line, r"^scripts/lab: the lab of %s \(nodes a b c; scripts/lab --keep .* at "
                               r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\) is kept running; stop it first with: "
                               r"scripts/lab --stop$" % re.escape(SOURCE))
        self.assertRegex(self.lock_text, r"(?m)^state=kept$")
        self.assertIn("mark=%s\n" % os.environ.get("TL_RUN_MARK", ""), self.lock_text)
        # The kept lab still answers.
        self.assertEqual(self.after_second.returncode, 0, self.after_second.stderr)
        self.assertIn("core.routing.babel", json.loads(self.after_second.stdout))

    def test_nothing_is_left_behind(self):
        self.assertIsNotNone(self.stop, "the lab's lock names another lab than ours")
        self.assertEqual(self.stop.returncode, 0, self.stop.stderr)
        self.assertRegex(self.stop.stdout, r"^scripts/lab: stopped the lab of %s " % re.escape(SOURCE))
        self.assertIsNotNone(self.left, "another lab held %s for 10 minutes after ours stopped" % LOCK)
        self.assertEqual(self.left, {"namespaces": [], "processes": [], "state": False})


if __name__ == "__main__":
    tlharness.main()

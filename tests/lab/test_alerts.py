# test_alerts: real faults induced in one kept lab (real babeld, Prometheus, Alertmanager), and the alerts that reach its webhook: which, when, and that each resolves once the fault is cleared
#
# The lab runs the field's timing sped up by its factor 15 (scripts/lab --scale): the agents
# and Prometheus every 2 s instead of 30 s, babeld's hellos every 0.267 s instead of 4 s, and the
# rules' and Alertmanager's durations divided by 15 (a rule's 4 minutes are 16 s here). Every
# time below is the lab's; times 15 gives the field's.
#
# The mesh: a ring gw-r1-r2-r3 with the chord r1-r3; k, h, s and e each hang on two of the
# ring's nodes, the pair p1-p2 on r2 and r3. gw is the gateway behind which Prometheus sits.
# All faults but the partition start at once, each in its own part of the mesh; the partition
# follows 40 s later, so that the others are seen not to raise it.
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import tlharness

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
LAB = os.path.join(SOURCE, "scripts", "lab")
ASK = os.path.join(SOURCE, "scripts", "lab-prometheus")
BABEL_DUMP = os.path.join(SOURCE, "scripts", "babel-dump")
LOCK = "/run/lock/tarnlet-lab.lock"
STATE = "/var/tmp/tarnlet-lab"
REFUSED = 75
LINKS = "gw-r1,r1-r2,r2-r3,r3-gw,r1-r3,k-r1,k-r2,h-r2,h-r3,s-gw,s-r1,e-r3,e-gw,p1-p2,p1-r2,p2-r3"
SCALE = 15

# The alerts that must reach the webhook, as (alertname, instance, interface or ""), with the
# fault that causes them and the most seconds from that fault to the first notification: the
# rule's time (its for: and the readings it waits for) and one group_interval of Alertmanager
# (20 s here), as an alert that starts after others of its name waits for their group's next one.
EXPECTED = {
    ("TarnletExporterDown", "lab-k", ""): ("babeld killed on k", 50),
    ("TarnletExporterDown", "lab-h", ""): ("babeld hung on h", 60),
    ("TarnletExporterDown", "lab-e", ""): ("exporter killed on e", 50),
    ("TarnletAgentDown", "lab-s", ""): ("agent stopped on s", 40),
    ("TarnletBabelLinkDegraded", "lab-r1", "r1-r3"): ("30 % loss on r1-r3", 100),
    ("TarnletBabelLinkDegraded", "lab-r3", "r3-r1"): ("30 % loss on r1-r3", 100),
    ("TarnletInterfaceDown", "lab-r2", "r2-r3"): ("interface r2-r3 down on r2", 35),
    ("TarnletBabelNeighbourLost", "lab-gw", "gw-r1"): ("link gw-r1 cut for good", 60),
    ("TarnletBabelNeighbourLost", "lab-r1", "r1-gw"): ("link gw-r1 cut for good", 60),
    ("TarnletMeshPartition", "lab-gw", ""): ("p1 and p2 cut off", 55),
    ("TarnletMeshPartition", "lab-r1", ""): ("p1 and p2 cut off", 55),
    ("TarnletMeshPartition", "lab-r2", ""): ("p1 and p2 cut off", 55),
    ("TarnletMeshPartition", "lab-r3", ""): ("p1 and p2 cut off", 55),
}
# The replayed OLSR answer of the gateway has a weak link (quality 0.399 one way, ETX 4.09): it is
# told from the start and stays, whatever the faults.
STANDING = {
    ("TarnletOlsrLinkQualityLow", "lab-gw", "ac9"),
    ("TarnletOlsrLinkCostHigh", "lab-gw", "ac9"),
}
RESOLVE_WITHIN = 100       # seconds from clearing the faults to every resolved notification
FOR_GOOD = 30 * 60 / SCALE  # the half hour after which the old rule forgot a lost neighbour


def lab(*args, timeout=120):
    return subprocess.run([LAB] + list(args), capture_output=True, text=True, timeout=timeout)


def try_lock(lock):
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def pid_of(node, name):
    with open(os.path.join(STATE, node, name + ".pid")) as f:
        return int(f.read())


def key_of(alert):
    labels = alert["labels"]
    return (labels["alertname"], labels.get("instance", ""), labels.get("interface", ""))


def notifications():
    """[(received, alert)] of every alert in every notification the webhook recorded."""
    out = []
    try:
        with open(os.path.join(STATE, "webhook.jsonl")) as f:
            for line in f:
                d = json.loads(line)
                out.extend((d["received"], a) for a in d["notification"].get("alerts", []))
    except FileNotFoundError:
        pass
    return out


def firing_now(promql_extra=""):
    """The alerts Prometheus holds as firing: {(alertname, instance, interface)}."""
    r = subprocess.run(["ip", "netns", "exec", "tl-lab-prom", "python3", ASK, "api", "/api/v1/query",
                        'query=ALERTS{alertstate="firing"%s}' % promql_extra],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None
    return {(m["metric"]["alertname"], m["metric"].get("instance", ""), m["metric"].get("interface", ""))
            for m in json.loads(r.stdout)["data"]["result"]}


def run_out(*argv):
    """What a command printed (its error too), or why it did not run."""
    try:
        r = subprocess.run(list(argv), capture_output=True, text=True, timeout=30)
        return (r.stdout + r.stderr).strip()
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)


def process_state(node, name):
    """A program of a node as the kernel has it: running, hung (stopped), gone."""
    try:
        pid = pid_of(node, name)
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rpartition(")")[2].split()[0]
    except (OSError, ValueError, IndexError):
        return "gone"
    return "pid %d state %s%s" % (pid, state, " (stopped)" if state in "Tt" else "")


def last_line_if_failed(dump):
    """Of a babel-dump that did not answer: its error's last line."""
    return "" if dump.startswith("add ") or not dump else ": " + dump.splitlines()[-1]


def not_scraped_why(node):
    """What tells why Prometheus does not scrape a node: its babeld, its routes at the gateway
    (the kernel's and babeld's own, with their metrics and feasibility), its exporter answering
    through the mesh, Prometheus's last scrape error, and the tail of its babeld log."""
    gw = LINKS.split("-")[0]
    address = ""
    try:
        with open(os.path.join(STATE, "nodes.txt")) as f:
            address = {w[0]: w[2] for w in (line.split() for line in f)}.get(node, "")
    except OSError:
        pass
    prefix = address.rpartition(".")[0] + ".0/24"
    out = ["-- why lab-%s is not scraped: its babeld %s, its exporter %s" % (
        node, process_state(node, "babeld"), process_state(node, "exporter"))]
    out.append("   kernel route to %s at %s: %s" % (prefix, gw, run_out(
        "ip", "netns", "exec", "tl-lab-" + gw, "ip", "route", "show", prefix) or "none"))
    dump = run_out("ip", "netns", "exec", "tl-lab-" + gw, "python3", BABEL_DUMP)
    out += ["   %s babeld: %s" % (gw, l) for l in dump.splitlines() if " prefix %s " % prefix in l] or \
        ["   %s babeld has no route to %s%s" % (gw, prefix, last_line_if_failed(dump))]
    own = run_out("ip", "netns", "exec", "tl-lab-" + node, "python3", BABEL_DUMP)
    out += ["   %s babeld: %s" % (node, l) for l in own.splitlines() if l.startswith("add neighbour")] or \
        ["   %s babeld lists no neighbours%s" % (node, last_line_if_failed(own))]
    out.append("   its exporter from Prometheus: %s" % run_out(
        "ip", "netns", "exec", "tl-lab-prom", "curl", "-sS", "-m", "2", "-o", "/dev/null", "-w", "HTTP %{http_code} in %{time_total} s",
        "http://%s:9190/metrics" % address))
    targets = run_out("ip", "netns", "exec", "tl-lab-prom", "python3", ASK, "api", "/api/v1/targets")
    try:
        for t in json.loads(targets)["data"]["activeTargets"]:
            if t["labels"].get("instance") == "lab-" + node:
                out.append("   Prometheus: health %s, last scrape %s, error %r" % (t["health"], t["lastScrape"], t["lastError"]))
    except (ValueError, KeyError):
        out.append("   Prometheus's targets: " + targets[-300:])
    try:
        with open(os.path.join(STATE, node, "babeld.log"), errors="replace") as f:
            out += ["   babeld.log: " + l.rstrip() for l in f.readlines()[-15:]]
    except OSError as e:
        out.append("   babeld.log: %s" % e)
    return "\n".join(out)


def readings(promql, start, end):
    """A range query over the lab's evaluation steps: {(instance, interface): {time: value}}."""
    try:
        r = subprocess.run(["ip", "netns", "exec", "tl-lab-prom", "python3", ASK, "api", "/api/v1/query_range",
                            "query=" + promql, "start=%.0f" % start, "end=%.0f" % end, "step=%d" % (30 // SCALE)],
                           capture_output=True, text=True, timeout=60)
        return {(m["metric"].get("instance", ""), m["metric"].get("interface", "")): {int(t): float(v) for t, v in m["values"]}
                for m in json.loads(r.stdout)["data"]["result"]} if r.returncode == 0 else {}
    except (subprocess.TimeoutExpired, ValueError, KeyError):
        return {}


# The degraded-link rule's parts at the lab's scale, each over the rule's window and step, and
# its bounds: an average cost above 384 over the window, of at least 18 readings, and the latest
# reading within 2 minutes (8 s here) finite.
DEGRADED_AVERAGE, DEGRADED_READINGS = 384, 18
WINDOW = "[%ds:%ds]" % (600 // SCALE, 30 // SCALE)
DEGRADED_PARTS = {
    "avg": "avg_over_time((tarnlet_babel_neighbour_cost < 65535)%s)" % WINDOW,
    "count": "count_over_time((tarnlet_babel_neighbour_cost < 65535)%s)" % WINDOW,
    "cost": "last_over_time(tarnlet_babel_neighbour_cost[%ds])" % (120 // SCALE),
}


class AlertsFollowRealFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = tlharness.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if tlharness.emulator() or tlharness.sanitized():
            raise unittest.SkipTest("the faults are induced in the native run only (timing under emulation differs)")
        for tool in ("babeld", "prometheus", "nft", "vde_switch"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        if not (shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")):
            raise unittest.SkipTest("prometheus-alertmanager is not installed")
        if not tlharness.env_path("TL_TARNLET_EXPORTER"):
            raise unittest.SkipTest("tarnlet-exporter is not built")
        cls.started = time.monotonic()
        cls.times = {}
        # A kept lab of another test run (its lock names the run's mark) goes within minutes: it is
        # waited for. One kept by hand (no mark) stays: the test is skipped.
        deadline = time.monotonic() + 900
        while True:
            up = lab("--links", LINKS, "--keep", "--quick", "--no-install", "--build-dir", os.environ["TL_BUILD_DIR"],
                     timeout=1000)
            if up.returncode != REFUSED:
                break
            with open(LOCK) as f:
                by_a_run = re.search(r"(?m)^mark=\S+$", f.read()) is not None
            if not by_a_run:
                raise unittest.SkipTest("the machine's lab is kept by hand: " + up.stderr.strip())
            with open(LOCK, "a") as lock:
                if not tlharness.wait_for(lambda: try_lock(lock), max(0, deadline - time.monotonic()), 0.5):
                    raise unittest.SkipTest("another run's lab was kept for 15 minutes: " + up.stderr.strip())
                fcntl.flock(lock, fcntl.LOCK_UN)
        cls.started = time.monotonic()
        cls.up = up
        try:
            if up.returncode == 0:
                cls.run_faults()
        finally:
            with open(LOCK) as f:
                ours = "command=scripts/lab --links %s " % LINKS in f.read()
            cls.stop = lab("--stop") if ours else None
        cls.cost = time.monotonic() - cls.started
        print("lab_alerts: %.0f s in all, faults at +%.0f s" % (cls.cost, cls.times.get("faults", 0) - cls.started),
              file=sys.stderr)

    @classmethod
    def run_faults(cls):
        # Baseline: every neighbour known to the rules, the hour's most routers seen.
        time.sleep(6)
        cls.before = notifications()
        t = cls.times
        t["faults"] = time.monotonic()
        t["wall_faults"] = time.time()
        os.kill(pid_of("k", "babeld"), 15)                 # babeld killed
        os.kill(pid_of("h", "babeld"), 19)                 # babeld hung (SIGSTOP)
        os.kill(pid_of("s", "agent"), 19)                  # agent hung (SIGSTOP)
        os.kill(pid_of("e", "exporter"), 15)               # exporter gone
        subprocess.run(["ip", "netns", "exec", "tl-lab-r2", "ip", "link", "set", "r2-r3", "down"], check=True)
        cls.mesh = [lab("--impair", "r1-r3=loss:30"), lab("--cut", "gw-r1")]
        time.sleep(40)
        t["partition"] = time.time()
        cls.mesh.append(lab("--partition", "p1,p2"))
        # The neighbour lost for good stays lost past the half hour of the old rule.
        while time.monotonic() < t["faults"] + 3 + FOR_GOOD + 12:
            time.sleep(1)
        cls.firing_before_clear = firing_now()
        t["clear"] = time.time()
        cls.mesh += [lab("--restart", "k:babeld"), lab("--restart", "e:exporter"), lab("--impair", "r1-r3=none"),
                     lab("--mend", "all")]
        os.kill(pid_of("h", "babeld"), 18)
        os.kill(pid_of("s", "agent"), 18)
        subprocess.run(["ip", "netns", "exec", "tl-lab-r2", "ip", "link", "set", "r2-r3", "up"], check=True)
        deadline = time.time() + RESOLVE_WITHIN
        while time.time() < deadline and not cls.all_resolved():
            time.sleep(1)
        time.sleep(3)
        cls.sent = notifications()
        cls.unresolved_why = cls.why_unresolved()
        cls.firing_after = firing_now()
        # What the degraded-link rule saw at each evaluation, to tell why it flapped if it did.
        cls.degraded = {name: readings(q, t["wall_faults"], time.time()) for name, q in DEGRADED_PARTS.items()}
        cls.degraded["up"] = {(i, ""): v for (i, _), v in readings('up{job="tarnlet"}', t["wall_faults"], time.time()).items()}

    @classmethod
    def all_resolved(cls):
        last = {}
        for received, a in notifications():
            last[key_of(a)] = a["status"]
        return all(last.get(k) == "resolved" for k in EXPECTED)

    @classmethod
    def why_unresolved(cls):
        """For each expected alert whose last notification is not its resolution: what the lab
        shows of its cause now (for a node not scraped: see not_scraped_why)."""
        last = {}
        for received, a in notifications():
            last[key_of(a)] = a["status"]
        why = {}
        for key in EXPECTED:
            if last.get(key) != "resolved":
                why[key] = "\n" + (not_scraped_why(key[1][len("lab-"):]) if key[0] == "TarnletExporterDown"
                                   else "-- firing in Prometheus now: %s" % sorted(firing_now() or ()))
                print("%s not resolved:%s" % (key, why[key]), file=sys.stderr)
        return why

    def setUp(self):
        self.assertEqual(self.up.returncode, 0, self.up.stderr[-3000:] + self.up.stdout[-3000:])
        for r in self.mesh:
            self.assertEqual(r.returncode, 0, r.stderr)

    def firsts(self, status):
        out = {}
        for received, a in self.sent:
            if a["status"] == status:
                out.setdefault(key_of(a), received)
        return out

    def test_exactly_the_expected_alerts_reach_the_webhook(self):
        self.assertEqual({key_of(a) for _, a in self.before} - STANDING, set(),
                         "alerts before the faults")
        got = {key_of(a) for _, a in self.sent if a["status"] == "firing"}
        self.assertEqual(got - STANDING, set(EXPECTED))

    def test_each_alert_fires_within_its_time(self):
        first = self.firsts("firing")
        for key, (fault, within) in EXPECTED.items():
            with self.subTest(key=key, fault=fault):
                self.assertIn(key, first)
                since = self.times["partition"] if "cut off" in fault else self.times["wall_faults"]
                took = first[key] - since
                print("%-26s %-7s %-6s %-28s +%.0f s" % (key + (fault, took)), file=sys.stderr)
                self.assertGreater(took, 0)
                self.assertLessEqual(took, within)

    def test_each_alert_resolves_once_its_fault_is_cleared(self):
        firing, resolved = self.firsts("firing"), self.firsts("resolved")
        for key in EXPECTED:
            with self.subTest(key=key):
                why = self.unresolved_why.get(key, "")
                self.assertIn(key, resolved, why)
                self.assertGreater(resolved[key], self.times["clear"], "resolved before the fault was cleared")
                self.assertLessEqual(resolved[key] - self.times["clear"], RESOLVE_WITHIN, why)
                print("%-26s %-7s %-6s resolved +%.0f s after clearing" % (key + (resolved[key] - self.times["clear"],)),
                      file=sys.stderr)
        self.assertEqual((self.firing_after or set()) - STANDING, set())

    def test_a_lost_neighbour_stays_lost_past_the_half_hour(self):
        for key in [k for k in EXPECTED if k[0] == "TarnletBabelNeighbourLost"]:
            with self.subTest(key=key):
                self.assertIn(key, self.firing_before_clear or set())

    def test_no_alert_flaps(self):
        # One start per alert: every notification of it carries the same startsAt, and none
        # resolved it before the faults were cleared.
        for key in EXPECTED:
            with self.subTest(key=key):
                starts = {a["startsAt"] for _, a in self.sent if key_of(a) == key and a["status"] == "firing"}
                self.assertEqual(len(starts), 1, "%s%s" % (starts, self.degraded_steps(key)))
                if key[0] == "TarnletBabelLinkDegraded":
                    self.print_margin(key)
                early = [r for r, a in self.sent if key_of(a) == key and a["status"] == "resolved"
                         and r < self.times["clear"]]
                self.assertEqual(early, [])

    def degraded_steps(self, key):
        """For a degraded link: the evaluations from its first notification to the faults'
        clearing at which the rule's condition did not hold, and why."""
        if key[0] != "TarnletBabelLinkDegraded" or not hasattr(self, "degraded"):
            return ""
        link, d = key[1:], self.degraded
        avg, count, cost = (d[n].get(link, {}) for n in ("avg", "count", "cost"))
        up = d["up"].get((key[1], ""), {})
        out = []
        since = self.firsts("firing").get(key, self.times["clear"])
        for ts in sorted(set(avg) | set(count) | set(cost) | set(up)):
            if ts < since:
                continue
            if ts > self.times["clear"]:
                break
            if not (avg.get(ts, 0) > DEGRADED_AVERAGE and cost.get(ts, 65535) < 65535
                    and count.get(ts, 0) >= DEGRADED_READINGS):
                out.append("+%.0f s: average %s, readings %s, cost %s, scraped %s" % (
                    ts - self.times["wall_faults"], avg.get(ts), count.get(ts), cost.get(ts), up.get(ts)))
        return "; the rule's condition failed at (since the faults) " + "; ".join(out[-40:])

    def print_margin(self, key):
        """The least average the degraded-link rule saw from the alert's first notification to
        the faults' clearing: how far above its bound the lab's loss kept the link."""
        avg = self.degraded["avg"].get(key[1:], {}) if hasattr(self, "degraded") else {}
        since = self.firsts("firing").get(key, self.times["clear"])
        seen = [v for ts, v in avg.items() if since <= ts <= self.times["clear"]]
        if seen:
            print("%-26s %-7s %-6s average cost at least %.0f while firing (bound %d)"
                  % (key + (min(seen), DEGRADED_AVERAGE)), file=sys.stderr)

    def test_one_dead_babeld_is_one_alert(self):
        # Of the three alerts a dead babeld raises (its node unreachable, and lost by its two
        # neighbours), and a hung one, and the partition's lost nodes, only the cause is told.
        told = {(key_of(a), a["labels"].get("affected_instance")) for _, a in self.sent}
        for node in ("lab-k", "lab-h", "lab-p1", "lab-p2"):
            with self.subTest(node=node):
                about = {k for k, affected in told if affected == node}
                self.assertEqual(about, {("TarnletExporterDown", node, "")} if node in ("lab-k", "lab-h") else set())
        lost = {k for k, _ in told if k[0] == "TarnletBabelNeighbourLost"}
        self.assertEqual(lost, {("TarnletBabelNeighbourLost", "lab-gw", "gw-r1"),
                                ("TarnletBabelNeighbourLost", "lab-r1", "r1-gw")})

    def test_lab_stops_clean(self):
        self.assertIsNotNone(self.stop, "the lab's lock names another lab than ours")
        self.assertEqual(self.stop.returncode, 0, self.stop.stderr)
        ns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertEqual([l for l in ns.splitlines() if l.startswith("tl-lab-")], [])
        self.assertFalse(os.path.exists(STATE))


if __name__ == "__main__":
    tlharness.main()

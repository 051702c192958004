#!/usr/bin/env python3
# olsr_collector_test.py - the OLSR collector inside the agent, against scripted jsoninfo peers in network namespaces of its own
import concurrent.futures
import json
import os
import subprocess
import sys
import time
import unittest

import tlharness as th

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "olsr_peer.py")
MODULE = "core.routing.olsr"
TAG = "routing-olsr: "
MSG_CONNECT = "routing-olsr: Failed to connect to local OLSR instance."
MSG_TIMEOUT = "routing-olsr: Connection with local OLSR instance timed out."
MSG_PARSE = "routing-olsr: Parse error while processing jsoninfo output."
LIMIT_PAST = 6.5  # seconds after the agent's start, beyond the 5 s limit of its first acquisition


class Raw(str):
    """A number exactly as the daemon wrote it."""


def jsonc_text(value):
    """A value as json-c writes it by default (spaced, with \\/ for a slash)."""
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, dict):
        if not value:
            return "{ }"
        return "{ " + ", ".join("%s: %s" % (jsonc_text(k), jsonc_text(v)) for k, v in value.items()) + " }"
    if isinstance(value, list):
        if not value:
            return "[ ]"
        return "[ " + ", ".join(jsonc_text(v) for v in value) + " ]"
    if isinstance(value, str):
        return json.dumps(value).replace("/", "\\/")
    return json.dumps(value)


def as_pairs(value):
    """Nested value with every object as its list of (name, value) pairs, Raw numbers as numbers."""
    if isinstance(value, Raw):
        return json.loads(value)
    if isinstance(value, dict):
        return [(k, as_pairs(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [as_pairs(v) for v in value]
    return value


def loads_pairs(text):
    return json.loads(text, object_pairs_hook=lambda items: [(k, v) for k, v in items])


DATA_06 = {
    "router_id": "10.96.1.1",
    "exported_routes": [{"dst_prefix": "10.95.17.0/24"}],
    "link_local": ["10.96.1.1%ab6", "10.96.2.1%ac6"],
    "neighbours": [
        {"address": "10.96.2.3", "lq": Raw("0.592"), "ilq": Raw("0.592"), "cost": 2920, "interface": "ac6"},
        {"address": "10.96.1.2", "lq": Raw("0.604"), "ilq": Raw("0.568"), "cost": 2981, "interface": "ab6"},
    ],
}
DATA_09 = {
    "router_id": "10.96.1.1",
    "exported_routes": [{"dst_prefix": "10.95.14.0/24"}],
    "link_local": ["10.96.1.1%ab9", "10.96.2.1%ac9"],
    "neighbours": [
        {"address": "10.96.1.2", "lq": Raw("0.623000"), "ilq": Raw("0.604000"), "cost": Raw("2.655273"),
         "interface": "ab9"},
        {"address": "10.96.2.3", "lq": Raw("0.611000"), "ilq": Raw("0.399000"), "cost": Raw("4.085938"),
         "interface": "ac9"},
    ],
}
EMPTY = {}
F06 = th.fixture("olsrd-0.6-jsoninfo.json")
F09 = th.fixture("olsrd-0.9-jsoninfo.json")

# name: (peer arguments or None for no listener, expected data object, expected message or None)
SCENARIOS = {
    "whole-0.6": (["--answer", F06], DATA_06, None),
    "whole-0.9": (["--answer", F09], DATA_09, None),
    "bytes-0.6": (["--answer", F06, "--piece", "1", "--pause", "0.1"], DATA_06, None),
    "pieces-0.9": (["--answer", F09, "--piece", "3", "--pause", "0.3"], DATA_09, None),
    "delayed-0.9": (["--answer", F09, "--delay", "1.5"], DATA_09, None),
    "kept-open-0.6": (["--answer", F06, "--keep-open"], DATA_06, None),
    "kept-open-pieces-0.9": (["--answer", F09, "--keep-open", "--piece", "1000", "--pause", "20"], DATA_09, None),
    "silent": (["--mode", "silent"], EMPTY, MSG_TIMEOUT),
    "truncated-0.9": (["--answer", F09, "--mode", "truncate"], EMPTY, None),
    "closed-at-once": (["--mode", "close"], EMPTY, None),
    "header-0.6": (["--answer", F06, "--prefix", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"],
                   EMPTY, MSG_PARSE),
    "number-header-0.9": (["--answer", F09, "--prefix", "200 OK\n\n"], EMPTY, MSG_PARSE),
    "garbage": (["--answer", os.path.join(HERE, "olsr_peer.py")], EMPTY, MSG_PARSE),
    "no-listener": (None, EMPTY, MSG_CONNECT),
}


def read_feed(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    if not text.endswith("\n"):
        return None
    try:
        doc = json.loads(text)
    except ValueError:
        return None
    return text if MODULE in doc else None


def run_scenario(index, name, peer_args):
    module = th.env_path("TL_OLSR_COLLECTOR")
    ns = th.NetNS("tl-olsr-%d-%d" % (os.getpid(), index))
    sb = None
    peer = None
    agent = None
    out = {"name": name}
    try:
        sb = th.Sandbox(netns=ns.name)
        sb.install_module(module, "olsr-collector.so")
        # The feed link lies inside the sandbox: scenarios run side by side.
        sb.configure_feed("/var/run/tl-olsr-feed")
        sb.start_bus()
        if peer_args is not None:
            peer = ns.popen([sys.executable, PEER] + peer_args, stdout=subprocess.PIPE, text=True)
            first = peer.stdout.readline()
            if "listening" not in first:
                raise AssertionError("peer of %s did not listen: %r" % (name, first))
        started = time.monotonic()
        agent = th.Agent(sb)
        out["feed"] = th.wait_for(lambda: read_feed(sb.feed), 20.0)
        out["elapsed"] = time.monotonic() - started
        out["bus"] = sb.bus_call("tarnlet.agent", "get_data", {"module": MODULE})
        if peer is not None:
            try:
                peer.wait(15)
            except subprocess.TimeoutExpired:
                peer.kill()
                peer.wait(5)
            out["events"] = [json.loads(line) for line in peer.stdout.read().splitlines() if line.strip()]
        # Past the time limit of the first acquisition: an ended acquisition leaves no timer
        # behind, so nothing more may be logged or handed over.
        time.sleep(max(0.0, started + LIMIT_PAST - time.monotonic()))
        out["feed_later"] = read_feed(sb.feed)
        # The agent's TCP sockets in the namespace (ss names the owning process).
        out["tcp"] = [l for l in ns.run("ss", "-tanp", capture_output=True, text=True).stdout.splitlines()
                      if "tarnlet" in l]
        out["rc"] = agent.stop()
        out["log"] = agent.log()
        return out
    finally:
        if peer is not None and peer.poll() is None:
            peer.kill()
            peer.wait(5)
        if sb is not None:
            sb.cleanup()
        ns.cleanup()


class OlsrCollectorAgainstPeers(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        reason = th.root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        for var in ("TL_OLSR_COLLECTOR", "TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS"):
            if th.env_path(var) is None:
                raise unittest.SkipTest("%s not built" % var)
        # The slow cases (time limit, delay) run alongside the others, each in its own namespace.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(SCENARIOS)) as pool:
            futures = {name: pool.submit(run_scenario, i, name, behaviour[0])
                       for i, (name, behaviour) in enumerate(SCENARIOS.items())}
            cls.results = {name: f.result() for name, f in futures.items()}

    def result(self, name):
        r = self.results[name]
        self.assertIsNotNone(r["feed"], "%s: no feed written; agent log:\n%s" % (name, "\n".join(r["log"])))
        return r

    def test_feed_and_get_data_hold_the_exact_data_object(self):
        for name, (_, data, _) in SCENARIOS.items():
            with self.subTest(name):
                r = self.result(name)
                full = dict(data)
                full["_meta"] = {"version": 1}
                self.assertEqual(r["feed"], jsonc_text({MODULE: full}) + "\n")
                self.assertEqual(r["feed_later"], r["feed"])
                status, reply, err = r["bus"]
                self.assertEqual(status, 0, err)
                self.assertEqual(as_pairs({MODULE: full}), as_pairs_of_reply(reply))

    def test_each_failure_logs_its_one_message(self):
        for name, (_, _, message) in SCENARIOS.items():
            with self.subTest(name):
                r = self.result(name)
                lines = [l for l in r["log"] if TAG in l]
                if message is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(message, lines[0])

    def test_request_is_the_single_line(self):
        for name, (args, _, _) in SCENARIOS.items():
            if args is None or "close" in args:
                continue
            with self.subTest(name):
                r = self.result(name)
                requests = [e["data"] for e in r["events"] if e["event"] == "request"]
                self.assertEqual(requests, ["/config/interfaces/links\n"])
                self.assertEqual([e for e in r["events"] if e["event"] == "extra_request_bytes"], [])

    def test_module_closes_the_connection_once_the_object_is_complete(self):
        for name in ("kept-open-0.6", "kept-open-pieces-0.9"):
            with self.subTest(name):
                r = self.result(name)
                closed = [e for e in r["events"] if e["event"] == "client_closed"]
                self.assertEqual(len(closed), 1, r["events"])
                self.assertLess(closed[0]["since_sent"], 2.0)
                self.assertEqual(closed[0]["extra"], "")

    def test_time_limit_ends_a_silent_conversation_after_five_seconds(self):
        r = self.result("silent")
        closed = [e for e in r["events"] if e["event"] == "client_closed"]
        self.assertEqual(len(closed), 1, r["events"])
        self.assertGreaterEqual(closed[0]["since_accept"], 4.5)
        self.assertLess(closed[0]["since_accept"], 7.0)
        self.assertGreaterEqual(r["elapsed"], 4.5)

    def test_no_socket_is_left_open_after_any_ending(self):
        for name in SCENARIOS:
            with self.subTest(name):
                self.assertEqual(self.result(name)["tcp"], [])

    def test_agent_exits_cleanly(self):
        for name in SCENARIOS:
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r["rc"], 0)
                self.assertEqual([l for l in r["log"] if "Sanitizer" in l or "runtime error" in l], [])


def as_pairs_of_reply(reply):
    return loads_pairs(json.dumps(reply))


if __name__ == "__main__":
    th.main()

#!/usr/bin/env python3
# test_peer_faults.py - the agent with both collectors against peers that refuse, stall, drip, cut, reset, babble and flood
#
# Every case runs in a network namespace of its own, all side by side: the agent, its bus and one
# hostile peer per collector, which misbehaves on the first connection and answers well on the
# second (30 s later, the modules' interval). While the first acquisition waits on its peer,
# get_data is called every 50 ms; after each round the agent's descriptors, data and peak memory
# are taken. Floods run as fast as the agent takes them, or at fixed rates; each ends at the
# limit of what one acquisition keeps (or at the time limit when nothing accumulates), and
# the agent's peak memory stays within a fixed bound whatever the flood, one collector's or both.
import concurrent.futures
import json
import os
import sys
import time
import unittest

import tlharness as th
import reltest as rt

SANITIZED = th.sanitized()
FIRST_ROUND_S = 25      # the time limit is 5 s; a starved loop shows as a longer first round
SECOND_ROUND_S = 60     # 30 s after the first round ended
PROBE_MS = 5500         # get_data throughout the time limit
PEAK_LIMIT_KB = 16 * 1024  # the agent's peak memory under any of these peers (normal build)

# name: olsr plan, babel plan, peer options, data after the first round (olsr, babel), messages.
# Data: "full" the whole answer, "empty" nothing taken, "sub" part of the answer, "lines" and "routes" a
# flood's entries up to their limit, "self" the router id that a flood of self lines kept setting.
# Messages: the key of the one message each collector logs, None for none, or a tuple of allowed ones.
CASES = {
    "good": ("good", "good", {}, ("full", "full"), (None, None)),
    "refuse": ("refuse", "refuse", {}, ("empty", "empty"), ("connect", "connect")),
    "silent": ("silent,good", "silent,good", {}, ("empty", "empty"), ("timeout", "timeout")),
    "drip-50ms": ("drip,good", "drip,good", {}, ("empty", "sub"), ("timeout", "timeout")),
    "close-midway": ("midclose,good", "midclose,good", {}, ("empty", "sub"), (None, None)),
    "reset-midway": ("reset,good", "reset,good", {}, ("empty", "sub"), (None, (None, "connect"))),
    "garbage": ("garbage,good", "garbage,good", {}, ("empty", "empty"), ("parse", None)),
    "flood-olsr-string": ("flood,good", "good", {}, ("empty", "full"), ("bytes", None)),
    "flood-olsr-string-16MBps": ("flood,good", "good", {"olsr": ["--rate", "16e6"]},
                                 ("empty", "full"), ("bytes", None)),
    "flood-olsr-string-64MBps": ("flood,good", "good", {"olsr": ["--rate", "64e6"]},
                                 ("empty", "full"), ("bytes", None)),
    "flood-olsr-values": ("floodvalues,good", "good", {}, ("empty", "full"), ("values", None)),
    "flood-same-member": ("floodsame,good", "floodsame,good", {}, ("empty", "self"), ("values", "timeout")),
    "flood-babel-line": ("good", "flood,good", {}, ("full", "empty"), (None, "timeout")),
    "flood-babel-routes": ("good", "floodroutes,good", {}, ("full", "routes"), (None, "routes")),
    "flood-both": ("flood,good", "floodlines,good", {}, ("empty", "lines"), ("bytes", "neighbours")),
}
# The instrumented agent keeps every freed block a while: its line floods are paced more slowly.
for rate in ((0.05, 0.2) if SANITIZED else (1, 4)):
    CASES["flood-babel-lines-%gMBps" % rate] = ("good", "floodlines,good", {"babel": ["--rate", "%g" % (rate * 1e6)]},
                                                 ("full", "lines"), (None, "neighbours"))

FULL = {"olsr": rt.DATA_OLSR_06, "babel": rt.DATA_BABEL}
# The entries that a flood of them leaves, up to the collector's limit.
FLOOD_ENTRIES = {
    "lines": ("neighbours", rt.MAX_NEIGHBOURS, {"address": "fe80::99", "interface": "eth0", "reachability": 65535,
                                                "rxcost": 96, "txcost": 96, "cost": 96}),
    "routes": ("exported_routes", rt.MAX_EXPORTED_ROUTES, {"dst_prefix": "10.9.9.0/24", "src_prefix": "::/0",
                                                           "metric": 0}),
}
EMPTY = {"olsr": rt.EMPTY_OLSR, "babel": rt.EMPTY_BABEL}
MODULE = {"olsr": rt.OLSR, "babel": rt.BABEL}


def run_case(index, name, case):
    olsr_plan, babel_plan, options, _, _ = case
    plans = {"olsr": olsr_plan, "babel": babel_plan}
    out = {"name": name}
    node = rt.Node("tl-relf-%d-%d" % (os.getpid() % 100000, index))
    try:
        node.sandbox.configure_feed("/run/tarnlet_feed")
        node.start_bus()
        for proto, plan in plans.items():
            if plan != "refuse":
                node.peer(proto, plan, extra=options.get(proto, ()))
        started = time.monotonic()
        agent = node.start_agent()
        # The bus object is registered right after the modules have loaded, before the
        # first acquisitions start; the probe runs from then on while they wait on their peers.
        if not th.wait_for(lambda: agent.count("Loaded module") == 2, 15, 0.01):
            raise AssertionError("modules did not load; log:\n" + "\n".join(agent.log()))
        out["probe"] = node.probe(PROBE_MS, 50)

        def round_over(n):
            for proto, plan in plans.items():
                if plan == "refuse" and n == 0:
                    if agent.count(rt.MSG[(proto, "connect")]) < 1:
                        return False
                elif not node.acquisition_over(proto, n if plan != "refuse" else n - 1):
                    return False
            return True

        first = th.wait_for(lambda: round_over(0) or not agent.alive(), FIRST_ROUND_S, 0.05)
        out["first_s"] = time.monotonic() - started
        out["alive_first"] = agent.alive()
        if not first or not agent.alive():
            raise AssertionError("first round of %s did not end (alive: %s); log:\n%s"
                                 % (name, agent.alive(), "\n".join(agent.log())))
        out["peak_kb"] = node.rss_kb(peak=True)
        out["rss_after_kb"] = node.rss_kb(peak=False)
        out["data_first"] = {p: node.get_data(MODULE[p]) for p in plans}
        asked = time.monotonic()
        out["whole_first"] = node.get_data()
        out["whole_first_s"] = time.monotonic() - asked
        out["alive_first"] = agent.alive()
        if not agent.alive():
            raise AssertionError("agent ended with status %s once asked for the first round's data; log:\n%s"
                                 % (agent.wait(5), "\n".join(agent.log()[-10:])))
        out["fds_first"] = node.fds()
        out["peer_first"] = {p: node.peers[p].served(0) for p in node.peers}
        out["feed_first"] = rt_feed(node)
        out["log_first"] = agent.log()

        for proto, plan in plans.items():
            if plan == "refuse":
                node.peer(proto, "good")
        second = th.wait_for(lambda: round_over(1) or not agent.alive(), SECOND_ROUND_S, 0.1)
        out["alive_second"] = agent.alive()
        if not second or not agent.alive():
            raise AssertionError("second round of %s did not end (alive: %s); log:\n%s"
                                 % (name, agent.alive(), "\n".join(agent.log())))
        out["second_s"] = time.monotonic() - started
        out["data_second"] = node.get_data()
        out["feed_second"] = rt_feed(node)
        out["fds_second"] = node.fds()
        out["log"] = agent.log()
        out["rc"] = agent.stop()
        out["log"] = agent.log()
        return out
    finally:
        node.cleanup()


def rt_feed(node):
    try:
        with open(node.sandbox.feed) as f:
            text = f.read()
    except OSError:
        return None
    return json.loads(text) if text.endswith("\n") else text


class PeerFaults(unittest.TestCase):
    results = {}
    figures = rt.Figures("peer-faults")

    @classmethod
    def setUpClass(cls):
        rt.require("TL_TARNLET_AGENT", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD",
                   "TL_HOST_BUS", "TL_BUS_LOAD_CLIENT")
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
            futures = {name: pool.submit(run_case, i, name, case) for i, (name, case) in enumerate(CASES.items())}
            for name, f in futures.items():
                try:
                    cls.results[name] = f.result()
                except Exception as e:  # reported by every test that needs the case
                    cls.results[name] = {"name": name, "error": "%s: %s" % (type(e).__name__, e)}
        cls.report()

    @classmethod
    def report(cls):
        fig = cls.figures
        control = cls.results.get("good", {}).get("peak_kb")
        for name in CASES:
            r = cls.results[name]
            if "error" in r:
                fig.add("%-26s FAILED: %s" % (name, r["error"].splitlines()[0]))
                continue
            lat = r["probe"]["latencies_us"]
            sent = {p: (e or {}).get("sent") for p, e in r["peer_first"].items()}
            took = {p: (e or {}).get("seconds") for p, e in r["peer_first"].items()}
            fig.add("%-26s get_data while stalled: %d calls, p50 %.1f ms, max %.1f ms | first round %.1f s "
                    "(peer held olsr %s s, babel %s s) | peak RSS %d kB (after %d kB) | sent olsr %s B, babel %s B"
                    % (name, len(lat), rt.percentile(lat, 50) / 1000.0, max(lat) / 1000.0, r["first_s"],
                       took.get("olsr"), took.get("babel"), r["peak_kb"], r["rss_after_kb"],
                       sent.get("olsr"), sent.get("babel")))
        if SANITIZED:
            fig.add("(sanitized build: the allocator holds freed blocks in quarantine and adds shadow memory; "
                    "peaks here are not the product's)")
        for name in CASES:
            r = cls.results[name]
            if "error" in r or not name.startswith("flood") or control is None:
                continue
            sent = sum((e or {}).get("sent") or 0 for e in r["peer_first"].values() if e)
            grown = r["peak_kb"] - control
            line = "%-26s memory: peak %d kB = control %+d kB for %.1f MB sent" % (
                name, r["peak_kb"], grown, sent / 1e6)
            if sent > 0:
                line += " (%.2f kB of peak per kB sent)" % (grown * 1024.0 / sent)
            status, reply = r["data_first"]["babel"]
            if CASES[name][3][1] in FLOOD_ENTRIES:
                member = FLOOD_ENTRIES[CASES[name][3][1]][0]
                entries = len(((r["feed_first"] or {}).get(rt.BABEL) or {}).get(member, []))
                line += "; %d %s entries kept; get_data of the module then: status %s, %s; " \
                        "of all modules: status %s, %s, in %.2f s" % (
                            entries, member, status, "no data" if reply is None else "%d bytes" % len(json.dumps(reply)),
                            r["whole_first"][0], "no data" if r["whole_first"][1] is None else "data",
                            r["whole_first_s"])
            fig.add(line)
        fig.write()

    def result(self, name):
        r = self.results[name]
        if "error" in r:
            self.fail("%s: %s" % (name, r["error"]))
        return r

    def test_agent_survives_every_fault_and_ends_cleanly(self):
        for name in CASES:
            with self.subTest(name):
                r = self.result(name)
                self.assertTrue(r["alive_first"] and r["alive_second"])
                self.assertEqual(r["rc"], 0, r["log"][-20:])
                self.assertEqual(rt.sanitizer_lines(r["log"]), [])

    def test_get_data_answers_promptly_while_a_collector_waits(self):
        for name in CASES:
            with self.subTest(name):
                r = self.result(name)
                p = r["probe"]
                self.assertEqual(p["status"], {"0": len(p["latencies_us"])}, p["status"])
                self.assertEqual(p["no_reply"], 0)
                self.assertLess(max(p["latencies_us"]), 2e6, "get_data waited on a collector")
                self.assertGreater(len(p["latencies_us"]), 10)
                # Whatever the collectors are doing, a reply holds a finished acquisition's data.
                for target, replies in rt.reply_texts(p).items():
                    for doc, _ in replies:
                        for proto, module in MODULE.items():
                            if module in doc:
                                got = doc[module]
                                first = (r["data_first"][proto][1] or {}).get(module)
                                self.assertTrue(got in (EMPTY[proto], {"_meta": rt.META}, first) or
                                                rt.is_subdocument(got, FULL[proto]), (target, got))

    def test_time_limit_ends_a_stalled_or_flooded_acquisition(self):
        for name, case in CASES.items():
            with self.subTest(name):
                r = self.result(name)
                for proto, msg in zip(("olsr", "babel"), case[4]):
                    if msg == "timeout":
                        held = r["peer_first"][proto]["seconds"]
                        self.assertGreater(held, 4.5)
                        self.assertLess(held, 9.0, "the 5 s limit overran: the event loop was starved")

    def test_acquisition_after_the_fault_holds_what_was_taken(self):
        for name, case in CASES.items():
            with self.subTest(name):
                r = self.result(name)
                for proto, want in zip(("olsr", "babel"), case[3]):
                    status, reply = r["data_first"][proto]
                    self.assertEqual(status, 0)
                    got = reply[MODULE[proto]]
                    self.assertEqual(r["whole_first"][1][MODULE[proto]], got)
                    self.assertEqual(r["feed_first"][MODULE[proto]], got)
                    if want in FLOOD_ENTRIES:
                        member, limit, entry = FLOOD_ENTRIES[want]
                        self.assertEqual(got, {"link_local": [], member: [entry] * limit, "_meta": rt.META})
                        continue
                    if want == "full":
                        self.assertEqual(got, FULL[proto])
                    elif want == "empty":
                        self.assertEqual(got, EMPTY[proto])
                    elif want == "self":
                        self.assertEqual(got, {"link_local": [], "router_id": "1", "_meta": rt.META})
                    else:
                        self.assertTrue(rt.is_subdocument(got, FULL[proto]), got)
                        self.assertIn("link_local", got)

    def test_next_acquisition_is_correct_in_the_reply_and_the_feed(self):
        want = {rt.BABEL: rt.DATA_BABEL, rt.OLSR: rt.DATA_OLSR_06}
        for name in CASES:
            with self.subTest(name):
                r = self.result(name)
                status, reply = r["data_second"]
                self.assertEqual(status, 0)
                self.assertEqual(reply, want)
                self.assertEqual(r["feed_second"], want)

    def test_no_descriptor_stays_open(self):
        control = self.result("good")["fds_second"]
        for name in CASES:
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r["fds_first"], r["fds_second"])
                self.assertEqual(r["fds_second"], control)

    def test_each_fault_logs_its_message_once(self):
        for name, case in CASES.items():
            with self.subTest(name):
                r = self.result(name)
                for proto, msg in zip(("olsr", "babel"), case[4]):
                    lines = [l.split("tl-agent: ", 1)[-1] for l in r["log"] if rt.TAGS[proto] in l]
                    allowed = msg if isinstance(msg, tuple) else (msg,)
                    expected = [[] if m is None else [rt.MSG[(proto, m)]] for m in allowed]
                    self.assertIn(lines, expected)

    def test_peak_memory_stays_bounded_under_every_peer(self):
        # The sanitized build's allocator holds freed blocks and adds shadow memory: its peaks are reported only.
        if SANITIZED:
            self.skipTest("peak memory of the instrumented agent is reported, not judged")
        for name in CASES:
            with self.subTest(name):
                self.assertLessEqual(self.result(name)["peak_kb"], PEAK_LIMIT_KB)

    def test_endless_line_keeps_the_agent_small(self):
        # The stream's read buffer bounds an unfinished line: the agent stays at its usual size.
        control = self.result("good")["peak_kb"]
        r = self.result("flood-babel-line")
        self.assertLess(r["peak_kb"], control + 8192, (r["peak_kb"], control))


if __name__ == "__main__":
    th.main()

#!/usr/bin/env python3
# test_bus_load.py - 50 bus clients calling get_data 200 times each while both collectors acquire, then while idle
#
# The peers spread their first answers over a few seconds, so that the loads run while both
# collectors are reading: one as fast as the clients go, then one paced at a call every 20 ms per
# client, during which the acquisitions end. A third load, as fast as they go, runs once the agent
# is idle.
# Every call must be answered with status 0 and a document that is the data of a finished
# acquisition (before the first one ends: "_meta" alone), and no client may see a module go
# back to older data. Calls per second and latency percentiles are figures, not checks.
import json
import os
import subprocess
import unittest

import tlharness as th
import reltest as rt

CLIENTS = 50
CALLS = 200
SPREAD_S = "3"
PACE_MS = 20
INITIAL = {"_meta": rt.META}
FULL = {rt.OLSR: rt.DATA_OLSR_06, rt.BABEL: rt.DATA_BABEL}


def load(node, pace_ms=0):
    """Runs CLIENTS clients at once; returns their parsed figures."""
    argv = [th.env_path("TL_BUS_LOAD_CLIENT"), "-s", node.sandbox.bus_socket, "-n", str(CALLS), "-g",
            "-p", "mix", "-m", rt.OLSR, "-m", rt.BABEL, "-t", "30", "-i", str(pace_ms)]
    procs = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(CLIENTS)]
    try:
        for p in procs:
            line = p.stdout.readline()
            if line.strip() != b"ready":
                raise AssertionError("client did not get ready: %r %r" % (line, p.stderr.read()))
        for p in procs:
            p.stdin.write(b"g")
            p.stdin.flush()
        results = []
        for p in procs:
            out, err = p.communicate(timeout=180)
            if p.returncode != 0:
                raise AssertionError("client failed: %s" % err.decode())
            results.append(json.loads(out))
        return results
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(5)


def summary(results):
    latencies = [l for r in results for l in r["latencies_us"]]
    first = min(r["first_us"] for r in results)
    last = max(r["last_us"] for r in results)
    wall = (last - first) / 1e6
    return {"calls": len(latencies), "wall_s": wall, "per_s": len(latencies) / wall if wall else 0,
            "p50_ms": rt.percentile(latencies, 50) / 1000.0, "p99_ms": rt.percentile(latencies, 99) / 1000.0,
            "max_ms": max(latencies) / 1000.0}


class BusLoad(unittest.TestCase):
    figures = rt.Figures("bus-load")

    @classmethod
    def setUpClass(cls):
        rt.require("TL_TARNLET_AGENT", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD",
                   "TL_HOST_BUS", "TL_BUS_LOAD_CLIENT")
        node = rt.Node("tl-rell-%d" % (os.getpid() % 100000))
        cls.node = node
        try:
            node.start_bus()
            node.peer("olsr", "good", extra=["--spread-first", SPREAD_S])
            node.peer("babel", "good", extra=["--spread-first", SPREAD_S])
            agent = node.start_agent()
            if not th.wait_for(lambda: node.get_data(timeout=2)[0] == 0, 15, 0.05):
                raise AssertionError("agent never served get_data")
            cls.busy = load(node)
            cls.acquiring_after_busy = node.collector_sockets("olsr") + node.collector_sockets("babel")
            cls.paced = load(node, PACE_MS)
            over = th.wait_for(lambda: node.acquisition_over("olsr", 0) and node.acquisition_over("babel", 0),
                               20, 0.05)
            if not over:
                raise AssertionError("first acquisitions did not end")
            cls.fds_before_idle = node.fds()
            cls.idle = load(node)
            cls.fds_after = node.fds()
            cls.peak_kb = node.rss_kb(peak=True)
            cls.final = node.get_data()
            cls.alive = agent.alive()
            cls.rc = agent.stop()
            cls.log = agent.log()
        except Exception:
            node.cleanup()
            raise
        loads = (("as fast as they go while acquiring", cls.busy),
                 ("one every %d ms while the acquisitions end" % PACE_MS, cls.paced),
                 ("as fast as they go, agent idle", cls.idle))
        for name, results in loads:
            s = summary(results)
            seen = {"initial": 0, "full": 0}
            for r in results:
                for t in r["targets"]:
                    for rep in t["replies"]:
                        doc = json.loads(rep["text"])
                        for module in (rt.OLSR, rt.BABEL):
                            if module in doc:
                                seen["full" if doc[module] == FULL[module] else "initial"] += rep["count"]
            cls.figures.add("%d clients x %d get_data %s: %d calls in %.2f s = %.0f calls/s; latency p50 %.2f ms, "
                            "p99 %.2f ms, max %.2f ms; module tables before/after their first acquisition: %d/%d"
                            % (CLIENTS, CALLS, name, s["calls"], s["wall_s"], s["per_s"], s["p50_ms"], s["p99_ms"],
                               s["max_ms"], seen["initial"], seen["full"]))
        cls.figures.add("collectors still reading when the first load ended: %d of 2; agent peak RSS over the "
                        "loads: %d kB; descriptors %d before the idle load, %d after"
                        % (cls.acquiring_after_busy, cls.peak_kb, len(cls.fds_before_idle), len(cls.fds_after)))
        cls.figures.write()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def check_replies(self, results):
        for r in results:
            self.assertEqual(r["status"], {"0": CALLS})
            self.assertEqual(r["no_reply"], 0)
            self.assertEqual(len(r["latencies_us"]), CALLS)
            for t in r["targets"]:
                docs = [json.loads(rep["text"]) for rep in t["replies"]]
                modules = [t["module"]] if t["module"] else [rt.BABEL, rt.OLSR]
                for doc in docs:
                    self.assertEqual(sorted(doc), sorted(modules))
                    for module in modules:
                        self.assertIn(doc[module], (INITIAL, FULL[module]), module)
                # Replies come in the order of the calls: a module never goes back to older data.
                for module in modules:
                    states = [docs[ord(c) - ord("a")][module] == FULL[module] for c in t["sequence"]]
                    first_full = states.index(True) if True in states else len(states)
                    self.assertTrue(all(states[first_full:]), (module, t["sequence"]))

    def test_every_call_during_the_acquisitions_gets_a_correct_document(self):
        self.check_replies(self.busy)
        self.check_replies(self.paced)

    def test_every_call_of_the_idle_agent_gets_the_full_document(self):
        self.check_replies(self.idle)
        for r in self.idle:
            for t in r["targets"]:
                self.assertEqual(len(t["replies"]), 1)
                doc = json.loads(t["replies"][0]["text"])
                self.assertEqual(doc, {m: FULL[m] for m in doc})

    def test_agent_ends_cleanly_and_keeps_its_descriptors(self):
        self.assertTrue(self.alive)
        self.assertEqual(self.rc, 0)
        self.assertEqual(self.fds_before_idle, self.fds_after)
        self.assertEqual(rt.sanitizer_lines(self.log), [])
        self.assertEqual(self.final, (0, FULL))


if __name__ == "__main__":
    th.main()

#!/usr/bin/env python3
# test_soak.py - thousands of acquisitions per collector against a peer that alternates good answers and faults
#
# The soak driver runs the collector through the core library as the agent does, one acquisition
# right after the other, in lock-step with the hostile peer: before each one the peer names its
# next behaviour. Fast faults alternate with good answers; a silent peer, a dripping one and a
# (paced) flood come once each, early. Both collectors soak side by side, each in a namespace of
# its own. Under the sanitizers LeakSanitizer checks at the driver's exit that nothing leaked.
import concurrent.futures
import json
import os
import subprocess
import sys
import unittest

import tlharness as th
import reltest as rt

SANITIZED = th.sanitized()
MAX_ACQUISITIONS = 8000 if SANITIZED else 30000
SECONDS = 30 if SANITIZED else 50
MIN_ACQUISITIONS = 1000
CYCLE = "good,midclose,good,reset,good,garbage,good,refuse,good,close"
SLOW = "silent@100,drip@200,flood@300"
FLOOD_RATE = "8e6" if SANITIZED else "32e6"
WARM_UP = 400   # past the slow ones, so that the tokener and stream buffers have seen their largest
# Without the per-thread cache the C library's count of bytes in use is exact: a cache that fills
# up slowly over thousands of differently sized blocks would read as a slow leak.
DRIVER_ENV = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0")
# One late, larger buffer of the parser or a stream (about 5 KB, seen now and then on a loaded
# machine) is no leak; a leak grows with the acquisitions and soon passes this.
HEAP_SLACK = 8192

FULL = {"olsr": rt.DATA_OLSR_06, "babel": rt.DATA_BABEL}
EMPTY = {"olsr": rt.EMPTY_OLSR, "babel": rt.EMPTY_BABEL}
# Behaviours after which the data object holds a part of the answer (Babel keeps what it read).
PARTIAL = {"olsr": set(), "babel": {"midclose", "reset", "drip"}}


def soak(index, proto):
    node = rt.Node("tl-rels-%d-%d" % (os.getpid() % 100000, index), modules=(proto,))
    try:
        node.start_bus()
        control = node.sandbox.path("control.sock")
        node.peer(proto, CYCLE, extra=["--cycle", "--at", SLOW, "--rate", FLOOD_RATE, "--control", control])
        p = node.sandbox.spawn([th.env_path("TL_SOAK_DRIVER"), "-s", node.sandbox.bus_socket, "-c", control,
                                "-n", str(MAX_ACQUISITIONS), "-t", str(SECONDS), "-w", str(WARM_UP)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=DRIVER_ENV)
        out, err = p.communicate(timeout=SECONDS + 120)
        err = err.decode("utf-8", "replace")
        lines = [l for l in out.decode().splitlines() if l.startswith("{")]
        return {"rc": p.returncode, "figures": json.loads(lines[-1]) if lines else None,
                "stderr": err, "peer": node.peers[proto].events()}
    finally:
        node.cleanup()


class Soak(unittest.TestCase):
    results = {}
    figures = rt.Figures("soak")

    @classmethod
    def setUpClass(cls):
        rt.require("TL_SOAK_DRIVER", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD")
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            futures = {proto: pool.submit(soak, i, proto) for i, proto in enumerate(("olsr", "babel"))}
            for proto, f in futures.items():
                try:
                    cls.results[proto] = f.result()
                except Exception as e:
                    cls.results[proto] = {"error": "%s: %s" % (type(e).__name__, e)}
        for proto in ("olsr", "babel"):
            r = cls.results[proto]
            f = r.get("figures")
            if not f:
                cls.figures.add("%s soak FAILED: %s" % (proto, r.get("error") or r.get("stderr", "")[-500:]))
                continue
            per_mode = ", ".join("%s %d" % (m, v["count"]) for m, v in sorted(f["modes"].items()))
            heap = "heap in use %d -> %d B" % (f["heap_warm"], f["heap_end"]) if not SANITIZED else \
                "heap checked by LeakSanitizer at exit"
            cls.figures.add("%s soak: %d acquisitions in %.1f s (%.0f/s): %s | descriptors %d..%d (warm %d, end %d) "
                            "| %s | RSS %d -> %d kB, peak %d kB"
                            % (proto, f["finishes"], f["seconds"], f["finishes"] / max(f["seconds"], 0.001),
                               per_mode, f["fds_min"], f["fds_max"], f["fds_warm"], f["fds_end"], heap,
                               f["rss_warm_kb"], f["rss_end_kb"], f["peak_rss_kb"]))
        cls.figures.write()

    def figures_of(self, proto):
        r = self.results[proto]
        if "error" in r:
            self.fail(r["error"])
        self.assertEqual(r["rc"], 0, r["stderr"][-3000:])
        self.assertEqual(rt.sanitizer_lines(r["stderr"].splitlines()), [])
        self.assertIsNotNone(r["figures"], r["stderr"][-3000:])
        return r["figures"]

    def check(self, proto):
        f = self.figures_of(proto)
        self.assertGreaterEqual(f["finishes"], MIN_ACQUISITIONS)
        # Every start ended exactly once, and a start during an acquisition was refused.
        self.assertEqual(f["starts"], f["finishes"])
        self.assertEqual(f["foreign_finishes"], 0)
        self.assertEqual(f["accepted_restarts"], 0)
        self.assertEqual(f["start_failures"], 0)
        # Descriptors flat from the first acquisition to the last.
        self.assertEqual(f["fds_min"], f["fds_max"])
        self.assertEqual(f["fds_end"], f["fds_warm"])
        if not SANITIZED:
            self.assertLess(abs(f["heap_end"] - f["heap_warm"]), HEAP_SLACK, (f["heap_warm"], f["heap_end"]))
        modes = f["modes"]
        self.assertEqual(set(modes), set(CYCLE.split(",")) | {m.split("@")[0] for m in SLOW.split(",")})
        for mode, m in modes.items():
            with self.subTest(mode=mode):
                docs = [json.loads(text) for text in m["data"]]
                if mode == "good":
                    self.assertEqual(docs, [FULL[proto]])
                elif mode in PARTIAL[proto]:
                    for d in docs:
                        self.assertTrue(rt.is_subdocument(d, FULL[proto]), d)
                        self.assertIn("link_local", d)
                else:
                    self.assertEqual(docs, [EMPTY[proto]])
        # The peer saw every connection but the refused ones, and each of them closed.
        served = [e for e in self.results[proto]["peer"] if e.get("event") == "served"]
        self.assertEqual(len(served), f["finishes"] - modes["refuse"]["count"])
        return f

    def test_olsr_collector_soak(self):
        self.check("olsr")

    def test_babel_collector_soak(self):
        self.check("babel")


if __name__ == "__main__":
    th.main()

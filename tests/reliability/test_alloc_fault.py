#!/usr/bin/env python3
# test_alloc_fault.py - a collector whose acquisition cannot allocate at its start comes back on its next period
#
# The agent runs with a preloaded library that makes one json-c allocation of one collector
# fail: the data object or the OLSR tokener of the first acquisition. The collector logs that
# it lacked memory, and one interval later (30 s) its next acquisition takes its peer's answer.
# Every case runs in a network namespace of its own, side by side, with good peers for both.
# The node's own modules, each alone in an agent of its own with a period of 1 s, lose the data
# object of their first start the same way and hand over data on a later one.
import concurrent.futures
import os
import time
import unittest

import tlharness as th
import reltest as rt

NO_MEMORY = {"olsr": "routing-olsr: Not enough memory to start an acquisition.",
             "babel": "routing-babel: Not enough memory to start an acquisition."}
FULL = {"olsr": rt.DATA_OLSR_06, "babel": rt.DATA_BABEL}
MODULE = {"olsr": rt.OLSR, "babel": rt.BABEL}
BACK_WITHIN_S = 50      # the interval is 30 s

# name: collector, allocation that fails, its data object until the next period.
CASES = {
    "olsr-data-object": ("olsr", "json_object_new_object", {"_meta": rt.META}),
    "olsr-tokener": ("olsr", "json_tokener_new", rt.EMPTY_OLSR),
    "babel-data-object": ("babel", "json_object_new_object", {"_meta": rt.META}),
}


def start_faulty_agent(node, function, collector):
    """The node's agent, in which the first call of function from that collector fails."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return node.start_agent(setup="export LD_PRELOAD='%s' TL_ALLOC_FAULT='%s@%s-collector'\n"
                                  "export ASAN_OPTIONS='%s'" % (
                                      th.env_path("TL_ALLOC_FAULT_PRELOAD"), function, collector,
                                      (asan + ":" if asan else "") + "verify_asan_link_order=0"))


def run_side_by_side(run, cases):
    """run(index, name, case) for every case at once: {name: its result, or {"error": why}}."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = {name: pool.submit(run, i, name, case) for i, (name, case) in enumerate(cases.items())}
        for name, f in futures.items():
            try:
                results[name] = f.result()
            except Exception as e:
                results[name] = {"error": "%s: %s" % (type(e).__name__, e)}
    return results


def run_case(index, name, case):
    proto, function, _ = case
    out = {}
    node = rt.Node("tl-ralloc-%d-%d" % (os.getpid() % 100000, index))
    try:
        node.start_bus()
        for p in ("olsr", "babel"):
            node.peer(p, "good")
        agent = start_faulty_agent(node, function, proto)
        other = "babel" if proto == "olsr" else "olsr"
        # Both first acquisitions start on the loop's first pass: once the other one is over, so is this.
        if not th.wait_for(lambda: node.acquisition_over(other, 0), 20, 0.05):
            raise AssertionError("the other collector's first acquisition did not end; log:\n" + "\n".join(agent.log()))
        out["early"] = {p: node.module_data(MODULE[p]) for p in ("olsr", "babel")}
        started = time.monotonic()
        back = th.wait_for(lambda: node.module_data(MODULE[proto]) == FULL[proto] or not agent.alive(),
                           BACK_WITHIN_S, 0.2)
        out["back"] = back and agent.alive()
        out["back_s"] = time.monotonic() - started
        out["accepted"] = node.peers[proto].accepted()
        out["data"] = node.get_data()
        out["rc"] = agent.stop()
        out["log"] = agent.log()
        return out
    finally:
        node.cleanup()


class AllocationFault(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        rt.require("TL_TARNLET_AGENT", "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR", "TL_HOST_BUSD", "TL_HOST_BUS",
                   "TL_ALLOC_FAULT_PRELOAD")
        cls.results = run_side_by_side(run_case, CASES)

    def result(self, name):
        r = self.results[name]
        if "error" in r:
            self.fail("%s: %s" % (name, r["error"]))
        return r

    def test_collector_comes_back_on_its_next_period(self):
        for name, (proto, _, early) in CASES.items():
            with self.subTest(name):
                r = self.result(name)
                self.assertEqual(r["early"][proto], early)
                self.assertTrue(r["back"], "the collector never acquired again; log:\n" + "\n".join(r["log"]))
                # The failed start made no connection; the one after it did.
                self.assertEqual(r["accepted"], 1)
                print("figure: %s back %.1f s after its failed start" % (name, r["back_s"]))

    def test_failure_is_logged_once_and_the_other_collector_is_untouched(self):
        for name, (proto, _, _) in CASES.items():
            with self.subTest(name):
                r = self.result(name)
                other = "babel" if proto == "olsr" else "olsr"
                self.assertEqual(r["early"][other], FULL[other])
                self.assertEqual(r["data"], (0, {MODULE[p]: FULL[p] for p in ("olsr", "babel")}))
                self.assertEqual([l for l in r["log"] if "memory" in l],
                                 [l for l in r["log"] if NO_MEMORY[proto] in l])
                self.assertEqual(len([l for l in r["log"] if NO_MEMORY[proto] in l]), 1)
                self.assertEqual(r["rc"], 0)
                self.assertEqual(rt.sanitizer_lines(r["log"]), [])


# The node's own modules: collector, module name, the tag of its messages.
NODE_MODULES = {
    "system": ("TL_SYSTEM_COLLECTOR", "core.system", "system: "),
    "radio": ("TL_RADIO_COLLECTOR", "core.radio", "radio: "),
    "wireguard": ("TL_WIREGUARD_COLLECTOR", "core.wireguard", "wireguard: "),
    "kernel": ("TL_KERNEL_COLLECTOR", "core.kernel", "kernel: "),
    "thermal": ("TL_THERMAL_COLLECTOR", "core.thermal", "thermal: "),
}
NODE_BACK_WITHIN_S = 20     # the period is 1 s


def run_node_case(index, name, case):
    var, module, _ = case
    out = {}
    node = rt.Node("tl-ralloc-n%d-%d" % (os.getpid() % 100000, index), modules=())
    try:
        node.sandbox.install_module(th.env_path(var), "%s-collector.so" % name)
        node.sandbox.write_uci("tarnlet", "config module\n\toption name '%s'\n\toption interval '1'\n" % module)
        node.start_bus()
        agent = start_faulty_agent(node, "json_object_new_object", name)

        def status():
            rc, reply, _ = node.sandbox.bus_call("tarnlet.agent", "status", {"module": module})
            return (reply or {}).get(module, {}) if rc == 0 else {}
        out["back"] = th.wait_for(lambda: status().get("acquisitions", 0) >= 1 or not agent.alive(),
                                  NODE_BACK_WITHIN_S, 0.2) and agent.alive()
        out["status"] = status()
        out["data"] = node.module_data(module)
        out["rc"] = agent.stop()
        out["log"] = agent.log()
        return out
    finally:
        node.cleanup()


class NodeModuleAllocationFault(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        rt.require("TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS", "TL_ALLOC_FAULT_PRELOAD",
                   *[var for var, _, _ in NODE_MODULES.values()])
        cls.results = run_side_by_side(run_node_case, NODE_MODULES)

    def test_module_whose_start_had_no_memory_runs_again_one_period_later(self):
        for name, (_, module, tag) in NODE_MODULES.items():
            with self.subTest(name):
                r = self.results[name]
                if "error" in r:
                    self.fail("%s: %s" % (name, r["error"]))
                self.assertTrue(r["back"], "the module never acquired again; log:\n" + "\n".join(r["log"]))
                self.assertIn("last_finish_ms", r["status"])
                self.assertEqual(r["data"]["_meta"], rt.META)
                # Said once, by the module; nothing else went wrong.
                self.assertEqual([l for l in r["log"] if "memory" in l],
                                 [l for l in r["log"] if tag + "Not enough memory to start an acquisition." in l])
                self.assertEqual(len([l for l in r["log"] if "memory" in l]), 1)
                self.assertEqual(r["rc"], 0)
                self.assertEqual(rt.sanitizer_lines(r["log"]), [])


if __name__ == "__main__":
    th.main()

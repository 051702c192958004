#!/usr/bin/env python3
# test_exposition.py - tarnlet-exporter -1 against a real agent: the captures' data and crafted data, checked by promtool and an independent parser
import json
import os
import re
import sys
import unittest

import tlharness as th
import exporterkit as ek
import metricsmodel

OLSR_PEER = os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "tests", "olsr", "olsr_peer.py")
BABEL_PEER = os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "tests", "babel", "babel_peer.py")
OLSR = "core.routing.olsr"
BABEL = "core.routing.babel"
CRAFTED = "core.test.crafted"
KERNEL = "core.kernel"


def expected_samples(doc, stations=True):
    return metricsmodel.expected(doc, stations)


def generic_samples(doc):
    return []   # part of metricsmodel.expected


def key(sample):
    name, labels, value = sample
    return (name, tuple(sorted(labels.items())))


def check_text(test, text):
    """promtool has nothing to say; every family is one group with HELP and TYPE once; no series twice.
    Returns the samples as the independent parser read them."""
    test.assertEqual(ek.promtool_problems(text), "", text)
    families, seen, current = [], set(), None
    for line in text.splitlines():
        m = re.match(r"# (HELP|TYPE) (\S+)", line)
        name = m.group(2) if m else re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)", line).group(1)
        if name != current:
            test.assertNotIn(name, families, "family %s in two groups" % name)
            families.append(name)
            current = name
    parsed = ek.parse(text)
    for s in parsed["samples"]:
        k = key(s)
        test.assertNotIn(k, seen, "series twice: %r" % (k,))
        seen.add(k)
    test.assertEqual(len([l for l in text.splitlines() if l.startswith("# HELP ")]), len(families))
    test.assertEqual(len([l for l in text.splitlines() if l.startswith("# TYPE ")]), len(families))
    return parsed["samples"]


def as_set(samples):
    """Values as the parser reads them: as floating point."""
    return {(key(s), float(s[2]) if not isinstance(s[2], str) else s[2]) for s in samples}


class CapturesThroughTheExporter(unittest.TestCase):
    """The real collectors read the captures from scripted daemons; the exposition holds every number."""

    @classmethod
    def setUpClass(cls):
        ek.require("TL_TARNLET_EXPORTER", "TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS",
                   "TL_OLSR_COLLECTOR", "TL_BABEL_COLLECTOR")
        reason = ek.tools_reason()
        if reason:
            raise unittest.SkipTest(reason)
        # The node modules that read this machine's own sources, where they are built.
        own = [(var, name) for var, name in (("TL_KERNEL_COLLECTOR", "kernel-collector.so"),
                                             ("TL_THERMAL_COLLECTOR", "thermal-collector.so"),
                                             ("TL_NETDEV_COLLECTOR", "netdev-collector.so"))
               if all(th.env_path(v) for v in ("TL_KERNEL_COLLECTOR", "TL_THERMAL_COLLECTOR", "TL_NETDEV_COLLECTOR"))]
        cls.node = ek.Node("cap", crafted=[CRAFTED], collectors=[("TL_OLSR_COLLECTOR", "olsr-collector.so"),
                                                                 ("TL_BABEL_COLLECTOR", "babel-collector.so")] + own)
        try:
            node = cls.node
            node.craft(CRAFTED, {"seq": 4, "nested": {"ratio": 0.25, "list": [1, 2.5, True]}, "text": "t"})
            olsr = node.peer([sys.executable, OLSR_PEER, "--answer", th.fixture("olsrd-0.9-jsoninfo.json"),
                              "--connections", "50"])
            if "listening" not in olsr.stdout.readline():
                raise AssertionError("the OLSR peer does not listen")
            ready = node.sb.path("tmp", "babel-ready")
            node.peer([sys.executable, BABEL_PEER, "current", th.fixture("babeld-1.12-after-dump.txt"),
                       "--ready", ready, "--log", node.sb.path("tmp", "babel-log")])
            if not th.wait_for(lambda: os.path.exists(ready), 15):
                raise AssertionError("the Babel peer does not listen")
            node.start_agent()
            done = (ek.wait_module(node, OLSR, lambda d: "neighbours" in d) and
                    ek.wait_module(node, BABEL, lambda d: "neighbours" in d) and
                    ek.wait_module(node, CRAFTED, lambda d: "seq" in d) and
                    # core.thermal reads its sources on the same first turn of the agent's loop.
                    (not own or (ek.wait_module(node, KERNEL, lambda d: "cpus" in d) and
                                 ek.wait_module(node, "core.netdev", lambda d: "interfaces" in d))))
            if not done:
                raise AssertionError("the agent's data did not arrive:\n" + "\n".join(node.agent.log()))
            cls.doc = node.get_data()
            cls.rc, cls.text, cls.err = node.run_once()
        except BaseException:
            cls.node.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def test_exposition_is_valid_and_holds_every_number_of_the_reply(self):
        self.assertEqual(self.rc, 0, self.err)
        samples = check_text(self, self.text)
        want = expected_samples(self.doc) + generic_samples(self.doc)
        self.assertEqual(as_set(samples), as_set(want))

    def test_the_captures_give_their_neighbours_and_router_ids(self):
        samples = {key(s): s[2] for s in ek.parse(self.text)["samples"]}
        self.assertEqual(samples[("tarnlet_olsr_up", ())], 1)
        self.assertEqual(samples[("tarnlet_babel_up", ())], 1)
        self.assertEqual(samples[("tarnlet_olsr_info", (("router_id", "10.96.1.1"),))], 1)
        self.assertEqual(samples[("tarnlet_babel_info", (("router_id", "94:8d:0d:b8:3d:db:6b:f7"),))], 1)
        self.assertEqual(samples[("tarnlet_olsr_neighbour_link_quality_ratio",
                                  (("address", "10.96.1.2"), ("interface", "ab9")))], 0.623)
        self.assertEqual(samples[("tarnlet_babel_neighbour_rtt_seconds",
                                  (("address", "fe80::c491:bcff:feef:523b"), ("interface", "bac12")))], 0.000501)
        self.assertEqual(samples[("tarnlet_babel_neighbour_reachability_ratio",
                                  (("address", "fe80::c491:bcff:feef:523b"), ("interface", "bac12")))], 9 / 16)
        self.assertEqual(samples[("tarnlet_babel_neighbours", ())], 2)

    def test_module_selection_as_get_data_selects(self):
        for args, modules in ((["-m", BABEL], {BABEL}), (["-m", BABEL, "-m", CRAFTED], {BABEL, CRAFTED}),
                              (["-m", "core.no.such"], set())):
            with self.subTest(args):
                rc, text, err = self.node.run_once(*args)
                self.assertEqual(rc, 0, err)
                samples = check_text(self, text)
                doc = {m: v for m, v in self.doc.items() if m in modules}
                self.assertEqual(as_set(samples), as_set(expected_samples(doc) + generic_samples(doc)))


# Data as hostile as a module may hand over: every label with bytes to escape, raw bytes that
# are not UTF-8, repeated neighbours, members missing or of the wrong type, unknown modules.
NASTY = '"q\\"b\\\\s\\nn \xff\xfe end"'
CRAFTED_DOCS = {
    OLSR: '{"router_id": %s, "link_local": ["a", 1], "exported_routes": "none", '
          '"neighbours": [{"address": %s, "interface": %s, "lq": 0.5, "ilq": "0.5", "cost": 2048}, '
          '{"address": %s, "interface": %s, "lq": 0.25}, {"address": "x", "lq": null, "cost": 1.5}, 3, '
          '{"lq": 1, "extra": 7}]}' % ((NASTY,) * 5),
    BABEL: '{"link_local": [], "router_id": %s, "neighbours": [{"address": "fe80::1", "interface": %s, '
           '"reachability": 65535, "rxcost": 96, "txcost": true, "rtt": 2500, "rttcost": 9.5, "cost": -1}, '
           '{"address": "fe80::1", "interface": %s, "rxcost": 1}], "exported_routes": [{"dst_prefix": %s, '
           '"metric": 0}, {"dst_prefix": %s, "src_prefix": "", "metric": 5}, {"metric": 7}]}'
           % ((NASTY,) * 5),
    "core.system": '{"hostname": %s, "kernel_release": "6.1.0", "uptime_seconds": 86412, "load_1m": 0.12, '
                   '"load_5m": 0.2, "load_15m": 0.18, "memory": {"total_bytes": 4102225920, "free_bytes": 1203863552, '
                   '"available_bytes": 3001298944, "buffers_bytes": 122314752, "cached_bytes": 1600937984, "odd": 1}, '
                   '"processes": 97, "filesystems": {"root": {"size_bytes": 20957446144, "used_bytes": 4531458048, '
                   '"available_bytes": 15330795520}, "ov\\"er": {"size_bytes": 1}}, "board": {"model": "TP-Link", '
                   '"board_name": "tplink,c7", "release": {"distribution": "OpenWrt", "version": "23.05.3", '
                   '"revision": "r23809", "target": "ath79/generic"}}, "load": [0.5, 0.25], "a\\"b": {"c\\nd": 1}, "~/": 2}'
                   % NASTY,
    "core.netdev": '{"interfaces": [{"name": "lo", "index": 1, "up": true, "carrier": true, "mtu": 65536, '
                   '"mac": "00:00:00:00:00:00", "ipv4": [{"address": "127.0.0.1", "prefix_length": 8}], '
                   '"ipv6": [{"address": "::1", "prefix_length": 128}], "rx_bytes": 5120, "rx_packets": 64, '
                   '"rx_errors": 0, "rx_dropped": 0, "tx_bytes": 5120, "tx_packets": 64, "tx_errors": 0, "tx_dropped": 0, '
                   '"operstate": "unknown", "carrier_changes": 0}, '
                   '{"name": %s, "index": 3, "up": false, "rx_bytes": 8761245012, "operstate": %s, "speed": 10000, '
                   '"duplex": "full", "carrier_changes": 4294967295}, {"name": "lo", "index": 9}, '
                   '{"name": "eth9", "speed": 1000, "duplex": "half"}, {"index": 4, "ipv4": []}]}' % (NASTY, NASTY),
    "core.radio": '{"interfaces": [{"name": "wlan0", "ifindex": 4, "mac": "02:00:00:00:00:00", "mode": "mesh-point", '
                  '"phy": "phy0", "essid": %s, "channel": 6, "frequency": 2437, "channel_width": 20, "txpower": 20, '
                  '"noise": -95, "survey": {"time_active": 1000, "time_busy": 250, "time_rx": 100, "time_tx": 50}, '
                  '"frag_threshold": 0, "rts_threshold": 0, "station_count": 2, "stations": [{"mac": "02:00:00:00:01:00", '
                  '"signal": -30, "signal_avg": -31, "tx_bitrate": 54000000, "rx_bitrate": 54000000, "inactive_time": 120, '
                  '"connected_time": 3, "rx_bytes": 1234, "tx_bytes": 2345, "rx_packets": 12, "tx_packets": 10, '
                  '"tx_retries": 0, "tx_failed": 1, "plink_state": "ESTAB", "expected_throughput": 52734000, '
                  '"rx_duration": 5000000000, "tx_duration": 7, "extra": 5}, {"mac": "02:00:00:00:01:00", '
                  '"signal": -90}, {"mac": %s, "signal": -70}]}, {"name": "wlan1", "mode": "managed", "bssid": "02:aa:bb:cc:dd:ee", '
                  '"signal": -61, "bitrate": 6500000}]}' % (NASTY, NASTY),
    "core.wireguard": '{"interfaces": [{"name": "wg0", "ifindex": 7, "public_key": "yg5jcLeb0FmfFr02LDJqYdtSc7vkKXwSOxK9MNbMhD4=", '
                      '"listen_port": 51820, "peer_count": 3, "peers": [{"public_key": "pIPUwaikmYLBMXa2iVHrQWoe8PrydQq1Fj/Z/9aWrS0=", '
                      '"endpoint": "[fe80::4%%wgv0]:51823", "latest_handshake": 1798880667, "rx_bytes": 348, "tx_bytes": 436, '
                      '"allowed_ips": 2, "persistent_keepalive": 25}, {"public_key": %s, "latest_handshake": 0, "rx_bytes": 0, '
                      '"tx_bytes": 0, "allowed_ips": 2000, "persistent_keepalive": 0}, {"public_key": %s, "rx_bytes": 1}]}, '
                      '{"name": "wg1", "ifindex": 8}, {"name": %s, "peers": []}]}' % (NASTY, NASTY, NASTY),
    "core.kernel": '{"cpus": [{"name": "cpu0", "user": 51290, "nice": 0, "system": 13170, "idle": 802990, "iowait": 250, '
                   '"irq": 0, "softirq": 2010, "steal": 0, "guest": 1}, {"name": %s, "user": 1.5, "idle": true}, '
                   '{"name": "cpu0", "user": 7}, {"user": 3}, 4], '
                   '"context_switches": 2350672, "interrupts": 1675874, "forks": 35139, "processes_running": 7, '
                   '"processes_blocked": 0, "conntrack": {"entries": 181, "limit": 16384}}' % NASTY,
    "core.thermal": '{"zones": [{"zone": "thermal_zone0", "type": "cpu-thermal", "temperature": -12500}, '
                    '{"zone": "thermal_zone1", "type": %s}, {"zone": "thermal_zone1", "type": %s, "temperature": 1}], '
                    '"sensors": [{"hwmon": "hwmon2", "chip": "nvme", "sensor": "temp1", "label": "Composite", "temperature": 38850}, '
                    '{"hwmon": "hwmon3", "chip": "sfp", "sensor": "temp1", "temperature": 38500}]}' % (NASTY, NASTY),
    CRAFTED: '{"big": 9223372036854775807, "small": -9223372036854775807, "deep": {"a": {"b": {"c": [[[1]]]}}}}',
}
# Names with bytes that are not UTF-8: two interfaces that differ in one such byte, and one whose
# name is the text "\xff" (backslash, x, f, f), which reads as the first and is its repeat; the
# same three as member names of the generic rule.
UTF8_DOCS = {
    "core.netdev": '{"interfaces": [{"name": "d\xff", "index": 1}, {"name": "d\xfe", "index": 2}, '
                   '{"name": "d\\\\xff", "index": 3}, {"name": "caf\xc3\xa9", "index": 4}]}',
    CRAFTED: '{"m\xff": 1, "m\xfe": 2, "m\\\\xff": 3}',
}
DOWN_DOCS = {OLSR: '{}', BABEL: '{"link_local": ["fe80::1"]}', "core.system": '{}', "core.netdev": '{}',
             "core.radio": '{}', "core.wireguard": '{}', "core.kernel": '{}', "core.thermal": '{}', CRAFTED: '{}'}


class CraftedDataThroughTheExporter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ek.require("TL_TARNLET_EXPORTER", "TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS")
        reason = ek.tools_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.node = ek.Node("craft", crafted=list(CRAFTED_DOCS))
        try:
            cls.node.start_agent()
        except BaseException:
            cls.node.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def scrape(self, docs, marker):
        """Hands the documents to the crafted modules and scrapes once they are all in the agent."""
        for module, text in docs.items():
            self.node.craft(module, text[:-1] + (', "_mark": %d}' % marker if text != "{}" else '"_mark": %d}' % marker))
        for module in docs:
            self.assertIsNotNone(ek.wait_module(self.node, module, lambda d: d.get("_mark") == marker),
                                 "%s did not take its data" % module)
        doc = self.node.get_data()
        rc, text, err = self.node.run_once()
        self.assertEqual(rc, 0, err)
        return doc, text

    def test_hostile_data_gives_a_valid_exposition_of_every_number(self):
        doc, text = self.scrape(CRAFTED_DOCS, 1)
        samples = check_text(self, text)
        self.assertEqual(as_set(samples), as_set(expected_samples(doc) + generic_samples(doc)))
        # The raw bytes reach the label as \xNN; the escaped ones as what they stand for.
        info = [s for s in samples if s[0] == "tarnlet_babel_info"]
        self.assertEqual(info[0][1]["router_id"], 'q"b\\s\nn \\xff\\xfe end')

    def test_names_that_are_not_utf8_stay_distinct(self):
        doc, text = self.scrape(UTF8_DOCS, 4)
        samples = check_text(self, text)
        self.assertEqual(as_set(samples), as_set(expected_samples(doc)))
        index = {s[1]["interface"]: s[2] for s in samples if s[0] == "tarnlet_netdev_index"}
        self.assertEqual(index, {"d\\xff": 1, "d\\xfe": 2, "caf\u00e9": 4})
        paths = {s[1]["path"]: s[2] for s in samples
                 if s[0] == "tarnlet_module_value" and s[1]["module"] == CRAFTED}
        self.assertEqual({p: v for p, v in paths.items() if p.startswith("/m")}, {"/m\\xff": 1, "/m\\xfe": 2})

    def test_stations_off_and_a_bad_option(self):
        doc, text = self.scrape(CRAFTED_DOCS, 3)
        self.assertIn("tarnlet_radio_station_signal_dbm{", text)
        self.node.sb.write_uci("tarnlet", "config exporter\n\toption stations '0'\n")
        try:
            rc, text, err = self.node.run_once()
            self.assertEqual(rc, 0, err)
            samples = check_text(self, text)
            self.assertEqual(as_set(samples), as_set(expected_samples(doc, stations=False)))
            self.assertNotIn("tarnlet_radio_station_", text)
            self.assertNotIn("/stations/", text)
            self.assertIn("tarnlet_radio_stations{", text)
            for bad in ("option stations 'maybe'", "option listen_port '0'", "option listen_port '65536'",
                        "option listen_port 'http'", "option listen_address '" + "1" * 64 + "'"):
                self.node.sb.write_uci("tarnlet", "config exporter\n\t%s\n" % bad)
                rc, text, err = self.node.run_once()
                self.assertEqual((rc, text), (255, ""), bad)
        finally:
            self.node.sb.write_uci("tarnlet", "config exporter\n\toption listen_port '%d'\n" % ek.PORT)

    def test_station_labels_are_the_mac_a_keyed_hash_of_it_or_left_out(self):
        doc, plain = self.scrape(CRAFTED_DOCS, 4)
        with_mac = check_text(self, plain)
        macs = {labels["station"] for _, labels, _ in with_mac if "station" in labels}
        self.assertTrue(macs)

        def run(options):
            self.node.sb.write_uci("tarnlet", "config exporter\n" + "".join("\t%s\n" % o for o in options))
            return self.node.run_once()

        def without_station(samples):
            return as_set([(n, {k: v for k, v in l.items() if k != "station"}, x) for n, l, x in samples])

        key = ["option stations 'hash'", "option station_key '%s'" % ("mesh secret " * 3)]
        try:
            rc, hashed, err = run(key)
            self.assertEqual(rc, 0, err)
            samples = check_text(self, hashed)
            hashes = {labels["station"] for _, labels, _ in samples if "station" in labels}
            self.assertEqual(len(hashes), len(macs))
            for h in hashes:
                self.assertRegex(h, "^[0-9a-f]{16}$")
            for mac in macs:
                self.assertNotIn(mac, hashed)
            self.assertEqual(without_station(samples), without_station(with_mac))
            # The same under the same key, scrape after scrape; another key, other values.
            self.assertEqual(run(key)[1], hashed)
            rc, other, err = run(["option stations 'hash'", "option station_key '%s'" % ("other secret " * 3)])
            self.assertEqual(rc, 0, err)
            others = {labels["station"] for _, labels, _ in check_text(self, other) if "station" in labels}
            self.assertFalse(others & hashes)
            # 'none': no per-station series at all, as '0'.
            rc, none, err = run(["option stations 'none'"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(as_set(check_text(self, none)), as_set(expected_samples(doc, stations=False)))
            self.assertEqual(run(["option stations 'mac'"])[1], plain)
            for bad in (["option stations 'hash'"], ["option stations 'hash'", "option station_key 'short'"]):
                self.assertEqual(run(bad)[:2], (255, ""), bad)
        finally:
            self.node.sb.write_uci("tarnlet", "config exporter\n\toption listen_port '%d'\n" % ek.PORT)

    def test_daemons_down_and_empty_modules(self):
        doc, text = self.scrape(DOWN_DOCS, 2)
        samples = {key(s): s[2] for s in check_text(self, text)}
        for name in ("tarnlet_olsr_up", "tarnlet_babel_up", "tarnlet_olsr_neighbours", "tarnlet_babel_neighbours",
                     "tarnlet_olsr_exported_routes", "tarnlet_babel_exported_routes"):
            self.assertEqual(samples.get((name, ())), 0, name)
        self.assertEqual(samples.get(("tarnlet_babel_link_local_addresses", ())), 1)
        self.assertEqual(samples.get(("tarnlet_agent_up", ())), 1)

    def test_no_agent_and_no_bus(self):
        self.node.agent.stop()
        try:
            rc, text, err = self.node.run_once()
            self.assertEqual(rc, 1)
            self.assertEqual([tuple(s[:2]) + (s[2],) for s in ek.parse(text)["samples"]],
                             [("tarnlet_agent_up", {}, 0)])
            self.assertEqual(ek.promtool_problems(text), "")
            rc, text, err = self.node.run_once("-s", "/nonexistent/ubus.sock")
            self.assertEqual(rc, 1)
            self.assertIn("tarnlet_agent_up 0\n", text)
        finally:
            self.node.start_agent()


if __name__ == "__main__":
    th.main()

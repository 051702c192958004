// bench-scrape-node.cpp - one module of the scrape benchmark's large node: the data a busy router's module holds
//
// Built once per module name (BENCH_NODE_MODULE): core.routing.olsr (50 links over 20 interfaces),
// core.routing.babel (50 neighbours, 20 addresses), core.system, core.netdev (20 interfaces) and
// core.radio (2 radios, 30 stations), each in the shape of its data object (docs/). The first acquisition hands the object over at once; the
// next comes a day later.
#include <stdio.h>

#include <initializer_list>

#include <json-c/json.h>

#include "tarnlet-agent.h"

#ifndef BENCH_NODE_MODULE
#error BENCH_NODE_MODULE must name the module
#endif

namespace {

// Builds one module's data as a json-c tree of made-up but fixed values, so each run of the
// benchmark carries the same load. init keeps the record, then start picks the builder that
// matches BENCH_NODE_MODULE and hands its tree over through that record. Values are computed from
// loop indices, which keeps entries distinct and the size of the data steady. The builders share
// no state with each other; each returns a new tree that belongs to its caller.
constexpr int LINKS = 50;
constexpr int INTERFACES = 20;
// Total over both radios. radio() halves it with integer division, so an odd number would lose one
// station.
constexpr int STATIONS = 30;

// Set by init and used by start, which ignores its own record argument; init therefore has to run
// first.
tl_module_record *self;

// json-c copies the characters, so callers can reuse one text buffer for many values. The new
// string's reference passes to o, and freeing the root later frees it too.
void add_string(json_object *o, const char *name, const char *value)
{
	json_object_object_add(o, name, json_object_new_string(value));
}

// Takes 64 bits because the byte counters in netdev() go beyond the 32-bit range.
void add_int(json_object *o, const char *name, int64_t value)
{
	json_object_object_add(o, name, json_object_new_int64(value));
}

json_object *olsr()
{
	json_object *d = json_object_new_object();
	add_string(d, "router_id", "10.96.1.1");
	json_object *routes = json_object_new_array();
	json_object *route = json_object_new_object();
	add_string(route, "dst_prefix", "10.95.14.0/24");
	json_object_array_add(routes, route);
	json_object_object_add(d, "exported_routes", routes);
	json_object *ll = json_object_new_array();
	char text[64];
	for (int i = 0; i < INTERFACES; i++) {
		snprintf(text, sizeof text, "10.96.%d.1%%wlan%d", i, i);
		json_object_array_add(ll, json_object_new_string(text));
	}
	json_object_object_add(d, "link_local", ll);
	json_object *links = json_object_new_array();
	for (int i = 0; i < LINKS; i++) {
		json_object *l = json_object_new_object();
		snprintf(text, sizeof text, "10.96.%d.%d", i % INTERFACES, i + 2);
		add_string(l, "address", text);
		// As olsrd 0.9 gives them: qualities with three places, the cost with six.
		double lq = (500 + 7 * i) / 1000.0, ilq = (400 + 5 * i) / 1000.0;
		json_object_object_add(l, "lq", json_object_new_double(lq));
		json_object_object_add(l, "ilq", json_object_new_double(ilq));
		// The cost is 1 / (lq * ilq), scaled up, rounded and scaled back to keep six places. For i
		// = 0 that is 1 / (0.5 * 0.4) = 5; for i = 10 it is 1 / (0.57 * 0.45), rounded to
		// 3.898635. Both qualities start above zero and grow with i, so the divisor cannot be
		// zero.
		json_object_object_add(l, "cost", json_object_new_double(__builtin_round(1e6 / (lq * ilq)) / 1e6));
		snprintf(text, sizeof text, "wlan%d", i % INTERFACES);
		add_string(l, "interface", text);
		json_object_array_add(links, l);
	}
	json_object_object_add(d, "neighbours", links);
	return d;
}

json_object *babel()
{
	json_object *d = json_object_new_object();
	json_object *ll = json_object_new_array();
	char text[64];
	for (int i = 0; i < INTERFACES; i++) {
		// The index is added before printing in hexadecimal, so the last group runs from 2900 to
		// 2913 over the 20 interfaces.
		snprintf(text, sizeof text, "fe80::7c04:9fff:fe59:%x", 0x2900 + i);
		json_object_array_add(ll, json_object_new_string(text));
	}
	json_object_object_add(d, "link_local", ll);
	add_string(d, "router_id", "94:8d:0d:b8:3d:db:6b:f7");
	json_object *ns = json_object_new_array();
	for (int i = 0; i < LINKS; i++) {
		json_object *n = json_object_new_object();
		snprintf(text, sizeof text, "fe80::c491:bcff:feef:%x", 0x5200 + i);
		add_string(n, "address", text);
		snprintf(text, sizeof text, "wlan%d", i % INTERFACES);
		add_string(n, "interface", text);
		add_int(n, "reachability", 0xff80);
		// The costs and rtt rise at different rates to vary the numbers between neighbours: i = 49
		// gives rxcost 145, txcost 194 and rtt 2314.
		add_int(n, "rxcost", 96 + i);
		add_int(n, "txcost", 96 + 2 * i);
		add_int(n, "rtt", 501 + 37 * i);
		add_int(n, "rttcost", 0);
		add_int(n, "cost", 96 + i);
		json_object_array_add(ns, n);
	}
	json_object_object_add(d, "neighbours", ns);
	json_object *routes = json_object_new_array();
	json_object *r = json_object_new_object();
	add_string(r, "dst_prefix", "10.94.12.1/32");
	add_string(r, "src_prefix", "0.0.0.0/0");
	add_int(r, "metric", 0);
	json_object_array_add(routes, r);
	json_object_object_add(d, "exported_routes", routes);
	return d;
}

json_object *system_data()
{
	json_object *d = json_object_new_object();
	add_string(d, "hostname", "node-17");
	add_string(d, "kernel_release", "5.15.150");
	add_int(d, "uptime_seconds", 1234567);
	json_object_object_add(d, "load_1m", json_object_new_double(0.31));
	json_object_object_add(d, "load_5m", json_object_new_double(0.22));
	json_object_object_add(d, "load_15m", json_object_new_double(0.18));
	json_object *mem = json_object_new_object();
	// Shifting by 20 turns mebibytes into bytes: 61 becomes 63963136.
	add_int(mem, "total_bytes", 61LL << 20);
	add_int(mem, "free_bytes", 23LL << 20);
	add_int(mem, "available_bytes", 31LL << 20);
	add_int(mem, "buffers_bytes", 2LL << 20);
	add_int(mem, "cached_bytes", 9LL << 20);
	json_object_object_add(d, "memory", mem);
	add_int(d, "processes", 57);
	json_object *fs = json_object_new_object();
	// Both filesystems get the same figures, with used and available adding up to the size: 3 + 4
	// = 7 MiB.
	for (const char *name : {"root", "overlay"}) {
		json_object *f = json_object_new_object();
		add_int(f, "size_bytes", 7LL << 20);
		add_int(f, "used_bytes", 3LL << 20);
		add_int(f, "available_bytes", 4LL << 20);
		json_object_object_add(fs, name, f);
	}
	json_object_object_add(d, "filesystems", fs);
	json_object *board = json_object_new_object();
	add_string(board, "model", "TP-Link Archer C7 v5");
	add_string(board, "board_name", "tplink,archer-c7-v5");
	json_object *release = json_object_new_object();
	add_string(release, "distribution", "OpenWrt");
	add_string(release, "version", "23.05.3");
	add_string(release, "revision", "r23809-234f1a2efa");
	add_string(release, "target", "ath79/generic");
	json_object_object_add(board, "release", release);
	json_object_object_add(d, "board", board);
	return d;
}

json_object *netdev()
{
	json_object *d = json_object_new_object();
	json_object *ifs = json_object_new_array();
	char text[48];
	for (int i = 0; i < INTERFACES; i++) {
		json_object *n = json_object_new_object();
		snprintf(text, sizeof text, "wlan%d", i);
		add_string(n, "name", text);
		// Starts at 2 because Linux gives index 1 to the loopback device; the 20 interfaces take 2
		// to 21.
		add_int(n, "index", i + 2);
		json_object_object_add(n, "up", json_object_new_boolean(1));
		json_object_object_add(n, "carrier", json_object_new_boolean(1));
		add_int(n, "mtu", 1500);
		snprintf(text, sizeof text, "02:00:00:00:00:%02x", i);
		add_string(n, "mac", text);
		json_object *v4 = json_object_new_array();
		json_object *a = json_object_new_object();
		snprintf(text, sizeof text, "10.96.%d.1", i);
		add_string(a, "address", text);
		add_int(a, "prefix_length", 24);
		json_object_array_add(v4, a);
		json_object_object_add(n, "ipv4", v4);
		json_object *v6 = json_object_new_array();
		json_object *b = json_object_new_object();
		snprintf(text, sizeof text, "fe80::ff:fe00:%x", i);
		add_string(b, "address", text);
		add_int(b, "prefix_length", 64);
		json_object_array_add(v6, b);
		json_object_object_add(n, "ipv6", v6);
		// All eight counters of an interface share one value, and the next interface has 1000
		// more. The LL constant makes the sum 64-bit: i = 19 gives 123456808012.
		for (const char *c : {"rx_bytes", "rx_packets", "rx_errors", "rx_dropped", "tx_bytes", "tx_packets",
				      "tx_errors", "tx_dropped"})
			add_int(n, c, 123456789012LL + i * 1000);
		json_object_array_add(ifs, n);
	}
	json_object_object_add(d, "interfaces", ifs);
	return d;
}

json_object *radio()
{
	json_object *d = json_object_new_object();
	json_object *ifs = json_object_new_array();
	char text[32];
	for (int r = 0; r < 2; r++) {
		json_object *o = json_object_new_object();
		snprintf(text, sizeof text, "wlan%d", r);
		add_string(o, "name", text);
		add_int(o, "ifindex", 10 + r);
		snprintf(text, sizeof text, "02:ca:ff:ee:ba:%02x", r);
		add_string(o, "mac", text);
		add_string(o, "mode", "mesh-point");
		snprintf(text, sizeof text, "phy%d", r);
		add_string(o, "phy", text);
		add_string(o, "essid", "mesh.freifunk.net");
		// Channel and frequency move together, as 2.4 GHz channels lie 5 MHz apart: r = 0 is
		// channel 1 at 2412 MHz, r = 1 is channel 6 at 2437 MHz.
		add_int(o, "channel", 1 + 5 * r);
		add_int(o, "frequency", 2412 + 25 * r);
		add_int(o, "channel_width", 20);
		add_int(o, "txpower", 20);
		add_int(o, "noise", -95);
		json_object *survey = json_object_new_object();
		add_int(survey, "time_active", 987654321);
		add_int(survey, "time_busy", 123456789);
		add_int(survey, "time_rx", 23456789);
		add_int(survey, "time_tx", 3456789);
		json_object_object_add(o, "survey", survey);
		add_int(o, "frag_threshold", 0);
		add_int(o, "rts_threshold", 0);
		// Must use the same expression as the loop bound below, or the count would disagree with
		// the length of the stations array.
		add_int(o, "station_count", STATIONS / 2);
		json_object *stations = json_object_new_array();
		for (int s = 0; s < STATIONS / 2; s++) {
			json_object *st = json_object_new_object();
			// The radio index fills the fifth byte and the station index the sixth, so no address
			// repeats across radios: r = 1, s = 14 ends in 01:0e.
			snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", r, s);
			add_string(st, "mac", text);
			// Falls by one per station, from -50 down to -64, with the average kept one below it.
			add_int(st, "signal", -50 - s);
			add_int(st, "signal_avg", -51 - s);
			add_int(st, "tx_bitrate", 65000000);
			add_int(st, "rx_bitrate", 54000000);
			add_int(st, "inactive_time", 10 * s);
			add_int(st, "connected_time", 3600 + s);
			add_int(st, "rx_bytes", 98765432 + s);
			add_int(st, "tx_bytes", 12345678 + s);
			add_int(st, "rx_packets", 98765 + s);
			add_int(st, "tx_packets", 12345 + s);
			add_int(st, "tx_retries", 17 + s);
			add_int(st, "tx_failed", s);
			add_string(st, "plink_state", "ESTAB");
			json_object_array_add(stations, st);
		}
		json_object_object_add(o, "stations", stations);
		json_object_array_add(ifs, o);
	}
	json_object_object_add(d, "interfaces", ifs);
	return d;
}

// The table holds function pointers, so only the matching builder runs. A name that is not in the
// table yields an empty object rather than null.
json_object *data_for(const char *module)
{
	struct { const char *name; json_object *(*make)(); } makers[] = {
		{"core.routing.olsr", olsr}, {"core.routing.babel", babel}, {"core.system", system_data},
		{"core.netdev", netdev}, {"core.radio", radio},
	};
	for (auto &m : makers)
		if (!__builtin_strcmp(m.name, module))
			return m.make();
	return json_object_new_object();
}

int init(tl_module_record *record, struct ubus_context *, struct uci_context *)
{
	self = record;
	return 0;
}

int start(tl_module_record *, struct ubus_context *, struct uci_context *)
{
	// Finishes the acquisition inside start itself, with no timer or bus call in between, so
	// gathering costs little beyond building the tree.
	return tl_module_finish_acquire_data(self, data_for(BENCH_NODE_MODULE));
}

}  // namespace

extern "C" {
// The C linkage and default visibility keep the symbol findable by its plain name even in a build
// that hides symbols. The initialisers are positional and must follow the field order of
// tl_module_record.
__attribute__((visibility("default"))) tl_module_record tl_module = {
	BENCH_NODE_MODULE, "tarnlet benchmarks", 1, init, start, 86400, {}, 0, {}, nullptr,
};
}

// bench-radio-live.cpp - tarnlet-bench-radio: core.radio's acquisition against a real nl80211 (the radio guest), against the same dumps with no JSON
//
// Usage: tarnlet-bench-radio [ROUNDS]
// Runs ROUNDS rounds of both sides, in alternating order, over one generic netlink socket;
// prints one line of JSON: the interfaces and station entries seen and the fastest and
// median time of each side. Both send the requests that the collector sends, in its order;
// the collector builds its data object from the replies, the baseline reads them into
// plain records.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <json-c/json.h>
#include <linux/nl80211.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>

#include <algorithm>
#include <vector>

#include "radio-data.h"
#include "radio-decode.h"
#include "radio-link.h"
#include "radio-request.h"

namespace {

using namespace radio;
using namespace radio_module;

// Compares the time of a full radio acquisition with that of the same netlink requests read into
// plain records. main opens one socket and lets collector and baseline take turns on it, timing
// each call as a whole. Both go through exchange, which drives one request to its end and passes
// the replies to a handler along with that side's state. At the end the interface counts of the
// two sides must agree, and the fastest and median times are printed.
int64_t now_ns()
{
	struct timespec ts;
	// The monotonic clock does not jump when the wall clock is set, so the difference of two
	// readings is elapsed time.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One exchange received to its end on the blocking socket; its status.
int exchange(radio_link *link, int cmd, int flags, int attr, uint32_t value, nl_recvmsg_msg_cb_t handler, void *arg)
{
	radio_exchange ex;
	if (radio_exchange_begin(&ex, link, cmd, flags, attr, value, handler, arg) < 0)
		return -1;
	int status;
	// A positive result means that more is to come; zero or a negative value ends the exchange and
	// becomes its status.
	while ((status = radio_exchange_receive(&ex, link)) > 0)
		;
	radio_exchange_end(&ex);
	return status;
}

// Handlers receive only the message and &d, so d.current and d.current_wiphy must be set before
// the requests whose replies belong to them. The interface dump comes first because it fills the
// slots that the later loops walk.
int collector(radio_link *link)
{
	radio_data d;
	if (radio_data_init(&d) < 0)
		return -1;
	exchange(link, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, 0, 0, radio_data_interface, &d);
	for (d.current = 0; d.current < d.count; d.current++) {
		uint32_t ifindex = d.slots[d.current].ifindex;
		exchange(link, NL80211_CMD_GET_SCAN, NLM_F_DUMP, NL80211_ATTR_IFINDEX, ifindex, radio_data_scan, &d);
		radio_data_stations_begin(&d);
		int status = exchange(link, NL80211_CMD_GET_STATION, NLM_F_DUMP, NL80211_ATTR_IFINDEX, ifindex,
		                      radio_data_station, &d);
		// The station list is closed even after a failed dump, with the flag telling whether the
		// dump ended with status 0.
		radio_data_stations_end(&d, status == 0);
		exchange(link, NL80211_CMD_GET_SURVEY, NLM_F_DUMP, NL80211_ATTR_IFINDEX, ifindex, radio_data_survey, &d);
	}
	for (int i = 0; i < d.count; i++) {
		// Starting from true skips slots without a wiphy. The inner loop then finds a wiphy
		// already asked for by an earlier slot: wiphys 0, 0, 1 lead to two requests, for 0 and 1.
		bool seen = !d.slots[i].has_wiphy;
		for (int j = 0; j < i && !seen; j++)
			seen = d.slots[j].has_wiphy && d.slots[j].wiphy == d.slots[i].wiphy;
		if (seen)
			continue;
		d.current_wiphy = d.slots[i].wiphy;
		exchange(link, NL80211_CMD_GET_WIPHY, 0, NL80211_ATTR_WIPHY, d.current_wiphy, radio_data_wiphy, &d);
	}
	json_object *result = json_object_new_object();
	radio_data_finish(&d, result);
	json_object *interfaces = nullptr;
	int count = json_object_object_get_ex(result, "interfaces", &interfaces)
	                    ? static_cast<int>(json_object_array_length(interfaces)) : -1;
	// interfaces belongs to result, so its length is taken before this release. A result without
	// that key gives -1, which can never equal the baseline's count.
	json_object_put(result);
	return count;
}

// The arrays run in parallel, one index per interface, and only the first count entries are valid.
struct plain {
	uint32_t ifindex[RADIO_MAX_INTERFACES];
	bool has_wiphy[RADIO_MAX_INTERFACES];
	uint32_t wiphy[RADIO_MAX_INTERFACES];
	int count;
	int stations;
	uint64_t sum;
};

int read_interface(struct nl_msg *msg, void *arg)
{
	plain *p = static_cast<plain *>(arg);
	radio_interface_reply r;
	// The bound keeps the arrays from overflowing; interfaces beyond it are neither stored nor
	// queried.
	if (decode_interface(msg, &r) == 0 && r.has_ifindex && p->count < RADIO_MAX_INTERFACES) {
		p->ifindex[p->count] = r.ifindex;
		p->has_wiphy[p->count] = r.has_wiphy;
		p->wiphy[p->count] = r.wiphy;
		p->count++;
		p->sum += r.freq + static_cast<uint64_t>(r.txpower_mbm) + r.iftype;
	}
	// NL_SKIP tells libnl to go on with the next message.
	return NL_SKIP;
}

int read_bss(struct nl_msg *msg, void *arg)
{
	radio_bss_reply r;
	// Scan results without a status are decoded but add nothing to the sum.
	if (decode_bss(msg, &r) == 0 && r.bssid && r.has_status)
		static_cast<plain *>(arg)->sum += r.bssid[5];
	return NL_SKIP;
}

int read_station(struct nl_msg *msg, void *arg)
{
	plain *p = static_cast<plain *>(arg);
	radio_station_reply r;
	if (decode_station(msg, &r) == 0) {
		p->stations++;
		// Adding up the decoded fields gives them a use, and the total is printed at the end, so
		// the decoding cannot be dropped as dead work. A station without an address adds 0 for it.
		p->sum += r.rx_bytes + r.tx_bytes + r.rx_packets + r.tx_packets + r.inactive_time + r.connected_time +
		          r.tx_retries + r.tx_failed + static_cast<uint64_t>(r.signal + r.signal_avg) +
		          static_cast<uint64_t>(r.tx_rate.rate + r.rx_rate.rate) + r.plink_state + (r.mac ? r.mac[5] : 0);
	}
	return NL_SKIP;
}

int read_survey(struct nl_msg *msg, void *arg)
{
	radio_survey_reply r;
	if (decode_survey(msg, &r) == 0 && r.in_use)
		static_cast<plain *>(arg)->sum += r.time[0] + r.time[1] + r.time[2] + r.time[3] +
		                                   static_cast<uint64_t>(r.noise);
	return NL_SKIP;
}

int read_wiphy(struct nl_msg *msg, void *arg)
{
	radio_wiphy_reply r;
	decode_wiphy(msg, &r);
	static_cast<plain *>(arg)->sum += r.frag_threshold + r.rts_threshold;
	return NL_SKIP;
}

int baseline(radio_link *link, int *stations, uint64_t *sum)
{
	// The record is kept between rounds, so the counters are reset here; stale array entries lie
	// beyond count and are not read.
	static plain p;
	p.count = 0;
	p.stations = 0;
	p.sum = 0;
	exchange(link, NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, 0, 0, read_interface, &p);
	for (int i = 0; i < p.count; i++) {
		exchange(link, NL80211_CMD_GET_SCAN, NLM_F_DUMP, NL80211_ATTR_IFINDEX, p.ifindex[i], read_bss, &p);
		exchange(link, NL80211_CMD_GET_STATION, NLM_F_DUMP, NL80211_ATTR_IFINDEX, p.ifindex[i], read_station, &p);
		exchange(link, NL80211_CMD_GET_SURVEY, NLM_F_DUMP, NL80211_ATTR_IFINDEX, p.ifindex[i], read_survey, &p);
	}
	for (int i = 0; i < p.count; i++) {
		// The same selection as in collector, so that both sides send the same wiphy requests.
		bool seen = !p.has_wiphy[i];
		for (int j = 0; j < i && !seen; j++)
			seen = p.has_wiphy[j] && p.wiphy[j] == p.wiphy[i];
		if (!seen)
			exchange(link, NL80211_CMD_GET_WIPHY, 0, NL80211_ATTR_WIPHY, p.wiphy[i], read_wiphy, &p);
	}
	*stations = p.stations;
	*sum += p.sum;
	return p.count;
}

// Takes a copy because sorting reorders it. The vector must not be empty; for an even size the
// upper middle value is used, index 100 of 200.
int64_t median(std::vector<int64_t> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 200;
	// atoi gives 0 for text that is no number, so such an argument also leads to one round, and
	// the vectors are never empty at the end.
	if (rounds < 1)
		rounds = 1;
	radio_link link;
	if (radio_link_open(&link, 1000) != RADIO_LINK_OK) {
		fprintf(stderr, "tarnlet-bench-radio: no nl80211 here\n");
		// A status of its own keeps a machine without nl80211 apart from a failed comparison,
		// which returns 1.
		return 77;
	}
	std::vector<int64_t> ours, base;
	int interfaces = 0, listed = 0, stations = 0;
	uint64_t sum = 0;
	for (int r = 0; r < rounds; r++) {
		for (int side = 0; side < 2; side++) {
			// The collector goes first in even rounds and the baseline in odd ones, so that
			// neither side always profits from what the other left in the caches.
			bool collector_turn = (side == 0) == (r % 2 == 0);
			int64_t t0 = now_ns();
			if (collector_turn)
				listed = collector(&link);
			else
				interfaces = baseline(&link, &stations, &sum);
			int64_t t = now_ns() - t0;
			(collector_turn ? ours : base).push_back(t);
		}
	}
	radio_link_close(&link);
	printf("{\"interfaces\": %d, \"listed\": %d, \"stations\": %d, \"rounds\": %d, \"collector_min_ns\": %lld, "
	       "\"baseline_min_ns\": %lld, \"collector_median_ns\": %lld, \"baseline_median_ns\": %lld, \"sum\": %llu}\n",
	       interfaces, listed, stations, rounds, static_cast<long long>(*std::min_element(ours.begin(), ours.end())),
	       static_cast<long long>(*std::min_element(base.begin(), base.end())),
	       static_cast<long long>(median(ours)), static_cast<long long>(median(base)),
	       static_cast<unsigned long long>(sum));
	// The counts compared are those of the last round, and finding no interface at all is a
	// failure too.
	return interfaces == listed && interfaces > 0 ? 0 : 1;
}

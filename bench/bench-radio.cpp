// bench-radio.cpp - core.radio's acquisition over generated nl80211 dumps, against reading the same replies with no JSON
//
// Both sides receive the same dumps through libnl's own receive path (nl_recvmsgs with the
// datagrams handed in instead of read from the kernel, which this machine may lack) and
// decode every reply with the radio library; the collector also builds the data object.
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "bench-data.h"
#include "bench-netlink.h"
#include "bench-parts.h"
#include "radio-data.h"
#include "radio-decode.h"

namespace bench {
namespace {

// Builds five netlink exchanges for an access point of a given station count and times two ways of
// consuming them. register_radio generates each input once and registers a baseline and a
// collector benchmark over the same pointer, so both sides walk identical bytes. The baseline runs
// one read_ handler per exchange and adds figures to a tally; the collector runs the radio_module
// callbacks and ends with a JSON object. Exchanges are found by position, so the order in which
// radio_replies appends them must match the indexes 0 to 4 used in baseline and acquire.
constexpr int SCAN_ENTRIES = 5;     // cached results of the neighbourhood, none associated
// Channel i lies at 2412 + 5 * i MHz, so 13 channels span 2412 to 2472.
constexpr int SURVEY_CHANNELS = 13; // one of them in use

// The replies of one acquisition: one datagram per exchange, in the collector's order.
struct radio_input {
	// The position is the only label an exchange has; inserting one in the middle shifts the
	// indexes on both sides.
	std::vector<std::string> exchanges;  // interface, scan, station, survey, wiphy
	int stations;
	// Sum of the exchange sizes, reported as input_bytes.
	size_t bytes;
};

// One reply of an exchange: a generic netlink message built by fill.
template <typename Fill>
void append_reply(std::string &out, int cmd, bool dump, Fill fill)
{
	// Must hold the largest reply, here the wiphy with its 3000-byte attribute; nla_put refuses an
	// attribute that does not fit.
	struct nl_msg *msg = nlmsg_alloc_size(16384);
	// NLM_F_MULTI marks a message as one part of a dump, so it goes with the end that
	// append_end(x, true) adds after the last part.
	genlmsg_put(msg, 0, 0, 0x1c, 0, dump ? NLM_F_MULTI : 0, static_cast<uint8_t>(cmd), 1);
	fill(msg);
	append_message(out, msg);
	nlmsg_free(msg);
}

// The rate is in nl80211's units of 100 kbit/s: 650 stands for 65 Mbit/s. It is written in both
// the 32-bit and the older 16-bit attribute, so a value above 65535 would be cut in the second.
void put_rate(struct nl_msg *msg, int type, uint32_t rate)
{
	struct nlattr *r = nla_nest_start(msg, type);
	nla_put_u32(msg, NL80211_RATE_INFO_BITRATE32, rate);
	nla_put_u16(msg, NL80211_RATE_INFO_BITRATE, static_cast<uint16_t>(rate));
	nla_put_u8(msg, NL80211_RATE_INFO_MCS, 7);
	nla_put_flag(msg, NL80211_RATE_INFO_SHORT_GI);
	nla_nest_end(msg, r);
}

// An access point with `stations` stations, its replies shaped as the radio guest's kernel sends them.
radio_input radio_replies(int stations)
{
	radio_input in;
	in.stations = stations;
	// Static storage lets the lambda below use the array without capturing it.
	static const uint8_t ap[6] = {0x02, 0, 0, 0, 0, 0};
	std::string x;
	append_reply(x, NL80211_CMD_NEW_INTERFACE, true, [](struct nl_msg *m) {
		// The scan, station and survey replies repeat this index 2, and the wiphy reply repeats
		// wiphy 0; change them together.
		nla_put_u32(m, NL80211_ATTR_IFINDEX, 2);
		nla_put_string(m, NL80211_ATTR_IFNAME, "wlan0");
		nla_put_u32(m, NL80211_ATTR_WIPHY, 0);
		nla_put_u32(m, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
		nla_put_u64(m, NL80211_ATTR_WDEV, 1);
		nla_put(m, NL80211_ATTR_MAC, 6, ap);
		nla_put_u32(m, NL80211_ATTR_GENERATION, 5);
		nla_put(m, NL80211_ATTR_SSID, 11, "tarnlet lab");
		// The survey marks this same frequency as in use, at i == 5.
		nla_put_u32(m, NL80211_ATTR_WIPHY_FREQ, 2437);
		nla_put_u32(m, NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
		nla_put_u32(m, NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20_NOHT);
		nla_put_u32(m, NL80211_ATTR_CENTER_FREQ1, 2437);
		// In mBm, hundredths of a dBm: 2000 is 20 dBm.
		nla_put_u32(m, NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2000);
	});
	append_end(x, true);
	in.exchanges.push_back(x);

	// push_back copied the string, so the buffer can be reused for the next exchange.
	x.clear();
	for (int i = 0; i < SCAN_ENTRIES; i++) {
		append_reply(x, NL80211_CMD_NEW_SCAN_RESULTS, true, [i](struct nl_msg *m) {
			nla_put_u32(m, NL80211_ATTR_IFINDEX, 2);
			struct nlattr *bss = nla_nest_start(m, NL80211_ATTR_BSS);
			uint8_t bssid[6] = {0x02, 0x10, 0, 0, 0, static_cast<uint8_t>(i)};
			nla_put(m, NL80211_BSS_BSSID, 6, bssid);
			nla_put_u32(m, NL80211_BSS_FREQUENCY, 2412 + 5 * i);
			nla_put_u64(m, NL80211_BSS_TSF, 123456789);
			nla_put_u16(m, NL80211_BSS_BEACON_INTERVAL, 100);
			nla_put_u16(m, NL80211_BSS_CAPABILITY, 0x421);
			std::string ies = std::string("\x00\x0bneighbour ", 13) + static_cast<char>('a' + i) +
			                  std::string("\x01\x04\x82\x84\x8b\x96\x03\x01\x06", 9) + std::string(120, '\xdd');
			nla_put(m, NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(ies.size()), ies.data());
			// Signed mBm carried in an unsigned attribute: -6000 is -60 dBm. No NL80211_BSS_STATUS
			// is put, which is how nl80211 reports a network the interface has not joined.
			nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-6000));
			nla_put_u32(m, NL80211_BSS_SEEN_MS_AGO, 1200);
			nla_nest_end(m, bss);
		});
	}
	append_end(x, true);
	in.exchanges.push_back(x);

	x.clear();
	for (int i = 0; i < stations; i++) {
		append_reply(x, NL80211_CMD_NEW_STATION, true, [i](struct nl_msg *m) {
			nla_put_u32(m, NL80211_ATTR_IFINDEX, 2);
			// The index fills the last three bytes, high byte first, so addresses stay distinct up
			// to 2^24 stations: i = 300 ends in 00:01:2c.
			uint8_t mac[6] = {0x02, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
			                  static_cast<uint8_t>(i)};
			nla_put(m, NL80211_ATTR_MAC, 6, mac);
			nla_put_u32(m, NL80211_ATTR_GENERATION, 5);
			struct nlattr *s = nla_nest_start(m, NL80211_ATTR_STA_INFO);
			nla_put_u32(m, NL80211_STA_INFO_INACTIVE_TIME, 120 + i);
			// The byte counters go out in 32 and 64 bits with the same figure, so a decoder gets
			// the same result from either.
			nla_put_u32(m, NL80211_STA_INFO_RX_BYTES, 1000u * i);
			nla_put_u64(m, NL80211_STA_INFO_RX_BYTES64, 1000ull * i);
			nla_put_u32(m, NL80211_STA_INFO_TX_BYTES, 2000u * i);
			nla_put_u64(m, NL80211_STA_INFO_TX_BYTES64, 2000ull * i);
			nla_put_u32(m, NL80211_STA_INFO_RX_PACKETS, 10u * i);
			nla_put_u32(m, NL80211_STA_INFO_TX_PACKETS, 20u * i);
			nla_put_u32(m, NL80211_STA_INFO_TX_RETRIES, 1);
			nla_put_u32(m, NL80211_STA_INFO_TX_FAILED, 0);
			nla_put_u32(m, NL80211_STA_INFO_BEACON_LOSS, 0);
			// Signal cycles from -30 to -69 dBm and the average stays 1 dB below it: i = 45 gives
			// -35 and -36. The cast keeps the two's complement byte, 221 for -35.
			nla_put_u8(m, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-30 - i % 40));
			nla_put_u8(m, NL80211_STA_INFO_SIGNAL_AVG, static_cast<uint8_t>(-31 - i % 40));
			put_rate(m, NL80211_STA_INFO_TX_BITRATE, 650);
			put_rate(m, NL80211_STA_INFO_RX_BITRATE, 540);
			nla_put_u64(m, NL80211_STA_INFO_RX_DURATION, 0);
			nla_put_u64(m, NL80211_STA_INFO_TX_DURATION, 0);
			nla_put_u32(m, NL80211_STA_INFO_CONNECTED_TIME, 300);
			nla_put_u32(m, NL80211_STA_INFO_RX_DROP_MISC, 0);
			nla_put_u64(m, NL80211_STA_INFO_ASSOC_AT_BOOTTIME, 8691000000ull);
			// Mask first, then values: a flag counts only where its mask bit is set, and all bits
			// of 0x62 lie within 0x7e.
			struct nl80211_sta_flag_update flags = {0x7e, 0x62};
			nla_put(m, NL80211_STA_INFO_STA_FLAGS, sizeof(flags), &flags);
			nla_nest_end(m, s);
		});
	}
	append_end(x, true);
	in.exchanges.push_back(x);

	x.clear();
	for (int i = 0; i < SURVEY_CHANNELS; i++) {
		append_reply(x, NL80211_CMD_NEW_SURVEY_RESULTS, true, [i](struct nl_msg *m) {
			nla_put_u32(m, NL80211_ATTR_IFINDEX, 2);
			struct nlattr *s = nla_nest_start(m, NL80211_ATTR_SURVEY_INFO);
			nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, 2412 + 5 * i);
			// 2412 + 5 * 5 = 2437, the interface's own frequency. The other twelve channels carry
			// a frequency only.
			if (i == 5) {
				nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, static_cast<uint8_t>(-92));
				nla_put_flag(m, NL80211_SURVEY_INFO_IN_USE);
				nla_put_u64(m, NL80211_SURVEY_INFO_TIME, 112000);
				nla_put_u64(m, NL80211_SURVEY_INFO_TIME_BUSY, 14000);
				nla_put_u64(m, NL80211_SURVEY_INFO_TIME_RX, 5000);
				nla_put_u64(m, NL80211_SURVEY_INFO_TIME_TX, 3000);
			}
			nla_nest_end(m, s);
		});
	}
	append_end(x, true);
	in.exchanges.push_back(x);

	x.clear();
	// A single reply and not a dump, hence false both here and in append_end.
	append_reply(x, NL80211_CMD_NEW_WIPHY, false, [](struct nl_msg *m) {
		nla_put_u32(m, NL80211_ATTR_WIPHY, 0);
		nla_put_string(m, NL80211_ATTR_WIPHY_NAME, "phy0");
		// All ones is nl80211's value for fragmentation switched off.
		nla_put_u32(m, NL80211_ATTR_WIPHY_FRAG_THRESHOLD, 0xFFFFFFFFu);
		nla_put_u32(m, NL80211_ATTR_WIPHY_RTS_THRESHOLD, 2346);
		// The bands, ciphers and commands that a wiphy reply carries besides.
		std::string bands(3000, '\0');
		nla_put(m, NL80211_ATTR_WIPHY_BANDS, static_cast<int>(bands.size()), bands.data());
	});
	append_end(x, false);
	in.exchanges.push_back(x);

	in.bytes = 0;
	for (const std::string &e : in.exchanges)
		in.bytes += e.size();
	return in;
}

// The least work: every reply decoded into its plain record, the figures summed.
struct tally {
	// Adding the decoded figures here makes the baseline use what it decodes.
	uint64_t sum;
	int stations;
};

// NL_SKIP makes libnl go on to the next message of the datagram, so a reply that fails to decode
// adds nothing and does not end the dump. The handlers below return it for the same reason.
int read_interface(struct nl_msg *msg, void *arg)
{
	radio::radio_interface_reply r;
	if (radio::decode_interface(msg, &r) == 0)
		static_cast<tally *>(arg)->sum += r.ifindex + r.freq + static_cast<uint64_t>(r.txpower_mbm);
	return NL_SKIP;
}

int read_bss(struct nl_msg *msg, void *arg)
{
	radio::radio_bss_reply r;
	// The null check must precede the read of bssid[5]. An entry without a status costs its
	// decoding but adds nothing to the sum.
	if (radio::decode_bss(msg, &r) == 0 && r.bssid && r.has_status)
		static_cast<tally *>(arg)->sum += r.bssid[5];
	return NL_SKIP;
}

int read_station(struct nl_msg *msg, void *arg)
{
	radio::radio_station_reply r;
	tally *t = static_cast<tally *>(arg);
	if (radio::decode_station(msg, &r) == 0) {
		t->stations++;
		// A negative signal sum wraps when cast to uint64_t, which amounts to a subtraction modulo
		// 2^64: -30 and -31 take 61 off. The sum only has to depend on the fields, not to mean
		// anything.
		t->sum += r.rx_bytes + r.tx_bytes + r.rx_packets + r.tx_packets + r.inactive_time + r.connected_time +
		          r.tx_retries + r.tx_failed + static_cast<uint64_t>(r.signal + r.signal_avg) +
		          static_cast<uint64_t>(r.tx_rate.rate + r.rx_rate.rate) + r.mac[5];
	}
	return NL_SKIP;
}

int read_survey(struct nl_msg *msg, void *arg)
{
	radio::radio_survey_reply r;
	// Only the channel in use is summed; the others are still decoded.
	if (radio::decode_survey(msg, &r) == 0 && r.in_use)
		static_cast<tally *>(arg)->sum += r.time[0] + r.time[1] + r.time[2] + r.time[3] +
		                                   static_cast<uint64_t>(r.noise);
	return NL_SKIP;
}

int read_wiphy(struct nl_msg *msg, void *arg)
{
	radio::radio_wiphy_reply r;
	radio::decode_wiphy(msg, &r);
	static_cast<tally *>(arg)->sum += r.frag_threshold + r.rts_threshold;
	return NL_SKIP;
}

// Call after the timing loop, when iterations() is final. One unit is one station, so the count
// must not be zero: 50000 faults over 1000 iterations of 100 stations give 0.5 per unit.
void report(benchmark::State &state, long faults, const radio_input &in)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * in.stations);
	state.counters["units"] = in.stations;
	state.counters["input_bytes"] = static_cast<double>(in.bytes);
	state.counters["faults_per_unit"] =
		static_cast<double>(faults) / static_cast<double>(state.iterations()) / in.stations;
}

void baseline(benchmark::State &state, const radio_input *in)
{
	// Allocated but not connected, since the datagrams are handed in; it is reused by all
	// iterations and stays outside the timing.
	struct nl_sock *sock = nl_socket_alloc();
	long faults = minor_faults();
	for (auto _ : state) {
		// Started afresh so that each iteration does the same work.
		tally t = {0, 0};
		receive(sock, in->exchanges[0], read_interface, &t);
		receive(sock, in->exchanges[1], read_bss, &t);
		receive(sock, in->exchanges[2], read_station, &t);
		receive(sock, in->exchanges[3], read_survey, &t);
		receive(sock, in->exchanges[4], read_wiphy, &t);
		benchmark::DoNotOptimize(t);
	}
	report(state, minor_faults() - faults, *in);
	nl_socket_free(sock);
}

// One acquisition as the collector runs it, up to the data object it hands over.
json_object *acquire(struct nl_sock *sock, const radio_input *in)
{
	radio_module::radio_data d;
	// Created before the init check, so a failed init still returns an object, an empty one. The
	// caller owns it and releases it with json_object_put.
	json_object *result = json_object_new_object();
	if (radio_module::radio_data_init(&d) < 0)
		return result;
	receive(sock, in->exchanges[0], radio_module::radio_data_interface, &d);
	// The interface dump holds one interface, so index 0 is set once, after that dump and before
	// the three exchanges that concern it.
	d.current = 0;
	receive(sock, in->exchanges[1], radio_module::radio_data_scan, &d);
	// The begin and end calls must enclose the station dump.
	radio_module::radio_data_stations_begin(&d);
	receive(sock, in->exchanges[2], radio_module::radio_data_station, &d);
	radio_module::radio_data_stations_end(&d, true);
	receive(sock, in->exchanges[3], radio_module::radio_data_survey, &d);
	d.current_wiphy = 0;
	receive(sock, in->exchanges[4], radio_module::radio_data_wiphy, &d);
	radio_module::radio_data_finish(&d, result);
	return result;
}

void collector(benchmark::State &state, const radio_input *in)
{
	struct nl_sock *sock = nl_socket_alloc();
	{
		// The data object must list every station of the one interface.
		json_object *result = acquire(sock, in);
		json_object *interfaces = nullptr, *stations = nullptr;
		// The && chain looks for stations only once interfaces is found, so the empty object of a
		// failed init ends as false. The expected length is the smaller of the generated count and
		// RADIO_MAX_STATIONS.
		bool ok = json_object_object_get_ex(result, "interfaces", &interfaces) &&
		          json_object_object_get_ex(json_object_array_get_idx(interfaces, 0), "stations", &stations) &&
		          static_cast<int>(json_object_array_length(stations)) ==
		                  (in->stations < radio_module::RADIO_MAX_STATIONS ? in->stations
		                                                                   : radio_module::RADIO_MAX_STATIONS);
		// Both arrays are borrowed from result, so this must come after the comparison.
		json_object_put(result);
		if (!ok) {
			nl_socket_free(sock);
			state.SkipWithError("the data object does not list every station");
			return;
		}
	}
	// Read after the trial run, which keeps its page faults out of the figure.
	long faults = minor_faults();
	for (auto _ : state) {
		json_object *result = acquire(sock, in);
		benchmark::DoNotOptimize(result);
		// Releasing the object is part of the timed work, and it keeps memory from growing with
		// the iterations.
		json_object_put(result);
	}
	report(state, minor_faults() - faults, *in);
	nl_socket_free(sock);
}

// The registered benchmarks keep pointers to these elements. A deque leaves them in place when it
// grows at the end, where a vector could move them.
std::deque<radio_input> inputs;

}  // namespace

// Generates all inputs at once, before any benchmark runs. A count of 50 yields
// "radio/baseline/50" and "radio/collector/50", both judged by wall-clock time.
void register_radio(const int *stations, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		radio_input *in = &inputs.emplace_back(radio_replies(stations[i]));
		std::string size = std::to_string(stations[i]);
		benchmark::RegisterBenchmark(("radio/baseline/" + size).c_str(), baseline, in)->UseRealTime();
		benchmark::RegisterBenchmark(("radio/collector/" + size).c_str(), collector, in)->UseRealTime();
	}
}

}  // namespace bench

// radio_data_test.cpp: core.radio's data object from nl80211 replies: stations, the interface's own figures, limits
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include <json-c/json.h>
#include <netlink/handlers.h>

#include "json_refusal.h"
#include "radio-data.h"
#include "radio_test_util.h"

using namespace radio_module;
using radio_test::Msg;
using radio_test::put_bytes;
using radio_test::reply;

namespace {

// Locally administered addresses that differ in the fifth byte only. Expected texts show AP as
// 02:00:00:00:00:00 and STA as 02:00:00:00:01:00.
const uint8_t AP[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const uint8_t STA[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};

// A file that cannot be opened gives an empty string, as an empty file does, so a missing seed
// shows up only as a mismatch in the test that uses it.
std::string read_file(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

// A seed of tests/radio/corpus (in this host's byte order) as a reply: the
// attributes after its selector byte, behind a generic netlink header.
Msg seed(const std::string &name)
{
	// The first byte in memory of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian
	// one, which picks the directory whose attributes this host can read.
	const uint16_t one = 1;
	const bool little = *reinterpret_cast<const uint8_t *>(&one) == 1;
	std::string data = read_file(std::string(TL_TEST_SOURCE_DIR) + (little ? "/corpus/" : "/corpus-be/") + name);
	// The header names a station reply whichever seed is asked for, so a seed of another kind
	// would need its own command here if its handler looked at it.
	Msg msg = reply(NL80211_CMD_NEW_STATION);
	// Guards the size - 1 below against wrapping on an empty file; a file with a selector byte
	// alone also leaves the reply without attributes.
	if (data.size() > 1)
		nlmsg_append(msg.get(), data.data() + 1, data.size() - 1, NLMSG_ALIGNTO);
	return msg;
}

// Tests may append further attributes to the returned message before feeding it. The wiphy number
// reappears as the phy name: 1 gives "phy1".
Msg interface(const char *name, uint32_t ifindex, uint32_t wiphy)
{
	Msg msg = reply(NL80211_CMD_NEW_INTERFACE);
	nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex);
	nla_put_string(msg.get(), NL80211_ATTR_IFNAME, name);
	nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, wiphy);
	return msg;
}

// A station dump entry; fill adds attributes inside NL80211_ATTR_STA_INFO.
Msg station(const uint8_t *mac, const std::function<void(struct nl_msg *)> &fill)
{
	Msg msg = reply(NL80211_CMD_NEW_STATION);
	nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 3);
	nla_put(msg.get(), NL80211_ATTR_MAC, 6, mac);
	struct nlattr *info = nla_nest_start(msg.get(), NL80211_ATTR_STA_INFO);
	// fill has to run between the nest's start and end: nla_nest_end sets the nest's length from
	// what was added since the start, so attributes put later would land beside the station info,
	// not in it.
	fill(msg.get());
	nla_nest_end(msg.get(), info);
	return msg;
}

// rate is in units of 100 kbit/s, so 65 stands for 6500000 bit/s. SHORT_GI is a flag, which
// carries no payload; flag_with_payload gives it one byte to make the nest malformed.
void put_rate(struct nl_msg *msg, int type, uint16_t rate, bool flag_with_payload = false)
{
	struct nlattr *r = nla_nest_start(msg, type);
	nla_put_u16(msg, NL80211_RATE_INFO_BITRATE, rate);
	if (flag_with_payload)
		nla_put_u8(msg, NL80211_RATE_INFO_SHORT_GI, 1);
	nla_nest_end(msg, r);
}

// Owns one reference and drops it at the end of the scope. Copying is deleted because two owners
// would put the same reference twice.
struct Json {
	json_object *obj = nullptr;
	explicit Json(json_object *o) : obj(o) {}
	Json(const Json &) = delete;
	~Json() { json_object_put(obj); }
	std::string text() const { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }
};

// Parsing and printing again removes the layout of the expected text, so it may be wrapped freely.
// Member order still counts, since json-c prints members in the order they were added.
std::string plain(const char *json)
{
	Json parsed(json_tokener_parse(json));
	EXPECT_NE(parsed.obj, nullptr) << json;
	return parsed.text();
}

// One acquisition's replies fed to the data object, as the collector feeds them.
struct Acquisition {
	radio_data d;
	Acquisition() { EXPECT_EQ(radio_data_init(&d), 0); }
	~Acquisition() { radio_data_free(&d); }

	void feed(int (*handler)(struct nl_msg *, void *), const Msg &msg)
	{
		// The handlers must return NL_SKIP even for an entry they leave out, so this also holds
		// for the malformed replies below.
		EXPECT_EQ(handler(msg.get(), &d), NL_SKIP);
	}
	// slot is the interface's position in the order the interface replies were accepted, not its
	// ifindex. complete = false plays a dump that ended in an error.
	void stations(int slot, const std::vector<Msg> &entries, bool complete = true)
	{
		// The station calls carry no slot of their own, so the target must be chosen before begin.
		// It stays chosen afterwards, and later scan or survey replies go to the same interface.
		d.current = slot;
		radio_data_stations_begin(&d);
		for (const Msg &m : entries)
			feed(radio_data_station, m);
		radio_data_stations_end(&d, complete);
	}
	std::string result()
	{
		Json target(json_object_new_object());
		radio_data_finish(&d, target.obj);
		return target.text();
	}
	std::string interface_text(int index)
	{
		Json target(json_object_new_object());
		radio_data_finish(&d, target.obj);
		json_object *interfaces = nullptr;
		json_object_object_get_ex(target.obj, "interfaces", &interfaces);
		// The array element belongs to target, so its text is copied into the returned string
		// before target is released.
		return json_object_to_json_string_ext(json_object_array_get_idx(interfaces, index), JSON_C_TO_STRING_PLAIN);
	}
};

}  // namespace

TEST(RadioDataStations, SeedEntryGivesEveryFigure)
{
	Acquisition run;
	run.feed(radio_data_interface, interface("wlan0", 3, 0));
	std::vector<Msg> entries;
	entries.push_back(seed("station-dump"));
	run.stations(0, entries);
	// Both byte counters need 64 bits: 21474836487 is 5 * 2^32 + 7 and 1099511627776 is 2^40, so a
	// value cut to 32 bits would show as 7 or 0.
	EXPECT_EQ(run.interface_text(0), plain(R"({"name": "wlan0", "ifindex": 3, "phy": "phy0",
		"station_count": 1, "stations": [{"mac": "02:00:00:00:01:00", "signal": -60, "signal_avg": -62,
		"tx_bitrate": 65000000, "rx_bitrate": 54000000, "inactive_time": 220, "connected_time": 42,
		"rx_bytes": 21474836487, "tx_bytes": 1099511627776, "rx_packets": 31, "tx_packets": 17,
		"tx_retries": 3, "tx_failed": 1, "plink_state": "ESTAB"}]})"));
}

TEST(RadioDataStations, EntriesReadAsTheirAttributesAllow)
{
	struct {
		const char *what;
		std::function<void(struct nl_msg *)> fill;
		const char *expected;  // the station object, or null when the entry is skipped
	} cases[] = {
		{"32-bit byte counters alone",
		 [](struct nl_msg *m) {
			 // 0xFFFFFFF0 is 4294967280; read as a signed 32-bit number it would come out as -16.
			 nla_put_u32(m, NL80211_STA_INFO_RX_BYTES, 0xFFFFFFF0u);
			 nla_put_u32(m, NL80211_STA_INFO_TX_BYTES, 5);
		 },
		 R"({"mac": "02:00:00:00:01:00", "rx_bytes": 4294967280, "tx_bytes": 5})"},
		{"a 64-bit counter too short for its value gives way to the 32-bit one",
		 [](struct nl_msg *m) {
			 nla_put_u32(m, NL80211_STA_INFO_RX_BYTES, 8);
			 // Four bytes where the 64-bit counter needs eight: the 9 must be ignored and the 8
			 // kept.
			 nla_put_u32(m, NL80211_STA_INFO_RX_BYTES64, 9);
		 },
		 R"({"mac": "02:00:00:00:01:00", "rx_bytes": 8})"},
		{"figures outside the policy too short for their value are left out",
		 [](struct nl_msg *m) {
			 nla_put_u16(m, NL80211_STA_INFO_CONNECTED_TIME, 1);
			 // An attribute with no payload at all, where the average signal needs one byte.
			 nla_put(m, NL80211_STA_INFO_SIGNAL_AVG, 0, nullptr);
			 nla_put_u16(m, NL80211_STA_INFO_TX_RETRIES, 1);
		 },
		 R"({"mac": "02:00:00:00:01:00"})"},
		{"a rate whose flag carries a payload, and a rate of 0, give no bitrate",
		 [](struct nl_msg *m) {
			 // 540 alone would read as 54000000 bit/s, so only the flag's payload can be what
			 // suppresses this rate.
			 put_rate(m, NL80211_STA_INFO_TX_BITRATE, 540, true);
			 put_rate(m, NL80211_STA_INFO_RX_BITRATE, 0);
		 },
		 R"({"mac": "02:00:00:00:01:00"})"},
		{"a peer link state beyond the table",
		 [](struct nl_msg *m) { nla_put_u8(m, NL80211_STA_INFO_PLINK_STATE, 9); },
		 R"({"mac": "02:00:00:00:01:00", "plink_state": "UNKNOWN"})"},
		{"expected throughput and airtimes come after the earlier figures, in bit/s and microseconds",
		 [](struct nl_msg *m) {
			 nla_put_u8(m, NL80211_STA_INFO_PLINK_STATE, NL80211_PLINK_ESTAB);
			 // The attribute is in kbit/s: 52734 becomes 52734000 bit/s.
			 nla_put_u32(m, NL80211_STA_INFO_EXPECTED_THROUGHPUT, 52734);
			 // Larger than 2^32 (4294967296), so a 32-bit read would lose the upper part.
			 nla_put_u64(m, NL80211_STA_INFO_RX_DURATION, 5000000000ull);
			 nla_put_u64(m, NL80211_STA_INFO_TX_DURATION, 7);
		 },
		 R"({"mac": "02:00:00:00:01:00", "plink_state": "ESTAB", "expected_throughput": 52734000,
		     "rx_duration": 5000000000, "tx_duration": 7})"},
		{"airtimes too short for their 64 bits and a short throughput are left out",
		 [](struct nl_msg *m) {
			 nla_put_u16(m, NL80211_STA_INFO_EXPECTED_THROUGHPUT, 5);
			 nla_put_u32(m, NL80211_STA_INFO_RX_DURATION, 1);
			 nla_put_u32(m, NL80211_STA_INFO_TX_DURATION, 1);
		 },
		 R"({"mac": "02:00:00:00:01:00"})"},
		{"an entry that breaks the station policy is skipped",
		 [](struct nl_msg *m) { nla_put_u16(m, NL80211_STA_INFO_INACTIVE_TIME, 1); },
		 nullptr},
	};
	for (const auto &c : cases) {
		Acquisition run;
		run.feed(radio_data_interface, interface("wlan0", 3, 0));
		std::vector<Msg> entries;
		entries.push_back(station(STA, c.fill));
		run.stations(0, entries);
		// A skipped entry is not counted either, but the completed dump still gives a count of 0
		// and an empty list, unlike a refused dump, which gives neither member.
		std::string stations = c.expected ? std::string("\"station_count\": 1, \"stations\": [") + c.expected + "]"
		                                  : "\"station_count\": 0, \"stations\": []";
		EXPECT_EQ(run.interface_text(0),
		          plain(("{\"name\": \"wlan0\", \"ifindex\": 3, \"phy\": \"phy0\", " + stations + "}").c_str()))
		    << c.what;
	}
}

TEST(RadioDataStations, AllAreCountedAndAtMostTheLimitListed)
{
	Acquisition run;
	run.feed(radio_data_interface, interface("wlan0", 3, 0));
	std::vector<Msg> entries;
	for (int i = 0; i < RADIO_MAX_STATIONS + 3; i++) {
		// The index is spread over the last two bytes, so addresses stay distinct beyond 255
		// entries: 258 ends in 01:02.
		uint8_t mac[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
		// The signal is a signed byte in dBm: 0xC4 is 196 - 256 = -60.
		entries.push_back(station(mac, [](struct nl_msg *m) { nla_put_u8(m, NL80211_STA_INFO_SIGNAL, 0xC4); }));
	}
	run.stations(0, entries);
	Json parsed(json_tokener_parse(run.interface_text(0).c_str()));
	// Both pointers are borrowed from parsed and must not be put.
	json_object *count = nullptr, *stations = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "station_count", &count));
	ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "stations", &stations));
	EXPECT_EQ(json_object_get_int(count), RADIO_MAX_STATIONS + 3);
	EXPECT_EQ(json_object_array_length(stations), static_cast<size_t>(RADIO_MAX_STATIONS));
}

TEST(RadioDataStations, AtMostTheTotalLimitIsListedOverAllInterfaces)
{
	Acquisition run;
	const int per = RADIO_MAX_STATIONS;
	// Rounding down and adding one makes the stations on offer exceed the total limit. With limits
	// of, say, 100 per interface and 250 in total, 3 interfaces offer 300. The result must not
	// exceed RADIO_MAX_INTERFACES, or the last ones would not be listed.
	const int interfaces = RADIO_MAX_LISTED / per + 1;
	std::vector<Msg> entries;
	for (int i = 0; i < per; i++) {
		uint8_t mac[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
		entries.push_back(station(mac, [](struct nl_msg *m) { nla_put_u8(m, NL80211_STA_INFO_SIGNAL, 0xC4); }));
	}
	for (int n = 0; n < interfaces; n++) {
		run.feed(radio_data_interface, interface("wlan", static_cast<uint32_t>(2 + n), 0));
		// The same entries go to each interface, so the total limit is seen to count listed
		// entries, not distinct addresses.
		run.stations(n, entries);
	}
	Json parsed(json_tokener_parse(run.result().c_str()));
	json_object *list = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "interfaces", &list));
	size_t listed = 0;
	for (int n = 0; n < interfaces; n++) {
		json_object *iface = json_object_array_get_idx(list, n), *count = nullptr, *stations = nullptr;
		ASSERT_TRUE(json_object_object_get_ex(iface, "station_count", &count));
		ASSERT_TRUE(json_object_object_get_ex(iface, "stations", &stations));
		// The count stays complete even for an interface whose list was cut short by the total
		// limit.
		EXPECT_EQ(json_object_get_int(count), per);
		listed += json_object_array_length(stations);
	}
	EXPECT_EQ(listed, static_cast<size_t>(RADIO_MAX_LISTED));
}

TEST(RadioDataStations, RefusedDumpLeavesCountAndListOut)
{
	Acquisition run;
	run.feed(radio_data_interface, interface("mon0", 3, 0));
	std::vector<Msg> entries;
	entries.push_back(station(STA, [](struct nl_msg *m) { nla_put_u8(m, NL80211_STA_INFO_SIGNAL, 0xC4); }));
	// The entry that did arrive is dropped with the rest: a partial count would look like a real
	// one.
	run.stations(0, entries, false);
	EXPECT_EQ(run.interface_text(0), plain(R"({"name": "mon0", "ifindex": 3, "phy": "phy0"})"));
}

TEST(RadioDataInterface, StationSideTakesItsBssidEssidSignalAndRateFromScanAndStation)
{
	Acquisition run;
	Msg iface = interface("wlan1", 3, 1);
	nla_put(iface.get(), NL80211_ATTR_MAC, 6, STA);
	nla_put_u32(iface.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
	// 5180 MHz gives channel (5180 - 5000) / 5 = 36.
	nla_put_u32(iface.get(), NL80211_ATTR_WIPHY_FREQ, 5180);
	nla_put_u32(iface.get(), NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80P80);
	// The power level is in hundredths of a dBm: 1700 gives 17.
	nla_put_u32(iface.get(), NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 1700);
	run.feed(radio_data_interface, iface);
	// The scan handler works on the current interface, and feed does not choose one.
	run.d.current = 0;

	Msg scan = reply(NL80211_CMD_NEW_SCAN_RESULTS);
	struct nlattr *bss = nla_nest_start(scan.get(), NL80211_ATTR_BSS);
	nla_put(scan.get(), NL80211_BSS_BSSID, 6, AP);
	// Two elements of id, length and bytes: id 1 with one byte must be stepped over to reach id 0,
	// the SSID, with the four bytes " ab\". The length 9 is given because the literal contains a
	// zero byte. The leading space and the backslash are expected back escaped, as \x20 and \x5c.
	put_bytes(scan.get(), NL80211_BSS_INFORMATION_ELEMENTS, std::string("\x01\x01\x82\x00\x04 ab\\", 9));
	nla_put_u32(scan.get(), NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
	nla_nest_end(scan.get(), bss);
	run.feed(radio_data_scan, scan);

	std::vector<Msg> entries;
	entries.push_back(station(AP, [](struct nl_msg *m) {
		// This entry also supplies the interface's own signal of -60 and its bitrate of 6500000.
		nla_put_u8(m, NL80211_STA_INFO_SIGNAL, 0xC4);
		put_rate(m, NL80211_STA_INFO_TX_BITRATE, 65);
	}));
	run.stations(0, entries);

	Msg survey = reply(NL80211_CMD_NEW_SURVEY_RESULTS);
	struct nlattr *info = nla_nest_start(survey.get(), NL80211_ATTR_SURVEY_INFO);
	// Noise is a signed byte as well: 0xA1 is 161 - 256 = -95. The receive and transmit times are
	// not put, so the survey object must lack them.
	nla_put_u8(survey.get(), NL80211_SURVEY_INFO_NOISE, 0xA1);
	nla_put_flag(survey.get(), NL80211_SURVEY_INFO_IN_USE);
	nla_put_u64(survey.get(), NL80211_SURVEY_INFO_TIME, 112);
	nla_put_u64(survey.get(), NL80211_SURVEY_INFO_TIME_BUSY, 14);
	nla_nest_end(survey.get(), info);
	run.feed(radio_data_survey, survey);

	EXPECT_EQ(run.interface_text(0), plain(R"({"name": "wlan1", "ifindex": 3, "mac": "02:00:00:00:01:00",
		"mode": "managed", "phy": "phy1", "channel": 36, "frequency": 5180, "channel_width": 80, "txpower": 17,
		"bssid": "02:00:00:00:00:00", "essid": "\\x20ab\\x5c", "signal": -60, "bitrate": 6500000,
		"station_count": 1, "stations": [{"mac": "02:00:00:00:00:00", "signal": -60, "tx_bitrate": 6500000}],
		"noise": -95, "survey": {"time_active": 112, "time_busy": 14}})"));
}

TEST(RadioDataInterface, EssidOfTheInterfaceReplyWinsOverTheScan)
{
	Acquisition run;
	Msg iface = interface("wlan0", 2, 0);
	put_bytes(iface.get(), NL80211_ATTR_SSID, "tarnlet lab");
	run.feed(radio_data_interface, iface);
	run.d.current = 0;
	Msg scan = reply(NL80211_CMD_NEW_SCAN_RESULTS);
	struct nlattr *bss = nla_nest_start(scan.get(), NL80211_ATTR_BSS);
	nla_put(scan.get(), NL80211_BSS_BSSID, 6, AP);
	put_bytes(scan.get(), NL80211_BSS_INFORMATION_ELEMENTS, std::string("\x00\x03xyz", 5));
	// A joined ad-hoc network counts as the interface's own, as an associated one does, so its
	// BSSID is taken although its SSID "xyz" is not.
	nla_put_u32(scan.get(), NL80211_BSS_STATUS, NL80211_BSS_STATUS_IBSS_JOINED);
	nla_nest_end(scan.get(), bss);
	run.feed(radio_data_scan, scan);
	EXPECT_EQ(run.interface_text(0), plain(R"({"name": "wlan0", "ifindex": 2, "phy": "phy0",
		"essid": "tarnlet lab", "bssid": "02:00:00:00:00:00"})"));
}

TEST(RadioDataInterface, ThresholdsGoToEveryInterfaceOfTheirRadio)
{
	Acquisition run;
	run.feed(radio_data_interface, interface("wlan0", 2, 0));
	run.feed(radio_data_interface, interface("wlan1", 3, 1));
	// Shares radio 0 with wlan0 while wlan1 sits between them on radio 1, so the thresholds must
	// be matched by radio and not by position.
	run.feed(radio_data_interface, interface("mesh0", 4, 0));
	Msg wiphy = reply(NL80211_CMD_NEW_WIPHY);
	// All bits set means that fragmentation is off, which is reported as 0.
	nla_put_u32(wiphy.get(), NL80211_ATTR_WIPHY_FRAG_THRESHOLD, 0xFFFFFFFFu);
	nla_put_u32(wiphy.get(), NL80211_ATTR_WIPHY_RTS_THRESHOLD, 2346);
	// The reply carries no radio number, so this choice alone decides which interfaces receive the
	// thresholds.
	run.d.current_wiphy = 0;
	run.feed(radio_data_wiphy, wiphy);
	EXPECT_EQ(run.result(), plain(R"({"interfaces": [
		{"name": "wlan0", "ifindex": 2, "phy": "phy0", "frag_threshold": 0, "rts_threshold": 2346},
		{"name": "wlan1", "ifindex": 3, "phy": "phy1"},
		{"name": "mesh0", "ifindex": 4, "phy": "phy0", "frag_threshold": 0, "rts_threshold": 2346}]})"));
}

TEST(RadioDataInterface, OnlyInterfacesWithAnIndexAreListedUpToTheLimit)
{
	Acquisition run;
	// This device has no ifindex and must not use up a slot. It comes first, so the check for
	// index 10 at the end would fail if it were listed.
	Msg device = reply(NL80211_CMD_NEW_INTERFACE);
	nla_put_string(device.get(), NL80211_ATTR_IFNAME, "p2p-dev");
	run.feed(radio_data_interface, device);
	// Two more than fit: the surplus is dropped and the earliest ones are kept.
	for (int i = 0; i < RADIO_MAX_INTERFACES + 2; i++)
		run.feed(radio_data_interface, interface("wlan", static_cast<uint32_t>(10 + i), 0));
	EXPECT_EQ(run.d.count, RADIO_MAX_INTERFACES);
	Json parsed(json_tokener_parse(run.result().c_str()));
	json_object *interfaces = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(parsed.obj, "interfaces", &interfaces));
	EXPECT_EQ(json_object_array_length(interfaces), static_cast<size_t>(RADIO_MAX_INTERFACES));
	json_object *ifindex = nullptr;
	json_object_object_get_ex(json_object_array_get_idx(interfaces, 0), "ifindex", &ifindex);
	EXPECT_EQ(json_object_get_int(ifindex), 10);
}

// A member that json-c refuses (as it does without memory) is released, not kept nor leaked,
// whichever reply adds it: the interface dump, a station dump's end, the wiphy reply, the end.
TEST(RadioDataRefusedMember, IsReleasedAndLeftOut)
{
	for (const char *name : {"ifindex", "phy", "stations", "station_count", "rts_threshold", "interfaces", "[]"}) {
		SCOPED_TRACE(name);
		std::string text;
		{
			// Declared before run, so it outlives it and the data object is still freed under the
			// refusal.
			json_refusal::Refusal refusal(name);
			Acquisition run;
			run.feed(radio_data_interface, interface("wlan0", 3, 0));
			std::vector<Msg> entries;
			entries.push_back(station(STA, [](struct nl_msg *) {}));
			run.stations(0, entries);
			Msg wiphy = reply(NL80211_CMD_NEW_WIPHY);
			nla_put_u32(wiphy.get(), NL80211_ATTR_WIPHY_RTS_THRESHOLD, 2346);
			run.d.current_wiphy = 0;
			run.feed(radio_data_wiphy, wiphy);
			text = run.result();
			// Without this check the case would pass even if no code tried to add the member.
			EXPECT_GE(json_refusal::refused(), 1);
			EXPECT_EQ(json_refusal::released(), json_refusal::refused());
		}
		// The quotes keep "stations" from matching another member and "phy" from matching the
		// value "phy0".
		EXPECT_EQ(text.find(std::string("\"") + name + "\""), std::string::npos) << text;
	}
}

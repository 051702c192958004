// radio_replies_test.cpp: the report lines that the five nl80211 reply handlers print, and what they leave for later queries
#include <gtest/gtest.h>

#include <string.h>

#include <netlink/handlers.h>

#include "radio-context.h"
#include "radio-replies.h"
#include "radio_test_util.h"

using namespace radio;
using radio_test::Msg;
using radio_test::put_bytes;
using radio_test::reply;
using radio_test::Stdout;
using Lines = std::vector<std::string>;

namespace {

// memset reaches padding bytes as well as fields, which matters because same() compares contexts
// as raw memory.
radio_context cleared()
{
	radio_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	return ctx;
}

// Calls one handler with standard output captured and returns the printed lines. NL_SKIP is
// expected even for messages that a handler drops, so tests tell a dropped message from an
// accepted one only by the lines and the context.
Lines run(int (*handler)(struct nl_msg *, void *), const Msg &msg, radio_context *ctx)
{
	// The capture has to start before the handler runs; lines() ends it and restores the real
	// output before splitting the text. If the return value check below fails, gtest reports it
	// while the capture is on, so its message turns up among the returned lines.
	Stdout out;
	EXPECT_EQ(handler(msg.get(), ctx), NL_SKIP);
	return out.lines();
}

// Compares every byte, so a handler that touches a buffer past its terminating NUL is noticed too.
bool same(const radio_context &a, const radio_context &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

// --- interface replies

Msg interface_reply(const char *name)
{
	Msg msg = reply(NL80211_CMD_NEW_INTERFACE);
	nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, 3);
	// A null name leaves IFNAME out, so that a test can check its absence or add a hand-made one
	// with put_bytes.
	if (name)
		nla_put_string(msg.get(), NL80211_ATTR_IFNAME, name);
	return msg;
}

}  // namespace

TEST(HandleInterface, PrintsItsLinesInOrderAndKeepsPhyAndName)
{
	Msg msg = interface_reply("wlan1");
	const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
	nla_put(msg.get(), NL80211_ATTR_MAC, 6, mac);
	put_bytes(msg.get(), NL80211_ATTR_SSID, "tarnlet lab");
	nla_put_u32(msg.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
	nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 1);
	// 2437 MHz lies in the 2.4 GHz band, where the channel is (2437 - 2407) / 5 = 6.
	nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_FREQ, 2437);
	nla_put_u32(msg.get(), NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20_NOHT);

	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), (Lines{
		"wireless.radios.wlan1.mac: 02:00:00:00:01:00",
		"wireless.radios.wlan1.essid: tarnlet lab",
		"wireless.radios.wlan1.mode: managed",
		"wireless.radios.wlan1.phy: phy1",
		"wireless.radios.wlan1.channel: 6",
		"wireless.radios.wlan1.frequency: 2437",
		"wireless.radios.wlan1.channel_width: 20",
	}));
	// These fields steer the later queries: essid_seen keeps handle_scan from printing SSIDs, and
	// phy_index selects the wiphy to ask for. The interface's own MAC is not taken for a BSSID, so
	// have_bssid stays 0.
	EXPECT_EQ(ctx.essid_seen, 1);
	EXPECT_EQ(ctx.have_phy, 1);
	EXPECT_EQ(ctx.phy_index, 1);
	EXPECT_STREQ(ctx.ifname, "wlan1");
	EXPECT_EQ(ctx.have_bssid, 0);
}

// Every line is prefixed with the interface name, so without IFNAME nothing can be printed. The
// handler must also leave the context alone: the SSID and phy index 4 that are present in the
// message may not be kept.
TEST(HandleInterface, WithoutNameIsSkippedWhole)
{
	Msg msg = interface_reply(nullptr);
	put_bytes(msg.get(), NL80211_ATTR_SSID, "x");
	nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 4);
	radio_context ctx = cleared();
	radio_context before = ctx;
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{});
	EXPECT_TRUE(same(ctx, before));
}

TEST(HandleInterface, KeepsNineteenCharactersOfALongNameButPrintsAll)
{
	const char *name = "abcdefghijklmnopqrstuvwxyz";
	Msg msg = interface_reply(name);
	nla_put_u32(msg.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MESH_POINT);
	radio_context ctx = cleared();
	// In a zeroed context a missing terminator would go unnoticed. With the buffer full of 'z',
	// the string comparison below passes only if the handler writes the NUL itself.
	memset(ctx.ifname, 'z', sizeof(ctx.ifname));
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{"wireless.radios.abcdefghijklmnopqrstuvwxyz.mode: mesh-point"});
	// The 26 letters are cut to 19 plus the NUL for the context, while the printed prefix is taken
	// from the whole attribute.
	EXPECT_STREQ(ctx.ifname, "abcdefghijklmnopqrs");
	EXPECT_EQ(ctx.have_phy, 0);
}

// An SSID of length zero is present, not absent: it prints a line with an empty value and sets
// essid_seen, which also keeps SSIDs from the scan out of the report.
TEST(HandleInterface, EmptySsidGivesABareLineAndCounts)
{
	Msg msg = interface_reply("wlan0");
	put_bytes(msg.get(), NL80211_ATTR_SSID, "");
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{"wireless.radios.wlan0.essid: "});
	EXPECT_EQ(ctx.essid_seen, 1);
}

TEST(HandleInterface, SsidIsEscaped)
{
	Msg msg = interface_reply("wlan0");
	// Spaces at either end, the backslash and the byte 0xc3 come out as \x followed by two hex
	// digits. A space inside the text stays as it is, as "tarnlet lab" shows in the first test.
	put_bytes(msg.get(), NL80211_ATTR_SSID, " a\\b\xc3 ");
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{"wireless.radios.wlan0.essid: \\x20a\\x5cb\\xc3\\x20"});
}

TEST(HandleInterface, WidthComesFromChannelWidthElseChannelType)
{
	// CHANNEL_WIDTH wins when both attributes are there: the row with width 160 and type NO_HT
	// expects 160. A value without a mapping still gives a line, "unknown"; only the absence of
	// both attributes leaves the line out.
	struct {
		int width, type;  // -1: attribute absent
		const char *line;  // nullptr: no width line
	} cases[] = {
		{NL80211_CHAN_WIDTH_80P80, -1, "80"},
		{NL80211_CHAN_WIDTH_160, NL80211_CHAN_NO_HT, "160"},
		{6, -1, "unknown"},
		{-1, NL80211_CHAN_HT40PLUS, "40"},
		{-1, NL80211_CHAN_HT20, "20"},
		{-1, 4, "unknown"},
		{-1, -1, nullptr},
	};
	for (const auto &c : cases) {
		Msg msg = interface_reply("wlan0");
		// The width is printed only along with a frequency, so each case needs one. 5180 MHz gives
		// channel (5180 - 5000) / 5 = 36.
		nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_FREQ, 5180);
		if (c.width >= 0)
			nla_put_u32(msg.get(), NL80211_ATTR_CHANNEL_WIDTH, c.width);
		// NL80211_CHAN_NO_HT is 0, a real value that has to be sent, hence the comparison with
		// zero and -1 as the mark for absent.
		if (c.type >= 0)
			nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_CHANNEL_TYPE, c.type);
		Lines expected{"wireless.radios.wlan0.channel: 36", "wireless.radios.wlan0.frequency: 5180"};
		if (c.line)
			expected.push_back(std::string("wireless.radios.wlan0.channel_width: ") + c.line);
		radio_context ctx = cleared();
		EXPECT_EQ(run(handle_interface, msg, &ctx), expected) << c.width << "/" << c.type;
	}
}

// Channel, frequency and width form one group that depends on WIPHY_FREQ; a width alone leaves no
// trace.
TEST(HandleInterface, WidthWithoutFrequencyPrintsNothing)
{
	Msg msg = interface_reply("wlan0");
	nla_put_u32(msg.get(), NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_40);
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{});
}

// Each short attribute is dropped on its own and the rest of the message still counts, so channel
// and frequency are printed. This differs from the nested BSS, station and survey blocks, where
// one short attribute discards the whole block.
TEST(HandleInterface, AttributesTooShortForTheirValueCountAsAbsent)
{
	Msg msg = interface_reply("wlan0");
	// A literal turns into a std::string only up to its first NUL, so MAC and WIPHY carry one byte
	// each here, less than the 6 and 4 bytes they need.
	put_bytes(msg.get(), NL80211_ATTR_MAC, "\x02\x00\x00\x00");
	put_bytes(msg.get(), NL80211_ATTR_IFTYPE, "\x02");
	put_bytes(msg.get(), NL80211_ATTR_WIPHY, "\x01\x00");
	nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_FREQ, 2412);
	put_bytes(msg.get(), NL80211_ATTR_CHANNEL_WIDTH, "");
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), (Lines{
		"wireless.radios.wlan0.channel: 1",
		"wireless.radios.wlan0.frequency: 2412",
	}));
	EXPECT_EQ(ctx.have_phy, 0);
}

TEST(HandleInterface, NameWithoutNulEndsAtThePayload)
{
	Msg msg = interface_reply(nullptr);
	// nla_put_string would add a NUL; put_bytes stores just the three letters. The end of the name
	// then has to come from the attribute length, and the copy in the context needs a terminator
	// of its own.
	put_bytes(msg.get(), NL80211_ATTR_IFNAME, "wl0");
	nla_put_u32(msg.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{"wireless.radios.wl0.mode: ap"});
	EXPECT_STREQ(ctx.ifname, "wl0");
}

// --- scan dumps

namespace {

// The defaults describe an entry that qualifies: a full BSSID, a four-byte status and an existing
// interface. A test changes only the field whose effect it checks.
struct Bss {
	// The explicit length is needed because the address contains NUL bytes, which would otherwise
	// end the string after the first byte.
	std::string bssid = std::string("\x02\x00\x00\x00\x00\x07", 6);
	std::string status = std::string("\x01\x00\x00\x00", 4);  // empty: no status
	std::string ies;                                         // empty: no elements
	// Kept apart from ies so that an element attribute that is present but empty can be sent as
	// well.
	bool has_ies = false;
	int ifindex = -2;  // -2: lo, -1: no index
};

Msg scan_entry(const Bss &b)
{
	Msg msg = reply(NL80211_CMD_NEW_SCAN_RESULTS);
	if (b.ifindex != -1)
		nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, b.ifindex == -2 ? radio_test::lo_index() : b.ifindex);
	// Everything up to nla_nest_end lands inside the BSS attribute; the interface index has to be
	// put before this, at the top level where the handler looks for it.
	struct nlattr *bss = nla_nest_start(msg.get(), NL80211_ATTR_BSS);
	if (!b.bssid.empty())
		put_bytes(msg.get(), NL80211_BSS_BSSID, b.bssid);
	nla_put_u32(msg.get(), NL80211_BSS_FREQUENCY, 2437);
	if (b.has_ies)
		put_bytes(msg.get(), NL80211_BSS_INFORMATION_ELEMENTS, b.ies);
	if (!b.status.empty())
		put_bytes(msg.get(), NL80211_BSS_STATUS, b.status);
	nla_nest_end(msg.get(), bss);
	return msg;
}

// Builds one information element: id byte, length byte, data. ie(0, "x") gives 00 01 78. The
// length has a single byte, so data may hold at most 255 bytes.
std::string ie(uint8_t id, const std::string &data)
{
	return std::string(1, static_cast<char>(id)) + std::string(1, static_cast<char>(data.size())) + data;
}

}  // namespace

TEST(HandleScan, EntryWithStatusGivesBssidAndEverySsidElement)
{
	Bss b;
	b.has_ies = true;
	// Id 0 marks an SSID. Both SSID elements print in list order, and the element with id 1
	// between them is stepped over by its length.
	b.ies = ie(0, " ab ") + ie(1, "\x82\x84") + ie(0, "x");
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_scan, scan_entry(b), &ctx), (Lines{
		"wireless.radios.lo.bssid: 02:00:00:00:00:07",
		"wireless.radios.lo.essid: \\x20ab\\x20",
		"wireless.radios.lo.essid: x",
	}));
	EXPECT_EQ(memcmp(ctx.bssid, b.bssid.data(), 6), 0);
	EXPECT_EQ(ctx.have_bssid, 1);
	// SSIDs found in a scan do not set essid_seen; the flag records only what the interface reply
	// held.
	EXPECT_EQ(ctx.essid_seen, 0);
}

TEST(HandleScan, NoEssidWhenTheInterfaceReplyHadOne)
{
	Bss b;
	b.has_ies = true;
	b.ies = ie(0, "net");
	radio_context ctx = cleared();
	ctx.essid_seen = 1;
	EXPECT_EQ(run(handle_scan, scan_entry(b), &ctx), Lines{"wireless.radios.lo.bssid: 02:00:00:00:00:07"});
}

TEST(HandleScan, AnyStatusValueQualifies)
{
	// The presence of the status attribute selects an entry, not its value, so 0 has to qualify
	// just like 1 and 2.
	for (uint32_t status : {0u, 1u, 2u}) {
		Bss b;
		b.status = std::string(reinterpret_cast<const char *>(&status), 4);
		radio_context ctx = cleared();
		EXPECT_EQ(run(handle_scan, scan_entry(b), &ctx), Lines{"wireless.radios.lo.bssid: 02:00:00:00:00:07"});
	}
}

TEST(HandleScan, DumpWithoutStatusPrintsNothingAndKeepsTheBssid)
{
	radio_context ctx = cleared();
	// A pattern that matches neither a zeroed context nor the addresses sent below, so that any
	// write to the BSSID shows up in the final comparison.
	memset(ctx.bssid, 0xEE, 6);
	radio_context before = ctx;
	// A dump calls the handler once for each entry with the same context; these stand for three
	// neighbouring networks, none of them in use.
	for (int i = 0; i < 3; i++) {
		Bss b;
		b.status.clear();
		b.has_ies = true;
		b.ies = ie(0, "net");
		b.bssid[5] = static_cast<char>(i);
		EXPECT_EQ(run(handle_scan, scan_entry(b), &ctx), Lines{});
	}
	EXPECT_TRUE(same(ctx, before));
}

// Each entry with a status prints its own line and overwrites the stored BSSID, so the station
// query would use the address of the last one.
TEST(HandleScan, LastEntryWithStatusWins)
{
	radio_context ctx = cleared();
	Bss first, second;
	second.bssid = std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6);
	run(handle_scan, scan_entry(first), &ctx);
	EXPECT_EQ(run(handle_scan, scan_entry(second), &ctx), Lines{"wireless.radios.lo.bssid: 0a:0b:0c:0d:0e:0f"});
	EXPECT_EQ(memcmp(ctx.bssid, second.bssid.data(), 6), 0);
}

TEST(HandleScan, ElementListEndsBeforeAnElementThatClaimsTooMuch)
{
	// After "abc" the element 00 0a claims ten bytes where two are left, so the list ends there
	// and "abc" stays. A lone id byte without a length ends it too. The 250-byte element checks
	// that the length is read as unsigned: as a signed char it would be -6 and "after" would be
	// lost. In "\x03" "a" the literal is split because 'a' would otherwise be read as another hex
	// digit.
	struct {
		std::string ies;
		Lines essids;
	} cases[] = {
		{ie(0, "abc") + std::string("\x00\x0a" "xy", 4), {"abc"}},
		{std::string("\x00\x03" "a", 3), {}},
		{ie(0, "abc") + std::string("\x00", 1), {"abc"}},
		{ie(221, std::string(250, 'v')) + ie(0, "after"), {"after"}},
		{ie(0, ""), {""}},
		{"", {}},
	};
	for (const auto &c : cases) {
		Bss b;
		b.has_ies = true;
		b.ies = c.ies;
		Lines expected{"wireless.radios.lo.bssid: 02:00:00:00:00:07"};
		for (const auto &e : c.essids)
			expected.push_back("wireless.radios.lo.essid: " + e);
		radio_context ctx = cleared();
		EXPECT_EQ(run(handle_scan, scan_entry(b), &ctx), expected);
	}
}

TEST(HandleScan, EntryBreakingItsPolicyIsSkipped)
{
	// Each case spoils one field of an otherwise valid entry. have_bssid has to stay 0, since it
	// decides whether a station query goes out with the stored address.
	struct {
		const char *what;
		Bss bss;
	} cases[3];
	cases[0].what = "short status";
	cases[0].bss.status = std::string("\x01\x00", 2);
	cases[1].what = "no bssid";
	cases[1].bss.bssid.clear();
	cases[2].what = "short bssid";
	cases[2].bss.bssid = std::string("\x02\x00\x00", 3);
	for (const auto &c : cases) {
		radio_context ctx = cleared();
		EXPECT_EQ(run(handle_scan, scan_entry(c.bss), &ctx), Lines{}) << c.what;
		EXPECT_EQ(ctx.have_bssid, 0) << c.what;
	}
}

TEST(HandleScan, EntryWithoutAKnownInterfaceIsSkipped)
{
	// -1 leaves the index attribute out, and the large number is an index that no interface is
	// expected to have. Both leave the handler without a name for its lines, so the BSSID is not
	// kept either.
	for (int index : {-1, 0x7ffffff0}) {
		Bss b;
		b.ifindex = index;
		radio_context ctx = cleared();
		EXPECT_EQ(run(handle_scan, scan_entry(b), &ctx), Lines{}) << index;
		EXPECT_EQ(ctx.have_bssid, 0);
	}
}

TEST(HandleScan, MessageWithoutBssIsSkipped)
{
	Msg msg = reply(NL80211_CMD_NEW_SCAN_RESULTS);
	nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_scan, msg, &ctx), Lines{});
}

// --- station replies

namespace {

// One attribute inside the bitrate nest. The payload is raw bytes rather than a number, so that a
// test can also send a wrong size.
struct Rate {
	int type;
	std::string payload;
};

// Netlink attributes carry integers in host byte order, so these helpers copy the bytes of the
// value unchanged.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

// A null pointer leaves the signal or the bitrate out, whereas a pointer to an empty string sends
// a signal attribute without payload.
Msg station_reply(const std::string *signal, const std::vector<Rate> *rate, bool ifindex = true)
{
	Msg msg = reply(NL80211_CMD_NEW_STATION);
	if (ifindex)
		nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
	put_bytes(msg.get(), NL80211_ATTR_MAC, "\x02\x00\x00\x00\x00\x00");
	struct nlattr *info = nla_nest_start(msg.get(), NL80211_ATTR_STA_INFO);
	// Sent in every reply although no line is printed for it, so the info block has content even
	// without signal and rate.
	nla_put_u32(msg.get(), NL80211_STA_INFO_INACTIVE_TIME, 220);
	if (signal)
		put_bytes(msg.get(), NL80211_STA_INFO_SIGNAL, *signal);
	if (rate) {
		struct nlattr *r = nla_nest_start(msg.get(), NL80211_STA_INFO_TX_BITRATE);
		for (const auto &a : *rate)
			put_bytes(msg.get(), a.type, a.payload);
		nla_nest_end(msg.get(), r);
	}
	nla_nest_end(msg.get(), info);
	return msg;
}

}  // namespace

TEST(HandleStation, PrintsSignedSignalAndBitrate)
{
	// The signal is a signed byte in dBm: 0xc4 is 196, and 196 - 256 = -60.
	std::string signal("\xc4", 1);
	// Rates count in units of 100 kbit/s, so 540 is printed as 54.0.
	std::vector<Rate> rate{{NL80211_RATE_INFO_BITRATE, u16(540)}};
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_station, station_reply(&signal, &rate), &ctx), (Lines{
		"wireless.radios.lo.signal: -60",
		"wireless.radios.lo.bitrate: 54.0",
	}));
}

TEST(HandleStation, BitrateLinePrefersThirtyTwoBitRate)
{
	// The two rates differ on purpose: 540 would print 54.0, but the 32-bit value 65 wins and
	// prints 6.5, even though it comes second.
	std::vector<Rate> rate{{NL80211_RATE_INFO_BITRATE, u16(540)}, {NL80211_RATE_INFO_BITRATE32, u32(65)}};
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_station, station_reply(nullptr, &rate), &ctx), Lines{"wireless.radios.lo.bitrate: 6.5"});
}

TEST(HandleStation, BitrateLineLeftOutWithoutAUsableRate)
{
	std::string signal("\x7f", 1);
	// In the first row a flag that carries a byte spoils the rate block, so the good 540 beside it
	// is lost. The others have a rate of zero, an MCS without a rate, and nothing. In each case
	// only the bitrate line goes; the signal still prints.
	std::vector<std::vector<Rate>> rates = {
		{{NL80211_RATE_INFO_SHORT_GI, "\x01"}, {NL80211_RATE_INFO_BITRATE, u16(540)}},
		{{NL80211_RATE_INFO_BITRATE, u16(0)}},
		{{NL80211_RATE_INFO_MCS, "\x07"}},
		{},
	};
	for (const auto &rate : rates) {
		radio_context ctx = cleared();
		EXPECT_EQ(run(handle_station, station_reply(&signal, &rate), &ctx), Lines{"wireless.radios.lo.signal: 127"});
	}
}

TEST(HandleStation, InfoBreakingItsPolicyIsSkipped)
{
	// A signal without its one byte invalidates the whole info block, so the correct rate next to
	// it is not printed either.
	std::string empty_signal;
	std::vector<Rate> rate{{NL80211_RATE_INFO_BITRATE, u16(540)}};
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_station, station_reply(&empty_signal, &rate), &ctx), Lines{});
}

TEST(HandleStation, ReplyWithoutInfoOrInterfaceIsSkipped)
{
	std::string signal("\xc4", 1);
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_station, station_reply(&signal, nullptr, false), &ctx), Lines{});

	Msg msg = reply(NL80211_CMD_NEW_STATION);
	nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
	EXPECT_EQ(run(handle_station, msg, &ctx), Lines{});
}

// --- survey dumps

namespace {

// times is a list of pairs rather than a map, so a test chooses the order of the attributes in the
// message and the size of each payload.
struct Channel {
	uint32_t freq;
	bool in_use;
	std::string noise;                        // empty: absent
	std::vector<std::pair<int, std::string>> times;
};

Msg survey_entry(const Channel &c)
{
	Msg msg = reply(NL80211_CMD_NEW_SURVEY_RESULTS);
	nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
	struct nlattr *info = nla_nest_start(msg.get(), NL80211_ATTR_SURVEY_INFO);
	nla_put_u32(msg.get(), NL80211_SURVEY_INFO_FREQUENCY, c.freq);
	if (!c.noise.empty())
		put_bytes(msg.get(), NL80211_SURVEY_INFO_NOISE, c.noise);
	// A flag attribute has no payload; its presence alone marks the channel in use.
	if (c.in_use)
		nla_put_flag(msg.get(), NL80211_SURVEY_INFO_IN_USE);
	for (const auto &t : c.times)
		put_bytes(msg.get(), t.first, t.second);
	nla_nest_end(msg.get(), info);
	return msg;
}

}  // namespace

TEST(HandleSurvey, OnlyTheChannelInUsePrints)
{
	// TIME_EXT_BUSY is sent but has no line in the report. The transmit time 0x123456789 is
	// 4886718345, more than 32 bits hold, so a truncated read would show.
	std::vector<std::pair<int, std::string>> times = {
		{NL80211_SURVEY_INFO_TIME, u64(112)},
		{NL80211_SURVEY_INFO_TIME_BUSY, u64(14)},
		{NL80211_SURVEY_INFO_TIME_EXT_BUSY, u64(3)},
		{NL80211_SURVEY_INFO_TIME_RX, u64(5)},
		{NL80211_SURVEY_INFO_TIME_TX, u64(0x123456789ull)},
	};
	// Noise is a signed byte: 0xa1 is 161 - 256 = -95. The idle channels carry -92, so a line from
	// one of them could not pass for the right one.
	Channel dump[] = {
		{2412, false, "\xa4", times},
		{2437, true, "\xa1", times},
		{2462, false, "\xa4", times},
	};
	Lines all;
	radio_context ctx = cleared();
	for (const auto &c : dump) {
		Lines l = run(handle_survey, survey_entry(c), &ctx);
		all.insert(all.end(), l.begin(), l.end());
	}
	EXPECT_EQ(all, (Lines{
		"wireless.radios.lo.noise: -95",
		"wireless.radios.lo.survey.time_active: 112",
		"wireless.radios.lo.survey.time_busy: 14",
		"wireless.radios.lo.survey.time_rx: 5",
		"wireless.radios.lo.survey.time_tx: 4886718345",
	}));
}

TEST(HandleSurvey, TimesInFixedOrderEachWhenPresent)
{
	// TX comes before TIME in the message, yet the active time prints first: the order of the
	// lines is the handler's, not the sender's.
	Channel c{5180, true, "", {{NL80211_SURVEY_INFO_TIME_TX, u64(9)}, {NL80211_SURVEY_INFO_TIME, u64(7)}}};
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_survey, survey_entry(c), &ctx), (Lines{
		"wireless.radios.lo.survey.time_active: 7",
		"wireless.radios.lo.survey.time_tx: 9",
	}));
}

TEST(HandleSurvey, ShortTimeIsReadFromTheBytesPresent)
{
	// Host-order bytes that are there, the rest zero: the same with every libnl.
	uint32_t busy = 0xDEADBEEF;
	// Four bytes copied to the start of a zeroed 64-bit value give 3735928559 on a little-endian
	// host, but land in the upper half on a big-endian one, so the expected number is computed
	// here.
	uint64_t expected = 0;
	memcpy(&expected, &busy, sizeof(busy));
	uint64_t big = 0x0102030405060708ull;
	// Three sizes are covered: four bytes, padded with zeros; none, which reads as 0 and still
	// prints its line; and twelve, of which only the first eight count.
	Channel c{2437, true, "", {
		{NL80211_SURVEY_INFO_TIME_BUSY, u32(busy)},
		{NL80211_SURVEY_INFO_TIME_RX, ""},
		{NL80211_SURVEY_INFO_TIME_TX, u64(big) + "\xff\xff\xff\xff"},
	}};
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_survey, survey_entry(c), &ctx), (Lines{
		"wireless.radios.lo.survey.time_busy: " + std::to_string(expected),
		"wireless.radios.lo.survey.time_rx: 0",
		"wireless.radios.lo.survey.time_tx: " + std::to_string(big),
	}));
}

TEST(HandleSurvey, EntryBreakingItsPolicyIsSkipped)
{
	Channel c{2437, true, "", {{NL80211_SURVEY_INFO_TIME, u64(1)}}};
	Msg msg = survey_entry(c);
	radio_context ctx = cleared();
	// A frequency of two bytes breaks the 32-bit policy.
	Msg bad = reply(NL80211_CMD_NEW_SURVEY_RESULTS);
	// Apart from its frequency this entry is complete, with the in-use flag and a full eight-byte
	// time, so only the short frequency can be the reason for the empty result.
	nla_put_u32(bad.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
	struct nlattr *info = nla_nest_start(bad.get(), NL80211_ATTR_SURVEY_INFO);
	put_bytes(bad.get(), NL80211_SURVEY_INFO_FREQUENCY, "\x01\x02");
	nla_put_flag(bad.get(), NL80211_SURVEY_INFO_IN_USE);
	put_bytes(bad.get(), NL80211_SURVEY_INFO_TIME, u64(1));
	nla_nest_end(bad.get(), info);
	EXPECT_EQ(run(handle_survey, bad, &ctx), Lines{});
	EXPECT_EQ(run(handle_survey, msg, &ctx), Lines{"wireless.radios.lo.survey.time_active: 1"});
}

// --- wiphy replies

TEST(HandleWiphy, ThresholdsWithTheKeptNameAndZeroForOff)
{
	// 0xFFFFFFFF means that the threshold is off and prints as 0. Other values print as signed
	// 32-bit numbers, so 0x80000000 gives -2147483648. The columns are long long so that -1 can
	// mean absent beside the full 32-bit range.
	struct {
		long long frag, rts;  // -1: absent
		Lines lines;
	} cases[] = {
		{0xFFFFFFFFll, 2346, {"wireless.radios.wlan1.frag_threshold: 0", "wireless.radios.wlan1.rts_threshold: 2346"}},
		{1000, 0xFFFFFFFFll, {"wireless.radios.wlan1.frag_threshold: 1000", "wireless.radios.wlan1.rts_threshold: 0"}},
		{-1, 500, {"wireless.radios.wlan1.rts_threshold: 500"}},
		{0x80000000ll, -1, {"wireless.radios.wlan1.frag_threshold: -2147483648"}},
		{-1, -1, {}},
	};
	for (const auto &c : cases) {
		Msg msg = reply(NL80211_CMD_NEW_WIPHY);
		nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 1);
		nla_put_string(msg.get(), NL80211_ATTR_WIPHY_NAME, "phy1");
		if (c.frag >= 0)
			nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_FRAG_THRESHOLD, static_cast<uint32_t>(c.frag));
		if (c.rts >= 0)
			nla_put_u32(msg.get(), NL80211_ATTR_WIPHY_RTS_THRESHOLD, static_cast<uint32_t>(c.rts));
		radio_context ctx = cleared();
		// The prefix comes from the name that handle_interface keeps in the context, not from the
		// wiphy reply, so the test has to set it by hand.
		strcpy(ctx.ifname, "wlan1");
		EXPECT_EQ(run(handle_wiphy, msg, &ctx), c.lines);
	}
}

TEST(Handlers, IgnoreAttributesAboveTheTable)
{
	Msg msg = interface_reply("wlan0");
	// Types beyond the end of the attribute table must be passed over without being used as an
	// index. IFTYPE is put after them to show that parsing goes on.
	nla_put_u32(msg.get(), 183, 1);
	nla_put_u32(msg.get(), 300, 1);
	nla_put_u32(msg.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR);
	radio_context ctx = cleared();
	EXPECT_EQ(run(handle_interface, msg, &ctx), Lines{"wireless.radios.wlan0.mode: monitor"});
}

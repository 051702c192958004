// radio_format_test.cpp: channel numbers, SSID escapes, MAC text, name tables and bit rates of the radio report
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include "radio-format.h"
#include "radio_test_util.h"

using namespace radio;
using radio_test::Stdout;

// Pins down the numbers and text that the radio report's formatting functions give for ordinary,
// edge and malformed input. Most tests walk a table of inputs and expected results. Printing
// functions are captured through Stdout, while format_bitrate gets a real nested attribute, built
// by the bitrate helper from raw payloads so that wrong sizes can be tried too.
TEST(FreqToChannel, FollowsTheBandRules)
{
	// 2472 gives (2472 - 2407) / 5 = 13, 2484 is the exception 14, 4910 gives (4910 - 4000) / 5 =
	// 182 and 58320 gives (58320 - 56160) / 2160 = 1. For INT_MIN the difference to 2407 no longer
	// fits an int, yet the exact quotient is expected.
	struct {
		int freq, channel;
	} cases[] = {
		{2412, 1}, {2472, 13}, {2484, 14}, {2407, 0}, {2400, -1}, {2483, 15},
		{4910, 182}, {4920, 184}, {4980, 196}, {4985, -3}, {5180, 36}, {5825, 165},
		{45000, 8000}, {45001, 0}, {50000, 0}, {58319, 0}, {58320, 1}, {60480, 2},
		{64800, 4}, {64801, 0}, {INT_MIN, -429497211}, {INT_MIN + 1, -429497210}, {INT_MAX, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(freq_to_channel(c.freq), c.channel) << c.freq;
}

TEST(PrintEssid, EscapesEdgeSpacesBackslashAndUnprintables)
{
	struct {
		std::string ssid, printed;
	} cases[] = {
		{" ab ", "\\x20ab\\x20"},
		{"a b", "a b"},
		{" ", "\\x20"},
		{"\\", "\\x5c"},
		{"\xc3", "\\xc3"},
		{std::string("a\0b", 3), "a\\x00b"},
		{"\t\x7f~!", "\\x09\\x7f~!"},
		{"", ""},
		{"tarnlet lab", "tarnlet lab"},
	};
	for (const auto &c : cases) {
		Stdout out;
		// The length is passed separately because an SSID may hold NUL bytes, as "a\0b" does.
		print_essid(static_cast<uint8_t>(c.ssid.size()), reinterpret_cast<const uint8_t *>(c.ssid.data()));
		EXPECT_EQ(out.text(), c.printed) << c.ssid;
	}
}

TEST(FormatMac, WritesSeventeenLowercaseCharactersAndNul)
{
	const uint8_t addr[6] = {0x02, 0x00, 0xAB, 0x0c, 0xff, 0x10};
	char buf[20];
	memset(buf, 'x', sizeof(buf));
	format_mac(buf, addr);
	EXPECT_STREQ(buf, "02:00:ab:0c:ff:10");
	// Seventeen characters and the NUL fill buf[0] to buf[17], so buf[18] must still hold its
	// filler.
	EXPECT_EQ(buf[18], 'x');
}

TEST(NameTables, MapKnownValuesAndUnknownAbove)
{
	const char *iftypes[] = {"unspecified", "ibss", "managed", "ap", "ap-vlan", "wds", "monitor",
	                         "mesh-point", "p2p-client", "p2p-go", "p2p-device", "unknown", "unknown"};
	for (uint32_t i = 0; i < 13; i++)
		EXPECT_STREQ(iftype_name(i), iftypes[i]) << i;
	// A lookup that took the value as signed would see -1 here and pass a check for the upper end
	// only.
	EXPECT_STREQ(iftype_name(0xFFFFFFFFu), "unknown");

	const char *widths[] = {"20", "20", "40", "80", "80", "160", "unknown", "unknown"};
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_STREQ(chan_width_name(i), widths[i]) << i;

	const char *types[] = {"20", "20", "40", "40", "unknown", "unknown"};
	for (uint32_t i = 0; i < 6; i++)
		EXPECT_STREQ(chan_type_name(i), types[i]) << i;
}

namespace {

struct RateAttr {
	int type;
	std::string payload;
};

// The value's bytes are copied in host order, as netlink attributes carry them.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// format_bitrate of a nested rate attribute holding attrs; "<none>" when it writes nothing.
std::string bitrate(const std::vector<RateAttr> &attrs, size_t size = 100)
{
	radio_test::Msg msg = radio_test::reply(NL80211_CMD_NEW_STATION);
	struct nlattr *rate = nla_nest_start(msg.get(), NL80211_STA_INFO_TX_BITRATE);
	for (const auto &a : attrs)
		radio_test::put_bytes(msg.get(), a.type, a.payload);
	nla_nest_end(msg.get(), rate);
	char buf[100];
	// The marker survives only if format_bitrate leaves the buffer alone, which tells "nothing
	// written" from an empty string.
	strcpy(buf, "<none>");
	format_bitrate(rate, buf, size);
	return buf;
}

}  // namespace

TEST(FormatBitrate, MegabitsWithOneDecimal)
{
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, u16(540)}}), "54.0");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, u16(65)}}), "6.5");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, u16(65535)}}), "6553.5");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE32, u32(24019)}}), "2401.9");
}

TEST(FormatBitrate, PrefersTheThirtyTwoBitRate)
{
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, u16(540)}, {NL80211_RATE_INFO_BITRATE32, u32(8667)}}),
	          "866.7");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE32, u32(8667)}, {NL80211_RATE_INFO_BITRATE, u16(540)}}),
	          "866.7");
}

TEST(FormatBitrate, WritesNothingWithoutAPositiveRate)
{
	EXPECT_EQ(bitrate({}), "<none>");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_MCS, "\x07"}}), "<none>");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, u16(0)}}), "<none>");
	// A 32-bit rate of 0 still takes precedence: there is no fall back to the 16-bit 54.0.
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE32, u32(0)}, {NL80211_RATE_INFO_BITRATE, u16(540)}}),
	          "<none>");
	// As a signed 32-bit number this rate is negative, so it does not count as positive.
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE32, u32(0x80000000u)}}), "<none>");
}

TEST(FormatBitrate, WritesNothingWhenTheRateBreaksItsPolicy)
{
	// A flag carries no payload; a 16-bit rate needs two bytes.
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_SHORT_GI, "\x01"}, {NL80211_RATE_INFO_BITRATE, u16(540)}}),
	          "<none>");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_40_MHZ_WIDTH, u32(1)}, {NL80211_RATE_INFO_BITRATE, u16(540)}}),
	          "<none>");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, "\x05"}}), "<none>");
	// Two bytes are too short for the 32-bit rate.
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE32, u16(540)}}), "<none>");
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_SHORT_GI, ""}, {NL80211_RATE_INFO_40_MHZ_WIDTH, ""},
	                   {NL80211_RATE_INFO_BITRATE, u16(1500)}}),
	          "150.0");
}

TEST(FormatBitrate, StaysWithinTheBuffer)
{
	// Three bytes hold two characters and the NUL, so "54.0" is cut to "54".
	EXPECT_EQ(bitrate({{NL80211_RATE_INFO_BITRATE, u16(540)}}, 3), "54");
}

// radio-format.cpp: name tables and the formatting routines of the radio report lines
#include "radio-format.h"

#include <stdio.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>

#include "radio-decode.h"

namespace radio {

namespace {

// Indexed by the nl80211 interface type, so the order is the kernel's; the assertions below pin
// positions in these tables.
constexpr const char *iftype_names[] = {
	"unspecified", "ibss", "managed", "ap", "ap-vlan", "wds",
	"monitor", "mesh-point", "p2p-client", "p2p-go", "p2p-device",
};

// Index 4 is 80+80 MHz and is shown as 80. The names and the values below share their indexes and
// must change together.
constexpr const char *chan_width_names[] = {"20", "20", "40", "80", "80", "160"};
constexpr int chan_width_values[] = {20, 20, 40, 80, 80, 160};

// Indexes 2 and 3 are HT40 minus and HT40 plus, both 40 MHz wide.
constexpr const char *chan_type_names[] = {"20", "20", "40", "40"};
constexpr int chan_type_values[] = {20, 20, 40, 40};

constexpr const char *plink_state_names[] = {
	"LISTEN", "OPN_SNT", "OPN_RCVD", "CNF_RCVD", "ESTAB", "HOLDING", "BLOCKED",
};

// N comes from the array itself, so the bound follows the table when a name is added.
template <size_t N>
constexpr const char *table_name(const char *const (&names)[N], uint32_t index)
{
	return index < N ? names[index] : "unknown";
}

static_assert(NL80211_IFTYPE_MESH_POINT == 7 && NL80211_IFTYPE_P2P_DEVICE == 10);
static_assert(NL80211_CHAN_WIDTH_80P80 == 4 && NL80211_CHAN_WIDTH_160 == 5);
static_assert(NL80211_CHAN_HT40PLUS == 3);
static_assert(NL80211_PLINK_ESTAB == 4 && NL80211_PLINK_BLOCKED == 6);

template <size_t N>
constexpr int table_value(const int (&values)[N], uint32_t index)
{
	return index < N ? values[index] : 0;
}

}  // namespace

const char *iftype_name(uint32_t type)
{
	return table_name(iftype_names, type);
}

const char *chan_width_name(uint32_t width)
{
	return table_name(chan_width_names, width);
}

const char *chan_type_name(uint32_t type)
{
	return table_name(chan_type_names, type);
}

int chan_width_mhz(uint32_t width)
{
	return table_value(chan_width_values, width);
}

int chan_type_mhz(uint32_t type)
{
	return table_value(chan_type_values, type);
}

const char *plink_state_name(uint32_t state)
{
	// Tested here rather than through table_name, whose fallback is in lower case.
	return state < sizeof(plink_state_names) / sizeof(plink_state_names[0]) ? plink_state_names[state]
	                                                                          : "UNKNOWN";
}

int freq_to_channel(int freq)
{
	// Channel 14 lies off the 5 MHz grid: the formula below would give 15.
	if (freq == 2484)
		return 14;
	// A frequency near INT_MIN (a 32-bit value above 0x7FFFFFFF) would overflow in int;
	// the quotient itself always fits.
	if (freq < 2484)
		return static_cast<int>((static_cast<long long>(freq) - 2407) / 5);
	// This must come before the next test, which would turn 4920 into -16 instead of channel 184.
	if (freq >= 4910 && freq <= 4980)
		return (freq - 4000) / 5;
	// 5180 gives 36.
	if (freq <= 45000)
		return (freq - 5000) / 5;
	// 60 GHz channels are 2160 MHz apart: 58320 gives 1 and 64800 gives 4.
	if (freq >= 58320 && freq <= 64800)
		return (freq - 56160) / 2160;
	return 0;
}

void format_essid(char *buf, uint8_t len, const uint8_t *ssid)
{
	static constexpr char hex[] = "0123456789abcdef";
	char *out = buf;
	for (int i = 0; i < len; i++) {
		// Being unsigned, a byte above 0x7F shifts to a valid index into hex. A space is kept only
		// between other bytes, so one at either end stays visible as \x20.
		uint8_t c = ssid[i];
		if (c == ' ' && i != 0 && i != len - 1) {
			*out++ = ' ';
		} else if (c > ' ' && c < 0x7f && c != '\\') {  // printable in the C locale, whatever the locale is
			*out++ = static_cast<char>(c);
		} else {
			*out++ = '\\';
			*out++ = 'x';
			*out++ = hex[c >> 4];
			*out++ = hex[c & 15];
		}
	}
	*out = '\0';
}

void print_essid(uint8_t len, const uint8_t *ssid)
{
	char buf[RADIO_ESSID_SIZE];
	format_essid(buf, len, ssid);
	fputs(buf, stdout);
}

void format_mac(char *buf, const uint8_t *addr)
{
	// Six pairs and five colons make 17 characters, plus the NUL.
	snprintf(buf, 18, "%02x:%02x:%02x:%02x:%02x:%02x",
	         addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

void format_rate(char *buf, size_t size, int32_t rate)
{
	// The caller can put a default text into buf beforehand and it survives an unusable rate.
	if (rate <= 0)
		return;
	// 8667 becomes "866.7".
	snprintf(buf, size, "%d.%d", rate / 10, rate % 10);
}

void format_bitrate(struct nlattr *rate_attr, char *buf, size_t size)
{
	// A nest that decode_rate cannot read gives 0, which format_rate ignores.
	format_rate(buf, size, decode_rate(rate_attr));
}

}  // namespace radio

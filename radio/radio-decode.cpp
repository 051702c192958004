// radio-decode.cpp: the nl80211 replies read into plain records (interface, BSS, station, survey, wiphy)
#include "radio-decode.h"

#include <string.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include "radio-policies.h"

namespace radio {

namespace {

// Parses the top-level attributes of a reply without a policy; the table is
// cleared first, so a malformed message leaves whatever came before the fault.
void parse_reply(struct nl_msg *msg, struct nlattr **tb)
{
	// The header length is 0 because nl80211 puts no header of its own between the generic netlink
	// header and the attributes. tb needs RADIO_ATTR_MAX + 1 entries; types above that are
	// skipped.
	struct genlmsghdr *gnlh = static_cast<struct genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
	nla_parse(tb, RADIO_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
}

// An attribute without a policy behind it counts as absent when it is too
// short for its value, rather than being read past its end.
bool has_len(const struct nlattr *attr, int len)
{
	return attr && nla_len(attr) >= len;
}

bool get_u32(struct nlattr *attr, uint32_t *value)
{
	// On failure *value is left as it was, so a field of a cleared record stays 0 beside its false
	// flag.
	if (!has_len(attr, 4))
		return false;
	*value = nla_get_u32(attr);
	return true;
}

bool get_u8(struct nlattr *attr, uint8_t *value)
{
	if (!has_len(attr, 1))
		return false;
	*value = nla_get_u8(attr);
	return true;
}

bool get_s8(struct nlattr *attr, int8_t *value)
{
	uint8_t byte;
	if (!get_u8(attr, &byte))
		return false;
	*value = static_cast<int8_t>(byte);
	// Signed values travel as a raw byte: 0xC4 is 196 unsigned and becomes -60, a plausible dBm
	// level.
	return true;
}

bool get_u64(struct nlattr *attr, uint64_t *value)
{
	if (!has_len(attr, 8))
		return false;
	// Netlink aligns payloads to 4 bytes only, so the 8 bytes are copied rather than read through
	// a uint64_t pointer.
	memcpy(value, nla_data(attr), sizeof(*value));
	return true;
}

// A 64-bit counter read from the payload bytes that are there, the rest zero,
// so a short attribute gives the same value with every libnl.
uint64_t get_u64_padded(const struct nlattr *attr)
{
	uint64_t value = 0;
	size_t len = static_cast<size_t>(nla_len(attr));
	// The copy is capped at both ends: a 4-byte payload fills the first four bytes of value, a
	// 12-byte one gives only its first eight.
	memcpy(&value, nla_data(attr), len < sizeof(value) ? len : sizeof(value));
	return value;
}

const uint8_t *get_mac(struct nlattr *attr)
{
	// The pointer leads into the message itself, so it must not be used once the message is freed.
	return has_len(attr, 6) ? static_cast<const uint8_t *>(nla_data(attr)) : nullptr;
}

radio_rate get_rate(struct nlattr *attr)
{
	if (!attr)
		return {false, 0};
	// present stays true even when decode_rate gives 0, so a caller can tell a missing rate from
	// an unusable one.
	return {true, decode_rate(attr)};
}

}  // namespace

int32_t decode_rate(struct nlattr *rate_attr)
{
	struct nlattr *rinfo[RATE_POLICY_MAX + 1];
	// Passing rate_policy guarantees 4 bytes for BITRATE32 and 2 for BITRATE, which is why the
	// reads below need no has_len.
	if (parse_nested(rinfo, RATE_POLICY_MAX, rate_attr, rate_policy) < 0)
		return 0;
	// The 32-bit rate goes first because the 16-bit one ends at 65535, that is 6553.5 Mbit/s, and
	// cannot carry faster links.
	if (rinfo[NL80211_RATE_INFO_BITRATE32])
		return static_cast<int32_t>(nla_get_u32(rinfo[NL80211_RATE_INFO_BITRATE32]));
	if (rinfo[NL80211_RATE_INFO_BITRATE])
		return nla_get_u16(rinfo[NL80211_RATE_INFO_BITRATE]);
	return 0;
}

int decode_interface(struct nl_msg *msg, radio_interface_reply *out)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);
	*out = {};

	struct nlattr *name = tb[NL80211_ATTR_IFNAME];
	if (!name)
		return -1;
	const char *text = static_cast<const char *>(nla_data(name));
	out->has_name = true;
	// The payload length bounds the search, so a name without a NUL is not read past its end;
	// "wlan0" with its NUL has length 6 and gives 5 characters.
	out->name = std::string_view(text, strnlen(text, static_cast<size_t>(nla_len(name))));
	out->has_ifindex = get_u32(tb[NL80211_ATTR_IFINDEX], &out->ifindex);
	out->mac = get_mac(tb[NL80211_ATTR_MAC]);
	// An SSID is raw bytes that may include zeros, so its length is kept beside the pointer. An
	// empty attribute gives a non-null pointer with length 0.
	if (struct nlattr *ssid = tb[NL80211_ATTR_SSID]) {
		out->ssid = static_cast<const uint8_t *>(nla_data(ssid));
		out->ssid_len = nla_len(ssid);
	}
	out->has_iftype = get_u32(tb[NL80211_ATTR_IFTYPE], &out->iftype);
	out->has_wiphy = get_u32(tb[NL80211_ATTR_WIPHY], &out->wiphy);
	out->has_freq = get_u32(tb[NL80211_ATTR_WIPHY_FREQ], &out->freq);
	out->has_chan_width = get_u32(tb[NL80211_ATTR_CHANNEL_WIDTH], &out->chan_width);
	out->has_chan_type = get_u32(tb[NL80211_ATTR_WIPHY_CHANNEL_TYPE], &out->chan_type);
	// The level is signed but is fetched as unsigned and cast back: 2000 mBm means 20 dBm. Without
	// the attribute mbm keeps its 0.
	uint32_t mbm = 0;
	out->has_txpower = get_u32(tb[NL80211_ATTR_WIPHY_TX_POWER_LEVEL], &mbm);
	out->txpower_mbm = static_cast<int32_t>(mbm);
	return 0;
}

int decode_bss(struct nl_msg *msg, radio_bss_reply *out)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);
	*out = {};

	if (!tb[NL80211_ATTR_BSS])
		return -1;
	struct nlattr *bss[BSS_POLICY_MAX + 1];
	if (parse_nested(bss, BSS_POLICY_MAX, tb[NL80211_ATTR_BSS], bss_policy) < 0)
		return -1;
	// Filled only after the nest has parsed, so a -1 from here leaves the whole record cleared.
	out->has_ifindex = get_u32(tb[NL80211_ATTR_IFINDEX], &out->ifindex);
	out->bssid = get_mac(bss[NL80211_BSS_BSSID]);
	out->has_status = bss[NL80211_BSS_STATUS] != nullptr;
	if (struct nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
		out->ies = static_cast<const uint8_t *>(nla_data(ies));
		out->ies_len = nla_len(ies);
	}
	return 0;
}

int decode_station(struct nl_msg *msg, radio_station_reply *out)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);
	*out = {};

	// These two are read before the nest is checked, so unlike in decode_bss they may be set even
	// when -1 is returned.
	out->has_ifindex = get_u32(tb[NL80211_ATTR_IFINDEX], &out->ifindex);
	out->mac = get_mac(tb[NL80211_ATTR_MAC]);
	if (!tb[NL80211_ATTR_STA_INFO])
		return -1;
	struct nlattr *s[STATION_INFO_POLICY_MAX + 1];
	if (parse_nested(s, STATION_INFO_POLICY_MAX, tb[NL80211_ATTR_STA_INFO], station_info_policy) < 0)
		return -1;

	out->has_signal = get_s8(s[NL80211_STA_INFO_SIGNAL], &out->signal);
	out->has_signal_avg = get_s8(s[NL80211_STA_INFO_SIGNAL_AVG], &out->signal_avg);
	out->tx_rate = get_rate(s[NL80211_STA_INFO_TX_BITRATE]);
	out->rx_rate = get_rate(s[NL80211_STA_INFO_RX_BITRATE]);
	out->has_inactive_time = get_u32(s[NL80211_STA_INFO_INACTIVE_TIME], &out->inactive_time);
	out->has_connected_time = get_u32(s[NL80211_STA_INFO_CONNECTED_TIME], &out->connected_time);

	uint32_t small;
	out->has_rx_bytes = get_u64(s[NL80211_STA_INFO_RX_BYTES64], &out->rx_bytes);
	// The 32-bit counter, which wraps at 4 GiB, is used only when the 64-bit one is absent or too
	// short. The inner assignment updates the flag, and small is read only after get_u32 has set
	// it.
	if (!out->has_rx_bytes && (out->has_rx_bytes = get_u32(s[NL80211_STA_INFO_RX_BYTES], &small)))
		out->rx_bytes = small;
	out->has_tx_bytes = get_u64(s[NL80211_STA_INFO_TX_BYTES64], &out->tx_bytes);
	if (!out->has_tx_bytes && (out->has_tx_bytes = get_u32(s[NL80211_STA_INFO_TX_BYTES], &small)))
		out->tx_bytes = small;

	out->has_rx_packets = get_u32(s[NL80211_STA_INFO_RX_PACKETS], &out->rx_packets);
	out->has_tx_packets = get_u32(s[NL80211_STA_INFO_TX_PACKETS], &out->tx_packets);
	out->has_tx_retries = get_u32(s[NL80211_STA_INFO_TX_RETRIES], &out->tx_retries);
	out->has_tx_failed = get_u32(s[NL80211_STA_INFO_TX_FAILED], &out->tx_failed);
	out->has_plink_state = get_u8(s[NL80211_STA_INFO_PLINK_STATE], &out->plink_state);
	out->has_expected_throughput = get_u32(s[NL80211_STA_INFO_EXPECTED_THROUGHPUT], &out->expected_throughput);
	// station_info_policy accepts any size for this type, so the length check inside get_u64 is
	// the only one.
	out->has_rx_duration = get_u64(s[NL80211_STA_INFO_RX_DURATION], &out->rx_duration);
	out->has_tx_duration = get_u64(s[NL80211_STA_INFO_TX_DURATION], &out->tx_duration);
	return 0;
}

int decode_survey(struct nl_msg *msg, radio_survey_reply *out)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);
	*out = {};

	out->has_ifindex = get_u32(tb[NL80211_ATTR_IFINDEX], &out->ifindex);
	if (!tb[NL80211_ATTR_SURVEY_INFO])
		return -1;
	struct nlattr *s[SURVEY_POLICY_MAX + 1];
	if (parse_nested(s, SURVEY_POLICY_MAX, tb[NL80211_ATTR_SURVEY_INFO], survey_policy) < 0)
		return -1;
	// A flag attribute has no payload; its presence is the value.
	out->in_use = s[NL80211_SURVEY_INFO_IN_USE] != nullptr;
	out->has_noise = get_s8(s[NL80211_SURVEY_INFO_NOISE], &out->noise);

	// The order must follow the RADIO_TIME_ enum, since index i selects both the attribute and the
	// slot in the record.
	static constexpr int times[RADIO_TIMES] = {
		NL80211_SURVEY_INFO_TIME, NL80211_SURVEY_INFO_TIME_BUSY,
		NL80211_SURVEY_INFO_TIME_RX, NL80211_SURVEY_INFO_TIME_TX,
	};
	for (int i = 0; i < RADIO_TIMES; i++) {
		if (struct nlattr *t = s[times[i]]) {
			// Set for any payload length: an empty attribute reports a time of 0 as present.
			out->has_time[i] = true;
			out->time[i] = get_u64_padded(t);
		}
	}
	return 0;
}

int decode_wiphy(struct nl_msg *msg, radio_wiphy_reply *out)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);
	*out = {};
	// Neither attribute is required, so a reply without both still returns 0, with both flags
	// false.
	out->has_frag_threshold = get_u32(tb[NL80211_ATTR_WIPHY_FRAG_THRESHOLD], &out->frag_threshold);
	out->has_rts_threshold = get_u32(tb[NL80211_ATTR_WIPHY_RTS_THRESHOLD], &out->rts_threshold);
	return 0;
}

bool next_ie(radio_ie_walk *walk, uint8_t *id, const uint8_t **data, uint8_t *len)
{
	// The size test must come first, as next[1] is readable only with 2 bytes left. With 7
	// remaining, a length of 5 fits exactly (2 + 5 = 7) and a length of 6 ends the walk. On false
	// the walk and the outputs are untouched, and a null pointer with 0 remaining is never read.
	if (walk->remaining < 2 || 2 + walk->next[1] > walk->remaining)
		return false;
	*id = walk->next[0];
	*len = walk->next[1];
	*data = walk->next + 2;
	walk->remaining -= 2 + *len;
	walk->next += 2 + *len;
	return true;
}

}  // namespace radio

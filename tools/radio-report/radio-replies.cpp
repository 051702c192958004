// radio-replies.cpp: reply handlers of the five nl80211 queries, which print the radio report lines
#include "radio-replies.h"

#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>

#include "radio-context.h"
#include "radio-format.h"
#include "radio-policies.h"

namespace radio {

namespace {

constexpr uint32_t THRESHOLD_OFF = 0xFFFFFFFFu;

// Parses the top-level attributes of a reply; the table is cleared first, so a
// malformed message leaves whatever came before the fault.
void parse_reply(struct nl_msg *msg, struct nlattr **tb)
{
	struct genlmsghdr *gnlh = static_cast<struct genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
	nla_parse(tb, RADIO_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
}

// Top-level attributes come without a policy: one too short for its value
// counts as absent rather than being read past its end.
bool has_len(const struct nlattr *attr, int len)
{
	return attr && nla_len(attr) >= len;
}

bool get_u32(struct nlattr *attr, uint32_t *value)
{
	if (!has_len(attr, 4))
		return false;
	*value = nla_get_u32(attr);
	return true;
}

// A 64-bit counter read from the payload bytes that are there, the rest zero,
// so a short attribute gives the same value with every libnl.
uint64_t get_u64_padded(const struct nlattr *attr)
{
	uint64_t value = 0;
	size_t len = static_cast<size_t>(nla_len(attr));
	memcpy(&value, nla_data(attr), len < sizeof(value) ? len : sizeof(value));
	return value;
}

// Name of the interface whose index a reply carries; false when the reply has
// no index or the index names no interface.
bool reply_ifname(struct nlattr **tb, char *name)
{
	uint32_t index;
	if (!get_u32(tb[NL80211_ATTR_IFINDEX], &index))
		return false;
	return if_indextoname(index, name) != nullptr;
}

void print_threshold(const char *ifname, const char *key, uint32_t value)
{
	if (value == THRESHOLD_OFF)
		printf("wireless.radios.%s.%s: 0\n", ifname, key);
	else
		printf("wireless.radios.%s.%s: %d\n", ifname, key, static_cast<int32_t>(value));
}

}  // namespace

int handle_interface(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);

	struct nlattr *name_attr = tb[NL80211_ATTR_IFNAME];
	if (!name_attr)
		return NL_SKIP;
	char *name = strndup(static_cast<const char *>(nla_data(name_attr)),
	                     static_cast<size_t>(nla_len(name_attr)));
	if (!name)
		return NL_SKIP;
	memset(ctx->ifname, 0, sizeof(ctx->ifname));
	strncpy(ctx->ifname, name, sizeof(ctx->ifname) - 1);

	if (has_len(tb[NL80211_ATTR_MAC], 6)) {
		char mac[18];
		format_mac(mac, static_cast<const uint8_t *>(nla_data(tb[NL80211_ATTR_MAC])));
		printf("wireless.radios.%s.mac: %s\n", name, mac);
	}

	if (struct nlattr *ssid = tb[NL80211_ATTR_SSID]) {
		printf("wireless.radios.%s.essid: ", name);
		print_essid(static_cast<uint8_t>(nla_len(ssid)), static_cast<const uint8_t *>(nla_data(ssid)));
		putchar('\n');
		ctx->essid_seen = 1;
	}

	uint32_t value;
	if (get_u32(tb[NL80211_ATTR_IFTYPE], &value))
		printf("wireless.radios.%s.mode: %s\n", name, iftype_name(value));

	if (get_u32(tb[NL80211_ATTR_WIPHY], &value)) {
		ctx->phy_index = static_cast<int32_t>(value);
		ctx->have_phy = 1;
		printf("wireless.radios.%s.phy: phy%d\n", name, ctx->phy_index);
	}

	uint32_t freq;
	if (get_u32(tb[NL80211_ATTR_WIPHY_FREQ], &freq)) {
		int f = static_cast<int>(freq);
		printf("wireless.radios.%s.channel: %d\n", name, freq_to_channel(f));
		printf("wireless.radios.%s.frequency: %d\n", name, f);
		const char *width = nullptr;
		if (get_u32(tb[NL80211_ATTR_CHANNEL_WIDTH], &value))
			width = chan_width_name(value);
		else if (get_u32(tb[NL80211_ATTR_WIPHY_CHANNEL_TYPE], &value))
			width = chan_type_name(value);
		if (width)
			printf("wireless.radios.%s.channel_width: %s\n", name, width);
	}

	free(name);
	return NL_SKIP;
}

int handle_scan(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);

	if (!tb[NL80211_ATTR_BSS])
		return NL_SKIP;
	struct nlattr *bss[BSS_POLICY_MAX + 1];
	if (parse_nested(bss, BSS_POLICY_MAX, tb[NL80211_ATTR_BSS], bss_policy) < 0)
		return NL_SKIP;
	if (!has_len(bss[NL80211_BSS_BSSID], 6) || !bss[NL80211_BSS_STATUS])
		return NL_SKIP;

	char name[IF_NAMESIZE];
	if (!reply_ifname(tb, name))
		return NL_SKIP;

	const uint8_t *bssid = static_cast<const uint8_t *>(nla_data(bss[NL80211_BSS_BSSID]));
	char mac[18];
	format_mac(mac, bssid);
	printf("wireless.radios.%s.bssid: %s\n", name, mac);
	memcpy(ctx->bssid, bssid, sizeof(ctx->bssid));
	ctx->have_bssid = 1;

	if (struct nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
		const uint8_t *ie = static_cast<const uint8_t *>(nla_data(ies));
		int remaining = nla_len(ies);
		while (remaining >= 2 && 2 + ie[1] <= remaining) {
			if (ie[0] == 0 && !ctx->essid_seen) {
				printf("wireless.radios.%s.essid: ", name);
				print_essid(ie[1], ie + 2);
				putchar('\n');
			}
			remaining -= 2 + ie[1];
			ie += 2 + ie[1];
		}
	}
	return NL_SKIP;
}

int handle_station(struct nl_msg *msg, void *)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);

	char name[IF_NAMESIZE];
	if (!reply_ifname(tb, name))
		return NL_SKIP;
	if (!tb[NL80211_ATTR_STA_INFO])
		return NL_SKIP;
	struct nlattr *sinfo[STATION_INFO_POLICY_MAX + 1];
	if (parse_nested(sinfo, STATION_INFO_POLICY_MAX, tb[NL80211_ATTR_STA_INFO], station_info_policy) < 0)
		return NL_SKIP;

	if (sinfo[NL80211_STA_INFO_SIGNAL])
		printf("wireless.radios.%s.signal: %d\n", name,
		       static_cast<int8_t>(nla_get_u8(sinfo[NL80211_STA_INFO_SIGNAL])));

	if (sinfo[NL80211_STA_INFO_TX_BITRATE]) {
		char rate[100] = "";
		format_bitrate(sinfo[NL80211_STA_INFO_TX_BITRATE], rate, sizeof(rate));
		if (rate[0])
			printf("wireless.radios.%s.bitrate: %s\n", name, rate);
	}
	return NL_SKIP;
}

int handle_survey(struct nl_msg *msg, void *)
{
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);

	char name[IF_NAMESIZE];
	if (!reply_ifname(tb, name))
		return NL_SKIP;
	if (!tb[NL80211_ATTR_SURVEY_INFO])
		return NL_SKIP;
	struct nlattr *sinfo[SURVEY_POLICY_MAX + 1];
	if (parse_nested(sinfo, SURVEY_POLICY_MAX, tb[NL80211_ATTR_SURVEY_INFO], survey_policy) < 0)
		return NL_SKIP;
	if (!sinfo[NL80211_SURVEY_INFO_IN_USE])
		return NL_SKIP;

	if (sinfo[NL80211_SURVEY_INFO_NOISE])
		printf("wireless.radios.%s.noise: %d\n", name,
		       static_cast<int8_t>(nla_get_u8(sinfo[NL80211_SURVEY_INFO_NOISE])));

	static constexpr struct {
		int type;
		const char *key;
	} times[] = {
		{NL80211_SURVEY_INFO_TIME, "time_active"},
		{NL80211_SURVEY_INFO_TIME_BUSY, "time_busy"},
		{NL80211_SURVEY_INFO_TIME_RX, "time_rx"},
		{NL80211_SURVEY_INFO_TIME_TX, "time_tx"},
	};
	for (const auto &t : times) {
		if (sinfo[t.type])
			printf("wireless.radios.%s.survey.%s: %llu\n", name, t.key,
			       static_cast<unsigned long long>(get_u64_padded(sinfo[t.type])));
	}
	return NL_SKIP;
}

int handle_wiphy(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	struct nlattr *tb[RADIO_ATTR_MAX + 1];
	parse_reply(msg, tb);

	uint32_t value;
	if (get_u32(tb[NL80211_ATTR_WIPHY_FRAG_THRESHOLD], &value))
		print_threshold(ctx->ifname, "frag_threshold", value);
	if (get_u32(tb[NL80211_ATTR_WIPHY_RTS_THRESHOLD], &value))
		print_threshold(ctx->ifname, "rts_threshold", value);
	return NL_SKIP;
}

}  // namespace radio

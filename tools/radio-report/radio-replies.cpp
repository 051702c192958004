// radio-replies.cpp: reply handlers of the five nl80211 queries, which print the radio report lines
#include "radio-replies.h"

#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <netlink/handlers.h>

#include "radio-context.h"
#include "radio-decode.h"
#include "radio-format.h"

namespace radio {

namespace {

// Name of the interface whose index a reply carries; false when the reply has
// no index or the index names no interface.
bool reply_ifname(bool has_ifindex, uint32_t ifindex, char *name)
{
	// if_indextoname can write up to IF_NAMESIZE bytes, terminator included, so name must have
	// that much room.
	return has_ifindex && if_indextoname(ifindex, name) != nullptr;
}

void print_threshold(const char *ifname, const char *key, uint32_t value)
{
	if (value == RADIO_THRESHOLD_OFF)
		printf("wireless.radios.%s.%s: 0\n", ifname, key);
	else
		printf("wireless.radios.%s.%s: %d\n", ifname, key, static_cast<int32_t>(value));
}

void print_essid_line(const char *name, uint8_t len, const uint8_t *ssid)
{
	printf("wireless.radios.%s.essid: ", name);
	print_essid(len, ssid);
	putchar('\n');
}

}  // namespace

// Has to run before the other handlers: it stores the interface name and phy index that the wiphy
// step uses, and the essid_seen flag that handle_scan checks.
int handle_interface(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	radio_interface_reply r;
	if (decode_interface(msg, &r) < 0)
		return NL_SKIP;

	// The name comes as a pointer and a length, so a terminated copy is made for the %s
	// conversions below; it is freed at the end.
	char *name = strndup(r.name.data(), r.name.size());
	if (!name)
		return NL_SKIP;
	// Clearing first and copying at most one byte less than the size keeps ctx->ifname terminated
	// even when the name is cut.
	memset(ctx->ifname, 0, sizeof(ctx->ifname));
	strncpy(ctx->ifname, name, sizeof(ctx->ifname) - 1);

	if (r.mac) {
		// Six pairs of hex digits and five colons take 17 characters, plus the terminator.
		char mac[18];
		format_mac(mac, r.mac);
		printf("wireless.radios.%s.mac: %s\n", name, mac);
	}
	if (r.ssid) {
		print_essid_line(name, static_cast<uint8_t>(r.ssid_len), r.ssid);
		// Keeps handle_scan from printing a second essid line from the scan data.
		ctx->essid_seen = 1;
	}
	if (r.has_iftype)
		printf("wireless.radios.%s.mode: %s\n", name, iftype_name(r.iftype));
	if (r.has_wiphy) {
		ctx->phy_index = static_cast<int32_t>(r.wiphy);
		ctx->have_phy = 1;
		printf("wireless.radios.%s.phy: phy%d\n", name, ctx->phy_index);
	}
	if (r.has_freq) {
		int f = static_cast<int>(r.freq);
		printf("wireless.radios.%s.channel: %d\n", name, freq_to_channel(f));
		printf("wireless.radios.%s.frequency: %d\n", name, f);
		// The channel width attribute wins over the older channel type; with neither, or with a
		// value that has no name, width stays null and no line is printed.
		const char *width = nullptr;
		if (r.has_chan_width)
			width = chan_width_name(r.chan_width);
		else if (r.has_chan_type)
			width = chan_type_name(r.chan_type);
		if (width)
			printf("wireless.radios.%s.channel_width: %s\n", name, width);
	}

	free(name);
	return NL_SKIP;
}

int handle_scan(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	radio_bss_reply r;
	// A scan dump brings one message per BSS, and the status attribute is present only on one the
	// interface is associated with or joined to, so mere neighbours are dropped here.
	if (decode_bss(msg, &r) < 0 || !r.bssid || !r.has_status)
		return NL_SKIP;

	char name[IF_NAMESIZE];
	if (!reply_ifname(r.has_ifindex, r.ifindex, name))
		return NL_SKIP;

	char mac[18];
	format_mac(mac, r.bssid);
	printf("wireless.radios.%s.bssid: %s\n", name, mac);
	// put_bssid later adds this address to the station request; if several entries carry a status,
	// the last one stays.
	memcpy(ctx->bssid, r.bssid, sizeof(ctx->bssid));
	ctx->have_bssid = 1;

	// A reply without information elements gets length 0, so there is nothing to walk.
	radio_ie_walk walk = {r.ies, r.ies ? r.ies_len : 0};
	uint8_t id, len;
	const uint8_t *data;
	while (next_ie(&walk, &id, &data, &len)) {
		if (id == IE_SSID && !ctx->essid_seen)
			print_essid_line(name, len, data);
	}
	return NL_SKIP;
}

int handle_station(struct nl_msg *msg, void *)
{
	radio_station_reply r;
	int decoded = decode_station(msg, &r);
	char name[IF_NAMESIZE];
	if (!reply_ifname(r.has_ifindex, r.ifindex, name) || decoded < 0)
		return NL_SKIP;

	if (r.has_signal)
		printf("wireless.radios.%s.signal: %d\n", name, r.signal);
	if (r.tx_rate.present) {
		// Starting empty lets the test below tell whether format_rate wrote anything; if not, the
		// line is left out.
		char rate[100] = "";
		format_rate(rate, sizeof(rate), r.tx_rate.rate);
		if (rate[0])
			printf("wireless.radios.%s.bitrate: %s\n", name, rate);
	}
	return NL_SKIP;
}

int handle_survey(struct nl_msg *msg, void *)
{
	radio_survey_reply r;
	int decoded = decode_survey(msg, &r);
	char name[IF_NAMESIZE];
	// The survey dump has an entry per channel; only the one marked in use is reported.
	if (!reply_ifname(r.has_ifindex, r.ifindex, name) || decoded < 0 || !r.in_use)
		return NL_SKIP;

	if (r.has_noise)
		printf("wireless.radios.%s.noise: %d\n", name, r.noise);
	// The order must match the indexes of r.time, since one i picks both the key and the value.
	static constexpr const char *keys[RADIO_TIMES] = {"time_active", "time_busy", "time_rx", "time_tx"};
	for (int i = 0; i < RADIO_TIMES; i++) {
		if (r.has_time[i])
			printf("wireless.radios.%s.survey.%s: %llu\n", name, keys[i],
			       static_cast<unsigned long long>(r.time[i]));
	}
	return NL_SKIP;
}

// Takes the interface name from ctx because the reply describes a phy; have_phy is set only after
// handle_interface stored that name.
int handle_wiphy(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	radio_wiphy_reply r;
	decode_wiphy(msg, &r);
	if (r.has_frag_threshold)
		print_threshold(ctx->ifname, "frag_threshold", r.frag_threshold);
	if (r.has_rts_threshold)
		print_threshold(ctx->ifname, "rts_threshold", r.rts_threshold);
	return NL_SKIP;
}

}  // namespace radio

// radio-context.h: the radio tool's netlink connection and the state carried from one nl80211 reply to later queries
#pragma once

#include <stdint.h>

struct nl_sock;

namespace radio {

// The connection to nl80211: one per run, owned by the main routine.
struct radio_link {
	struct nl_sock *sock;  // generic netlink socket, connected
	int family_id;         // the "nl80211" family id
};

// What the replies of one query hand on to later queries and handlers.
// The main routine starts from a cleared record; the have_ flags tell
// whether the reply that fills a field has come.
struct radio_context {
	uint8_t essid_seen;    // the interface reply carried the SSID
	int32_t phy_index;     // wiphy of the interface, for the wiphy query
	uint8_t bssid[6];      // the BSS with a status, for the station query
	char ifname[20];       // interface name for the wiphy lines
	uint8_t have_phy;      // phy_index came with the interface reply
	uint8_t have_bssid;    // bssid came with a scan entry that has a status
};

}  // namespace radio

// radio-link.h: the connection to nl80211 (or another generic netlink family) for a program that must not wait long
#pragma once

#include "radio-context.h"

namespace radio {

enum {
	RADIO_LINK_OK = 0,
	RADIO_LINK_NO_SOCKET = -1,   // the socket cannot be had or connected
	RADIO_LINK_NO_NL80211 = -2,  // the kernel has no nl80211 family (no wireless)
	RADIO_LINK_NO_FAMILY = RADIO_LINK_NO_NL80211,  // the kernel has no family of that name
};

// Opens a generic netlink socket and resolves the "nl80211" family. Every wait
// for the kernel's answer is limited to wait_ms. On failure nothing is held.
int radio_link_open(radio_link *link, int wait_ms);

// The same for the generic netlink family of that name ("wireguard").
int radio_link_open_family(radio_link *link, const char *family, int wait_ms);

// Opens a routing netlink (rtnetlink) socket; the link then has no family. On
// failure nothing is held.
int radio_link_open_route(radio_link *link);

// The socket's descriptor, for the caller's event loop.
int radio_link_fd(const radio_link *link);

// Frees the socket; the link holds nothing afterwards.
void radio_link_close(radio_link *link);

}  // namespace radio

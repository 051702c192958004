// radio-request.h: one nl80211 request, sent and received to its end, and the argument hook of the station query
#pragma once

#include <stdint.h>

#include <netlink/handlers.h>

#include "radio-context.h"

struct nl_msg;

namespace radio {

using radio_hook = int (*)(struct nl_msg *msg, void *arg);

// Builds one nl80211 request (command cmd, netlink flags 0 or NLM_F_DUMP,
// selecting attribute NL80211_ATTR_WIPHY when by_wiphy is non-zero, else
// NL80211_ATTR_IFINDEX, holding the low 32 bits of index), lets hook add more
// attributes, sends it and hands every valid reply to handler with arg.
// Returns 0 when the kernel ended the exchange normally, the kernel's negative
// error, a negative libnl error of sending or receiving, the hook's non-zero
// result, or 2 when the request could not be built.
int radio_request(radio_link *link, int64_t index, int cmd, int flags,
                  nl_recvmsg_msg_cb_t handler, radio_context *arg, radio_hook hook, int by_wiphy);

// Argument hook of the station query: adds NL80211_ATTR_MAC with ctx->bssid.
// Returns 0 or -ENOBUFS.
int put_bssid(struct nl_msg *msg, void *ctx);

// Called with every request once it is built, before it is sent; a non-zero
// result ends the request with that result and nothing is sent. Null in the
// tool; tests set it to see the requests and to stand in for the kernel.
extern int (*radio_request_observer)(struct nl_msg *msg, void *arg);

}  // namespace radio

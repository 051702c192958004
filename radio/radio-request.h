// radio-request.h: nl80211 requests: one sent and received to its end, one received as its replies arrive, and the station query's hook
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

// Puts the generic netlink header (command cmd, netlink flags, version 0) and the
// selecting attribute (NL80211_ATTR_WIPHY when by_wiphy is non-zero, else
// NL80211_ATTR_IFINDEX, holding the low 32 bits of index) into an empty message.
// Returns false when they do not fit.
bool radio_put_request(struct nl_msg *msg, int family_id, int cmd, int flags, int64_t index, int by_wiphy);

// One request whose replies are received as they arrive, for a socket that does
// not block (its descriptor watched by the caller's event loop).
struct radio_exchange {
	struct nl_msg *msg;
	struct nl_cb *cb;
	int status;           // 1 while the replies come, then 0 or a negative error
	bool receive_failed;  // the status is libnl's failure to receive, not the kernel's answer
};

// Builds a request of the link's family: command cmd, netlink flags, and the 32-bit attribute
// attr holding value (no attribute when attr is 0). Null without memory.
struct nl_msg *radio_request_new(int family_id, int cmd, int flags, int attr, uint32_t value);

// Builds and sends a request: command cmd, netlink flags, and the 32-bit
// attribute attr holding value (no attribute when attr is 0); every valid
// reply goes to handler with arg. Returns 0 (status 1), or a negative error
// with nothing sent and nothing held.
int radio_exchange_begin(radio_exchange *ex, radio_link *link, int cmd, int flags, int attr, uint32_t value,
                         nl_recvmsg_msg_cb_t handler, void *arg);

// Sends a request that the caller built (any netlink protocol: the link's socket
// decides) and takes it over; every valid reply goes to handler with arg. Returns
// 0 (status 1), or a negative error with nothing sent and nothing held (the
// request released too).
int radio_exchange_send(radio_exchange *ex, radio_link *link, struct nl_msg *msg, nl_recvmsg_msg_cb_t handler,
                        void *arg);

// Receives the replies that have arrived, without waiting for more. Returns
// the status: 1 while the exchange goes on, 0 when the kernel ended it normally,
// else the kernel's or libnl's negative error.
int radio_exchange_receive(radio_exchange *ex, radio_link *link);

// Releases what the exchange holds; the exchange may be unfinished.
void radio_exchange_end(radio_exchange *ex);

// Called with every request once it is built, before it is sent; a non-zero
// result ends the request with that result and nothing is sent. Null in the
// tool; tests set it to see the requests and to stand in for the kernel.
extern int (*radio_request_observer)(struct nl_msg *msg, void *arg);

}  // namespace radio

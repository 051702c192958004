// ubus_internal.h - what the parts of the client library share: framing, attribute tables, requests
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <libubus.h>

// Build settings of the library, as the real one gets them from its build: not in its headers.
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
// Largest root attribute (padded) of one message, in either direction.
#define UBUS_MAX_MSGLEN 1048576

#define UBUS_HIDDEN __attribute__((visibility("hidden")))
#define UBUS_API __attribute__((visibility("default")))

namespace ubus {

// The one message-building buffer of the library (freed by ubus_shutdown).
extern blob_buf msgbuf_out UBUS_HIDDEN;

// A copy of a received message, kept while it waits for the library to leave a synchronous call.
struct queued_msg {
	list_head list;
	int fd;
	ubus_msghdr hdr;
	alignas(4) unsigned char data[];
};

// Attributes of a message root by id; mistyped attributes count as absent, the last one wins.
struct msg_attrs {
	blob_attr *a[UBUS_ATTR_MAX];
};
void parse_msg(blob_attr *root, msg_attrs *out) UBUS_HIDDEN;

// Sends header + root (with an optional descriptor, closed afterwards). 0 or -1.
int send_msg(ubus_context *ctx, uint16_t seq, blob_attr *root, int type, uint32_t peer,
	     int fd) UBUS_HIDDEN;

// Reads the next whole message into ctx->msgbuf. false when none is waiting or the
// connection ended (ctx->sock.eof is then set). *fd is a descriptor received with it, or -1.
bool next_msg(ubus_context *ctx, int *fd) UBUS_HIDDEN;

// Waits up to ms (negative: without limit) for the socket to become readable.
void wait_readable(ubus_context *ctx, int ms) UBUS_HIDDEN;

// Hands one received message to requests or objects.
void process_msg(ubus_context *ctx, ubus_msghdr *hdr, blob_attr *root, int fd) UBUS_HIDDEN;

// A STATUS or DATA message for one of our requests.
void process_reply(ubus_context *ctx, ubus_msghdr *hdr, blob_attr *root, int fd) UBUS_HIDDEN;

// An INVOKE (or other object traffic) for one of our objects.
void process_object_msg(ubus_context *ctx, ubus_msghdr *hdr, blob_attr *root, int fd) UBUS_HIDDEN;

// Runs the object messages that arrived during synchronous calls.
void process_pending(ubus_context *ctx) UBUS_HIDDEN;
void pending_timer_cb(uloop_timeout *t) UBUS_HIDDEN;
void drop_pending(ubus_context *ctx) UBUS_HIDDEN;

// Prepares req and sends one request message; UBUS_STATUS_* result.
int start_request(ubus_context *ctx, ubus_request *req, blob_attr *root, int type,
		  uint32_t peer, int fd) UBUS_HIDDEN;

// Completes every outstanding asynchronous request with the given status.
void fail_requests(ubus_context *ctx, int status) UBUS_HIDDEN;

// The uloop callback of the bus socket.
void handle_data(uloop_fd *u, unsigned int events) UBUS_HIDDEN;

int cmp_id(const void *k1, const void *k2, void *ptr) UBUS_HIDDEN;

} // namespace ubus

// radio-request.cpp: nl80211 requests: one sent and received to its end, one received as its replies arrive, and the station query's hook
#include "radio-request.h"

#include <errno.h>
#include <stdio.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

namespace radio {

int (*radio_request_observer)(struct nl_msg *msg, void *arg) = nullptr;

namespace {

// Status of a request: 1 while the exchange runs, then 0 or a negative error.
int on_error(struct sockaddr_nl *, struct nlmsgerr *err, void *arg)
{
	*static_cast<int *>(arg) = err->error;
	return NL_STOP;
}

int on_finish(struct nl_msg *, void *arg)
{
	*static_cast<int *>(arg) = 0;
	return NL_SKIP;
}

int on_ack(struct nl_msg *, void *arg)
{
	*static_cast<int *>(arg) = 0;
	return NL_STOP;
}

// Registers the completion callbacks of an exchange that has been sent.
void arm_status(struct nl_cb *cb, int *status)
{
	*status = 1;
	nl_cb_err(cb, NL_CB_CUSTOM, on_error, status);
	nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, on_finish, status);
	nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, on_ack, status);
}

// One receive call. A failure that no callback answered ends the exchange with
// it; on a socket that does not block, running out of replies (-NLE_AGAIN, or 0
// from libnl-tiny) only means that the rest has not come yet.
bool receive_once(struct nl_sock *sock, struct nl_cb *cb, int *status, bool nonblocking)
{
	int err = nl_recvmsgs(sock, cb);
	if (err < 0 && *status > 0 && !(nonblocking && err == -NLE_AGAIN)) {
		*status = err;
		return true;
	}
	return false;
}

// Releases what a request holds, on every way out of it.
struct request_guard {
	struct nl_msg *msg = nullptr;
	struct nl_cb *cb = nullptr;
	struct nl_cb *sock_cb = nullptr;

	~request_guard()
	{
		nl_cb_put(sock_cb);
		nl_cb_put(cb);
		nlmsg_free(msg);
	}
};

}  // namespace

int radio_request(radio_link *link, int64_t index, int cmd, int flags,
                  nl_recvmsg_msg_cb_t handler, radio_context *arg, radio_hook hook, int by_wiphy)
{
	request_guard req;

	req.msg = nlmsg_alloc();
	if (!req.msg) {
		fputs("ERROR: Failed to allocate netlink message.\n", stderr);
		return 2;
	}

	req.cb = nl_cb_alloc(NL_CB_DEFAULT);
	req.sock_cb = nl_cb_alloc(NL_CB_DEFAULT);
	if (!req.cb || !req.sock_cb) {
		fputs("ERROR: Failed to allocate netlink callbacks.\n", stderr);
		return 2;
	}

	if (!radio_put_request(req.msg, link->family_id, cmd, flags, index, by_wiphy))
		return 2;

	if (hook) {
		int err = hook(req.msg, arg);
		if (err)
			return err;
	}

	nl_cb_set(req.cb, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);

	// The socket takes its own reference on its new set.
	nl_socket_set_cb(link->sock, req.sock_cb);
	nl_cb_put(req.sock_cb);
	req.sock_cb = nullptr;

	if (radio_request_observer) {
		int err = radio_request_observer(req.msg, arg);
		if (err)
			return err;
	}

	int err = nl_send_auto_complete(link->sock, req.msg);
	if (err < 0)
		return err;

	int status;
	arm_status(req.cb, &status);
	// A failed receive that no callback answered would only fail again.
	while (status > 0)
		receive_once(link->sock, req.cb, &status, false);
	return status;
}

namespace {

bool put_request(struct nl_msg *msg, int family_id, int cmd, int flags, int attr, uint32_t value)
{
	if (!genlmsg_put(msg, NL_AUTO_PID, NL_AUTO_SEQ, family_id, 0, flags, static_cast<uint8_t>(cmd), 0))
		return false;
	return attr == 0 || nla_put(msg, attr, sizeof(value), &value) >= 0;
}

}  // namespace

bool radio_put_request(struct nl_msg *msg, int family_id, int cmd, int flags, int64_t index, int by_wiphy)
{
	return put_request(msg, family_id, cmd, flags, by_wiphy ? NL80211_ATTR_WIPHY : NL80211_ATTR_IFINDEX,
	                   static_cast<uint32_t>(index));
}

struct nl_msg *radio_request_new(int family_id, int cmd, int flags, int attr, uint32_t value)
{
	struct nl_msg *msg = nlmsg_alloc();
	if (msg && !put_request(msg, family_id, cmd, flags, attr, value)) {
		nlmsg_free(msg);
		msg = nullptr;
	}
	return msg;
}

int radio_exchange_begin(radio_exchange *ex, radio_link *link, int cmd, int flags, int attr, uint32_t value,
                         nl_recvmsg_msg_cb_t handler, void *arg)
{
	return radio_exchange_send(ex, link, radio_request_new(link->family_id, cmd, flags, attr, value), handler, arg);
}

int radio_exchange_send(radio_exchange *ex, radio_link *link, struct nl_msg *msg, nl_recvmsg_msg_cb_t handler,
                        void *arg)
{
	ex->msg = msg;
	ex->cb = nl_cb_alloc(NL_CB_DEFAULT);
	ex->status = -NLE_NOMEM;
	ex->receive_failed = false;
	if (!ex->msg || !ex->cb) {
		radio_exchange_end(ex);
		return -NLE_NOMEM;
	}
	nl_cb_set(ex->cb, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);
	int err = nl_send_auto_complete(link->sock, ex->msg);
	if (err < 0) {
		radio_exchange_end(ex);
		return err;
	}
	arm_status(ex->cb, &ex->status);
	return 0;
}

int radio_exchange_receive(radio_exchange *ex, radio_link *link)
{
	if (ex->status > 0 && receive_once(link->sock, ex->cb, &ex->status, true))
		ex->receive_failed = true;
	return ex->status;
}

void radio_exchange_end(radio_exchange *ex)
{
	nl_cb_put(ex->cb);
	nlmsg_free(ex->msg);
	ex->cb = nullptr;
	ex->msg = nullptr;
}

int put_bssid(struct nl_msg *msg, void *arg)
{
	radio_context *ctx = static_cast<radio_context *>(arg);
	if (nla_put(msg, NL80211_ATTR_MAC, sizeof(ctx->bssid), ctx->bssid) < 0)
		return -ENOBUFS;
	return 0;
}

}  // namespace radio

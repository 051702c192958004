// ubus_request.cpp - requests to the bus: starting, waiting for the status, replies, invoke and lookup
#include "ubus_internal.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace ubus {

namespace {

int64_t now_ms()
{
	timespec ts;
	// The monotonic clock keeps deadlines right when the system time is changed.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_status(ubus_request *req, int code)
{
	// Unlinking leaves an empty list head, which is how other functions see that the request is
	// not queued. It happens before the completion callback runs, so that callback finds the
	// request already off the list.
	list_del_init(&req->list);
	req->status_code = code;
	req->status_msg = true;
}

// Embeds the request so that lookup_data_cb can get from the request pointer back to the caller's
// callback and its argument.
struct lookup_request {
	ubus_request req;
	ubus_lookup_handler_t cb;
	void *priv;
};

void lookup_data_cb(ubus_request *req, int, blob_attr *root)
{
	lookup_request *lr = container_of(req, lookup_request, req);
	msg_attrs m;
	parse_msg(root, &m);
	// Answers lacking id, path or type are skipped; the signature is optional and may be null.
	// Path and signature point into the message, so the callback must copy what it keeps.
	if (!m.a[UBUS_ATTR_OBJID] || !m.a[UBUS_ATTR_OBJPATH] || !m.a[UBUS_ATTR_OBJTYPE])
		return;
	ubus_object_data obj;
	obj.id = blob_get_u32(m.a[UBUS_ATTR_OBJID]);
	obj.type_id = blob_get_u32(m.a[UBUS_ATTR_OBJTYPE]);
	obj.path = static_cast<const char *>(blob_data(m.a[UBUS_ATTR_OBJPATH]));
	obj.signature = m.a[UBUS_ATTR_SIGNATURE];
	lr->cb(req->ctx, &obj, lr->priv);
}

void lookup_id_cb(ubus_request *req, int, blob_attr *root)
{
	msg_attrs m;
	parse_msg(root, &m);
	// Without a matching answer the caller's variable is not written; with several, the last one
	// stays.
	if (m.a[UBUS_ATTR_OBJID])
		*static_cast<uint32_t *>(req->priv) = blob_get_u32(m.a[UBUS_ATTR_OBJID]);
}

} // namespace

int start_request(ubus_context *ctx, ubus_request *req, blob_attr *root, int type, uint32_t peer,
		  int fd)
{
	// Clears everything, so callers have to set callbacks and priv after this function.
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->pending);
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	req->fd = -1;
	// A request over the limit is not sent (replies are not checked, see send_msg).
	bool too_long = root && blob_pad_len(root) > UBUS_MAX_MSGLEN;
	// send_msg is not reached in this case, so the descriptor is closed here; in the other case
	// send_msg closes it.
	if (too_long && fd >= 0)
		close(fd);
	if (too_long || send_msg(ctx, req->seq, root, type, peer, fd) < 0) {
		req->status_code = UBUS_STATUS_INVALID_ARGUMENT;
		// Marks the request as finished, so waiting for it returns this status at once and
		// ubus_complete_request_async does not queue it.
		req->status_msg = true;
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	return UBUS_STATUS_OK;
}

void process_reply(ubus_context *ctx, ubus_msghdr *hdr, blob_attr *root, int fd)
{
	uint16_t seq = ntohs(hdr->seq);
	uint32_t peer = ntohl(hdr->peer);
	ubus_request *req = nullptr, *cur;
	list_for_each_entry(cur, &ctx->requests, list) {
		// Sequence and peer must both match. For an invoke the peer is the object id given to
		// start_request, for the other requests here it is 0.
		if (cur->seq == seq && cur->peer == peer) {
			req = cur;
			break;
		}
	}
	if (!req) {
		if (fd >= 0)
			close(fd);
		return;
	}

	msg_attrs m;
	parse_msg(root, &m);
	if (hdr->type == UBUS_MSG_STATUS) {
		// A status message without a code does not finish the request, which goes on waiting.
		if (!m.a[UBUS_ATTR_STATUS]) {
			if (fd >= 0)
				close(fd);
			return;
		}
		int code = static_cast<int32_t>(blob_get_u32(m.a[UBUS_ATTR_STATUS]));
		if (fd >= 0) {
			// The descriptor is handed over before completion, and from then on it belongs to the
			// callback.
			if (req->fd_cb)
				req->fd_cb(req, fd);
			else
				close(fd);
		}
		set_status(req, code);
		// For a blocked request ubus_complete_request calls complete_cb itself; calling it here
		// too would run it twice.
		if (!req->blocked && req->complete_cb)
			req->complete_cb(req, code);
		return;
	}

	if (fd >= 0)
		close(fd);
	// Data does not finish a request, so these callbacks may run several times before the status
	// arrives.
	if (req->raw_data_cb)
		req->raw_data_cb(req, UBUS_MSG_DATA, root);
	if (req->data_cb && m.a[UBUS_ATTR_DATA])
		req->data_cb(req, UBUS_MSG_DATA, m.a[UBUS_ATTR_DATA]);
}

void fail_requests(ubus_context *ctx, int status)
{
	ubus_request *req, *tmp;
	// The safe variant is needed because set_status unlinks the current entry.
	list_for_each_entry_safe(req, tmp, &ctx->requests, list) {
		// A blocked request is left to the ubus_complete_request that waits for it, which also
		// notices the end of the stream.
		if (req->blocked)
			continue;
		set_status(req, status);
		if (req->complete_cb)
			req->complete_cb(req, status);
	}
}

} // namespace ubus

using namespace ubus;

extern "C" {

UBUS_API void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	// Skips a request that is finished, cancelled or already queued; adding a queued one again
	// would corrupt the list.
	if (req->status_msg || req->cancelled || !list_empty(&req->list))
		return;
	list_add(&req->list, &ctx->requests);
}

// No callback runs. An answer arriving later finds no matching request, and process_reply drops
// it.
UBUS_API void ubus_abort_request(struct ubus_context *, struct ubus_request *req)
{
	if (!list_empty(&req->list))
		list_del_init(&req->list);
	req->cancelled = true;
}

UBUS_API int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
	int status = UBUS_STATUS_NO_DATA;
	// A positive timeout is in milliseconds, 0 waits without limit, and a negative one gives up
	// without reading unless the status is already known.
	int64_t deadline = timeout > 0 ? now_ms() + timeout : 0;

	if (!req->status_msg && !req->cancelled && list_empty(&req->list))
		list_add(&req->list, &ctx->requests);
	req->blocked = true;
	// While this is non-zero, process_msg only queues calls to our objects, so no handler runs in
	// the middle of the wait.
	ctx->stack_depth++;

	// Messages read while waiting go to a buffer of their own, so that a caller that waits
	// from inside a callback keeps the message it was handed.
	ubus_msghdr_buf saved = ctx->msgbuf;
	uint32_t saved_len = ctx->msgbuf_data_len;
	int saved_reduction = ctx->msgbuf_reduction_counter;
	ctx->msgbuf.data = nullptr;
	ctx->msgbuf_data_len = 0;
	ctx->msgbuf_reduction_counter = 0;

	while (!req->status_msg && !req->cancelled) {
		int wait = -1;
		if (timeout < 0) {
			status = UBUS_STATUS_TIMEOUT;
			break;
		}
		if (timeout > 0) {
			// Worked out again on each pass: with a timeout of 100, a wakeup by other traffic
			// after 30 ms leaves 70.
			int64_t left = deadline - now_ms();
			if (left <= 0) {
				status = UBUS_STATUS_TIMEOUT;
				break;
			}
			wait = static_cast<int>(left);
		}
		if (ctx->sock.eof) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		wait_readable(ctx, wait);
		int fd;
		// Stops at the status, so later messages stay in the socket for the next reader.
		while (!req->status_msg && next_msg(ctx, &fd))
			process_msg(ctx, &ctx->msgbuf.hdr, ctx->msgbuf.data, fd);
		if (!req->status_msg && ctx->sock.eof) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
	}

	// Frees the buffer used during this wait; restoring first would lose its pointer and free the
	// outer caller's message.
	free(ctx->msgbuf.data);
	ctx->msgbuf = saved;
	ctx->msgbuf_data_len = saved_len;
	ctx->msgbuf_reduction_counter = saved_reduction;
	ctx->stack_depth--;
	req->blocked = false;

	if (req->status_msg)
		status = req->status_code;
	else
		ubus_abort_request(ctx, req);
	if (req->complete_cb)
		req->complete_cb(req, status);
	// When the outermost wait ends, queued calls are started from a short uloop timer instead of
	// here, so handlers do not run inside the caller's synchronous call.
	if (!ctx->stack_depth && !list_empty(&ctx->pending))
		uloop_timeout_set(&ctx->pending_timer, 1);
	return status;
}

UBUS_API int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
				  struct blob_attr *msg, struct ubus_request *req, int fd)
{
	if (!method) {
		memset(req, 0, sizeof(*req));
		// Even on failure the list heads are valid, so ubus_abort_request can be called on the
		// request.
		INIT_LIST_HEAD(&req->list);
		INIT_LIST_HEAD(&req->pending);
		if (fd >= 0)
			close(fd);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	blob_buf_init(&msgbuf_out, 0);
	blob_put_int32(&msgbuf_out, UBUS_ATTR_OBJID, obj);
	blob_put_string(&msgbuf_out, UBUS_ATTR_METHOD, method);
	if (msg && blob_len(msg)) {
		blob_put(&msgbuf_out, UBUS_ATTR_DATA, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
	} else {
		// DATA is sent even without arguments, because the receiving side in process_object_msg
		// answers a call lacking it with UBUS_STATUS_INVALID_ARGUMENT.
		void *c = blob_nest_start(&msgbuf_out, UBUS_ATTR_DATA);
		blob_nest_end(&msgbuf_out, c);
	}
	return start_request(ctx, req, msgbuf_out.head, UBUS_MSG_INVOKE, obj, fd);
}

UBUS_API int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			    struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout,
			    int fd)
{
	ubus_request req;
	int ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
	// The descriptor is already closed on this path, so the caller must not close it.
	if (ret)
		return ret;
	req.data_cb = cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, timeout);
}

UBUS_API int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb,
			 void *priv)
{
	lookup_request lr;
	blob_buf_init(&msgbuf_out, 0);
	if (path)
		blob_put_string(&msgbuf_out, UBUS_ATTR_OBJPATH, path);
	int ret = start_request(ctx, &lr.req, msgbuf_out.head, UBUS_MSG_LOOKUP, 0, -1);
	if (ret)
		return ret;
	// With no callback the answers are ignored and just the status is returned.
	lr.req.raw_data_cb = cb ? lookup_data_cb : nullptr;
	lr.cb = cb;
	lr.priv = priv;
	return ubus_complete_request(ctx, &lr.req, 0);
}

UBUS_API int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	ubus_request req;
	blob_buf_init(&msgbuf_out, 0);
	if (path)
		blob_put_string(&msgbuf_out, UBUS_ATTR_OBJPATH, path);
	int ret = start_request(ctx, &req, msgbuf_out.head, UBUS_MSG_LOOKUP, 0, -1);
	if (ret)
		return ret;
	req.raw_data_cb = lookup_id_cb;
	req.priv = id;
	return ubus_complete_request(ctx, &req, 0);
}

} // extern "C"

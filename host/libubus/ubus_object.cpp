// ubus_object.cpp - our objects on the bus: registration, removal, dispatch of calls and their replies
#include "ubus_internal.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace ubus {

namespace {

// Writes one table per method, mapping each parameter name to its blobmsg type.
void put_signature(blob_buf *b, const ubus_object_type *type)
{
	void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);
	for (int i = 0; i < type->n_methods; i++) {
		const ubus_method *m = &type->methods[i];
		void *tbl = blobmsg_open_table(b, m->name);
		for (int j = 0; j < m->n_policy; j++) {
			// A mask of 0 lists every named parameter; otherwise bit j selects entry j, so mask 5
			// keeps entries 0 and 2. The range test comes first because shifting by the full width
			// or more is undefined.
			if (m->mask && (j >= static_cast<int>(8 * sizeof(m->mask)) || !(m->mask & (1ul << j))))
				continue;
			if (!m->policy[j].name)
				continue;
			blobmsg_add_u32(b, m->policy[j].name, static_cast<uint32_t>(m->policy[j].type));
		}
		blobmsg_close_table(b, tbl);
	}
	blob_nest_end(b, sig);
}

void add_object_cb(ubus_request *req, int, blob_attr *root)
{
	ubus_object *obj = static_cast<ubus_object *>(req->priv);
	msg_attrs m;
	parse_msg(root, &m);
	// Without an id in the answer obj->id is left alone; if it was 0, ubus_add_object reports
	// UBUS_STATUS_NO_DATA.
	if (!m.a[UBUS_ATTR_OBJID])
		return;
	obj->id = blob_get_u32(m.a[UBUS_ATTR_OBJID]);
	if (m.a[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = blob_get_u32(m.a[UBUS_ATTR_OBJTYPE]);
}

void remove_object_cb(ubus_request *req, int, blob_attr *root)
{
	ubus_object *obj = static_cast<ubus_object *>(req->priv);
	msg_attrs m;
	parse_msg(root, &m);
	// The daemon names the type when its last object is gone.
	if (m.a[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
}

const ubus_method *find_method(const ubus_object *obj, const char *name)
{
	for (int i = 0; i < obj->n_methods; i++) {
		const ubus_method *m = &obj->methods[i];
		// An entry without a name matches any call, so entries placed after it are not reached.
		if (!m->name || !strcmp(m->name, name))
			return m;
	}
	return nullptr;
}

} // namespace

// Takes over fd. A call that cannot be dispatched is answered with an error status; otherwise the
// handler's return value becomes the status, unless the handler deferred it or the caller wanted
// no reply.
void process_object_msg(ubus_context *ctx, ubus_msghdr *hdr, blob_attr *root, int fd)
{
	if (hdr->type != UBUS_MSG_INVOKE) {
		// Subscription traffic: this library publishes no subscribers.
		if (fd >= 0)
			close(fd);
		return;
	}

	msg_attrs m;
	parse_msg(root, &m);

	ubus_request_data req;
	memset(&req, 0, sizeof(req));
	req.peer = ntohl(hdr->peer);
	req.seq = ntohs(hdr->seq);
	// Two descriptors with opposite directions: fd goes out with the final status, req_fd came in
	// with the call.
	req.fd = -1;
	req.req_fd = fd;
	if (m.a[UBUS_ATTR_OBJID])
		req.object = blob_get_u32(m.a[UBUS_ATTR_OBJID]);
	bool no_reply = m.a[UBUS_ATTR_NO_REPLY] && blob_get_u8(m.a[UBUS_ATTR_NO_REPLY]);

	ubus_object *obj = nullptr;
	if (m.a[UBUS_ATTR_OBJID])
		obj = avl_find_element(&ctx->objects, &req.object, obj, avl);

	int ret;
	const ubus_method *method;
	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
		goto unmatched;
	}
	if (!m.a[UBUS_ATTR_METHOD]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto unmatched;
	}
	method = find_method(obj, static_cast<const char *>(blob_data(m.a[UBUS_ATTR_METHOD])));
	if (!method) {
		ret = UBUS_STATUS_METHOD_NOT_FOUND;
		goto send;
	}
	if (!m.a[UBUS_ATTR_DATA]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}
	if (!method->handler) {
		ret = UBUS_STATUS_NOT_SUPPORTED;
		goto send;
	}

	// These strings point into the message, which process_pending frees after this function
	// returns. A handler that defers its answer must copy what it needs later.
	req.acl.user = m.a[UBUS_ATTR_USER] ? static_cast<const char *>(blob_data(m.a[UBUS_ATTR_USER])) : nullptr;
	req.acl.group = m.a[UBUS_ATTR_GROUP] ? static_cast<const char *>(blob_data(m.a[UBUS_ATTR_GROUP])) : nullptr;
	req.acl.object = obj->name;
	ret = method->handler(ctx, obj, &req, static_cast<const char *>(blob_data(m.a[UBUS_ATTR_METHOD])),
			      m.a[UBUS_ATTR_DATA]);
	// A handler that wants to keep the received descriptor sets req_fd to -1; otherwise it is
	// closed here.
	if (req.req_fd >= 0)
		close(req.req_fd);
	req.req_fd = -1;
	// A deferred call is finished later through ubus_complete_deferred_request. The no-reply flag
	// is looked at only here, so the error paths above still send a status.
	if (req.deferred || no_reply)
		return;
	goto send;

unmatched:
	// Replies to calls we cannot place carry neither sequence nor caller.
	req.seq = 0;
	req.peer = 0;
send:
	if (req.req_fd >= 0)
		close(req.req_fd);
	ubus_complete_deferred_request(ctx, &req, ret);
}

void process_pending(ubus_context *ctx)
{
	// Both conditions are tested anew each time, since a handler may change the queue. The entry
	// is unlinked before it runs, so neither a nested call nor drop_pending can meet it again.
	while (!ctx->stack_depth && !list_empty(&ctx->pending)) {
		queued_msg *q = list_first_entry(&ctx->pending, queued_msg, list);
		list_del(&q->list);
		process_object_msg(ctx, &q->hdr, reinterpret_cast<blob_attr *>(q->data), q->fd);
		free(q);
	}
}

void pending_timer_cb(uloop_timeout *t)
{
	ubus_context *ctx = container_of(t, ubus_context, pending_timer);
	process_pending(ctx);
}

void drop_pending(ubus_context *ctx)
{
	while (!list_empty(&ctx->pending)) {
		queued_msg *q = list_first_entry(&ctx->pending, queued_msg, list);
		list_del(&q->list);
		// Queued messages own their descriptors until dispatch, so dropping one has to close it.
		if (q->fd >= 0)
			close(q->fd);
		free(q);
	}
}

} // namespace ubus

using namespace ubus;

extern "C" {

UBUS_API int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	blob_buf_init(&msgbuf_out, 0);
	if (obj->name && obj->type) {
		blob_put_string(&msgbuf_out, UBUS_ATTR_OBJPATH, obj->name);
		// A type the daemon already knows is named by its id; otherwise the signature is sent and
		// add_object_cb stores the new id.
		if (obj->type->id)
			blob_put_int32(&msgbuf_out, UBUS_ATTR_OBJTYPE, obj->type->id);
		else
			put_signature(&msgbuf_out, obj->type);
	}

	ubus_request req;
	int ret = start_request(ctx, &req, msgbuf_out.head, UBUS_MSG_ADD_OBJECT, 0, -1);
	if (ret)
		return ret;
	// Set after start_request, which clears the whole request. No answer is missed, because the
	// socket is not read before ubus_complete_request.
	req.raw_data_cb = add_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret)
		return ret;
	if (!obj->id)
		return UBUS_STATUS_NO_DATA;

	// The tree orders by the id inside the object itself, so the id must not change while the
	// object is inserted.
	obj->avl.key = &obj->id;
	avl_insert(&ctx->objects, &obj->avl);
	return 0;
}

UBUS_API int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	blob_buf_init(&msgbuf_out, 0);
	blob_put_int32(&msgbuf_out, UBUS_ATTR_OBJID, obj->id);

	ubus_request req;
	int ret = start_request(ctx, &req, msgbuf_out.head, UBUS_MSG_REMOVE_OBJECT, 0, -1);
	if (ret)
		return ret;
	req.raw_data_cb = remove_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret)
		return ret;

	// An object that is not in the tree, or whose id leads to another node, must not be unlinked.
	// The id is cleared afterwards because it is the key.
	if (avl_find(&ctx->objects, &obj->id) == &obj->avl)
		avl_delete(&ctx->objects, &obj->avl);
	obj->id = 0;
	return 0;
}

UBUS_API int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
			     struct blob_attr *msg)
{
	blob_buf_init(&msgbuf_out, 0);
	blob_put_int32(&msgbuf_out, UBUS_ATTR_OBJID, req->object);
	if (msg && blob_len(msg)) {
		// Only the content of msg is copied, wrapped anew as the DATA attribute; an empty or null
		// msg gives an empty DATA attribute.
		blob_put(&msgbuf_out, UBUS_ATTR_DATA, blob_data(msg), static_cast<unsigned>(blob_len(msg)));
	} else {
		void *c = blob_nest_start(&msgbuf_out, UBUS_ATTR_DATA);
		blob_nest_end(&msgbuf_out, c);
	}
	if (send_msg(ctx, req->seq, msgbuf_out.head, UBUS_MSG_DATA, req->peer, -1) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

// Sends the status that ends a call, so data replies have to go out before it.
UBUS_API void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req,
					     int ret)
{
	blob_buf_init(&msgbuf_out, 0);
	blob_put_int32(&msgbuf_out, UBUS_ATTR_STATUS, static_cast<uint32_t>(ret));
	blob_put_int32(&msgbuf_out, UBUS_ATTR_OBJID, req->object);
	send_msg(ctx, req->seq, msgbuf_out.head, UBUS_MSG_STATUS, req->peer, req->fd);
	// send_msg has closed the descriptor, so the stale number must not be used again.
	req->fd = -1;
}

} // extern "C"

// bus_dispatch.cpp - what the bus daemon does with each message a client sends
#include "bus_dispatch.h"

#include <string.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "bus_acl.h"
#include "bus_registry.h"

namespace busd {

namespace {

void close_fd(int fd)
{
	if (fd >= 0)
		close(fd);
}

uint32_t attr_u32(const blob_attr *a)
{
	return blob_get_u32(a);
}

// STATUS for a command the daemon answers itself: seq and peer as the client sent them.
void reply_status(client *cl, const message *msg, int code)
{
	blob_buf_init(&reg.buf, 0);
	blob_put_int32(&reg.buf, UBUS_ATTR_STATUS, static_cast<uint32_t>(code));
	client_send(cl, UBUS_MSG_STATUS, msg->seq, msg->peer, reg.buf.head, -1);
}

void handle_ping(client *cl, const message *msg)
{
	client_send(cl, UBUS_MSG_DATA, msg->seq, msg->peer, msg->root, -1);
	reply_status(cl, msg, UBUS_STATUS_OK);
}

// DATA describing one object for a lookup, with the methods that the client may call. An
// object that has methods, none of them for this client, is not shown.
void send_object(client *cl, const message *msg, const object *obj)
{
	blob_buf_init(&reg.buf, 0);
	blob_put_string(&reg.buf, UBUS_ATTR_OBJPATH, obj->path);
	blob_put_int32(&reg.buf, UBUS_ATTR_OBJID, obj->id);
	blob_put_int32(&reg.buf, UBUS_ATTR_OBJTYPE, obj->type->id);
	blob_attr *sig = obj->type->signature;
	if (acl_trusted(&cl->who)) {
		blob_put(&reg.buf, UBUS_ATTR_SIGNATURE, blob_data(sig), static_cast<unsigned>(blob_len(sig)));
	} else {
		void *nest = blob_nest_start(&reg.buf, UBUS_ATTR_SIGNATURE);
		unsigned methods = 0, shown = 0;
		blob_attr *method;
		size_t rem;
		blob_for_each_attr(method, sig, rem) {
			methods++;
			if (!acl_may_call(&cl->who, obj->path, blobmsg_name(method)))
				continue;
			blob_put_raw(&reg.buf, method, static_cast<unsigned>(blob_pad_len(method)));
			shown++;
		}
		blob_nest_end(&reg.buf, nest);
		if (methods && !shown)
			return;
	}
	client_send(cl, UBUS_MSG_DATA, msg->seq, msg->peer, reg.buf.head, -1);
}

void handle_lookup(client *cl, const message *msg)
{
	const blob_attr *pa = msg->attr[UBUS_ATTR_OBJPATH];
	const char *path = pa ? attr_string(pa) : nullptr;
	// A lookup of everything succeeds whatever it finds, even on an empty bus.
	bool matched = !path;
	object *obj = nullptr;

	if (path && !*path) {
		reply_status(cl, msg, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	size_t plen = path ? strlen(path) : 0;
	if (path && path[plen - 1] != '*') {
		obj = find_path(path);
		if (obj) {
			matched = true;
			if (obj->type)
				send_object(cl, msg, obj);
		}
	} else {
		// Everything, or every path that starts with the part before the star; the tree
		// keeps paths in strcmp order. Sending may drop the requester (and its objects
		// with it), so stop at once when that happens.
		size_t prefix = path ? plen - 1 : 0;
		if (avl_is_empty(&reg.paths))
			goto done;
		obj = avl_first_element(&reg.paths, obj, path_node);
		for (;;) {
			if (!prefix || !strncmp(obj->path, path, prefix)) {
				matched = true;
				if (obj->type) {
					send_object(cl, msg, obj);
					if (cl->dead)
						return;
				}
			} else if (strncmp(obj->path, path, prefix) > 0) {
				break;
			}
			if (avl_is_last(&reg.paths, &obj->path_node))
				break;
			obj = avl_next_element(obj, path_node);
		}
	}
done:
	reply_status(cl, msg, matched ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND);
}

void handle_add_object(client *cl, const message *msg)
{
	const blob_attr *pa = msg->attr[UBUS_ATTR_OBJPATH];
	const char *path = pa ? attr_string(pa) : nullptr;
	// A path that is taken, or that no ACL lets this client publish, gives the same answer.
	if (path && (find_path(path) || !acl_may_publish(&cl->who, path))) {
		reply_status(cl, msg, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}

	object_type *type = nullptr;
	bool new_type = false;
	if (msg->attr[UBUS_ATTR_OBJTYPE]) {
		type = find_type(attr_u32(msg->attr[UBUS_ATTR_OBJTYPE]));
	} else if (msg->attr[UBUS_ATTR_SIGNATURE]) {
		// A malformed signature still gives an object, one without a type.
		if (signature_valid(msg->attr[UBUS_ATTR_SIGNATURE])) {
			type = type_create(msg->attr[UBUS_ATTR_SIGNATURE]);
			if (!type) {
				reply_status(cl, msg, UBUS_STATUS_NO_MEMORY);
				return;
			}
			new_type = true;
		}
	}

	object *obj = object_create(cl, path, type);
	if (!obj) {
		if (new_type) {
			// Not referenced by anything yet.
			avl_delete(&reg.types, &type->node);
			free(type->signature);
			free(type);
		}
		reply_status(cl, msg, UBUS_STATUS_NO_MEMORY);
		return;
	}
	uint32_t id = obj->id;
	blob_buf_init(&reg.buf, 0);
	blob_put_int32(&reg.buf, UBUS_ATTR_OBJID, id);
	if (new_type)
		blob_put_int32(&reg.buf, UBUS_ATTR_OBJTYPE, type->id);
	client_send(cl, UBUS_MSG_DATA, msg->seq, msg->peer, reg.buf.head, -1);
	reply_status(cl, msg, UBUS_STATUS_OK);
}

void handle_remove_object(client *cl, const message *msg)
{
	if (!msg->attr[UBUS_ATTR_OBJID]) {
		reply_status(cl, msg, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	object *obj = find_object(attr_u32(msg->attr[UBUS_ATTR_OBJID]));
	if (!obj) {
		reply_status(cl, msg, UBUS_STATUS_NOT_FOUND);
		return;
	}
	if (obj->owner != cl) {
		reply_status(cl, msg, UBUS_STATUS_PERMISSION_DENIED);
		return;
	}
	uint32_t id = obj->id;
	bool type_dies = obj->type && obj->type->refs == 1;
	uint32_t type_id = obj->type ? obj->type->id : 0;
	object_destroy(obj);

	blob_buf_init(&reg.buf, 0);
	blob_put_int32(&reg.buf, UBUS_ATTR_OBJID, id);
	if (type_dies)
		blob_put_int32(&reg.buf, UBUS_ATTR_OBJTYPE, type_id);
	client_send(cl, UBUS_MSG_DATA, msg->seq, msg->peer, reg.buf.head, -1);
	reply_status(cl, msg, UBUS_STATUS_OK);
}

void handle_invoke(client *cl, const message *msg, int fd)
{
	const blob_attr *objid = msg->attr[UBUS_ATTR_OBJID];
	const blob_attr *method = msg->attr[UBUS_ATTR_METHOD];
	if (!objid || !method) {
		close_fd(fd);
		reply_status(cl, msg, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	object *obj = find_object(attr_u32(objid));
	if (!obj) {
		close_fd(fd);
		reply_status(cl, msg, UBUS_STATUS_NOT_FOUND);
		return;
	}
	if (!acl_may_call(&cl->who, obj->path, attr_string(method))) {
		close_fd(fd);
		reply_status(cl, msg, UBUS_STATUS_PERMISSION_DENIED);
		return;
	}

	// The owner gets a call of its own: seq of the caller, peer = the caller's id.
	blob_buf_init(&reg.buf, 0);
	blob_put_int32(&reg.buf, UBUS_ATTR_OBJID, obj->id);
	blob_put_string(&reg.buf, UBUS_ATTR_METHOD, attr_string(method));
	blob_put_string(&reg.buf, UBUS_ATTR_USER, cl->who.user);
	blob_put_string(&reg.buf, UBUS_ATTR_GROUP, cl->who.group);
	const blob_attr *data = msg->attr[UBUS_ATTR_DATA];
	if (data)
		blob_put(&reg.buf, UBUS_ATTR_DATA, blob_data(data), static_cast<unsigned>(blob_len(data)));
	if (blob_pad_len(reg.buf.head) > UBUS_MAX_MSGLEN) {
		// With the caller's names added it would no longer be a valid message.
		close_fd(fd);
		reply_status(cl, msg, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}

	client_send(obj->owner, UBUS_MSG_INVOKE, msg->seq, cl->id, reg.buf.head, fd);
}

// DATA or STATUS of an object's owner, on its way back to the caller.
void handle_response(client *cl, const message *msg, int fd)
{
	if (msg->type != UBUS_MSG_STATUS) {
		close_fd(fd);
		fd = -1;
	}
	const blob_attr *objid = msg->attr[UBUS_ATTR_OBJID];
	object *obj = objid ? find_object(attr_u32(objid)) : nullptr;
	bool complete = msg->type == UBUS_MSG_STATUS ? msg->attr[UBUS_ATTR_STATUS] != nullptr
						      : msg->attr[UBUS_ATTR_DATA] != nullptr;
	client *caller = find_client(msg->peer);
	if (!obj || obj->owner != cl || !complete || !caller) {
		close_fd(fd);
		return;
	}
	client_send(caller, msg->type, msg->seq, obj->id, msg->root, fd);
}

} // namespace

void dispatch(client *cl, const message *msg, int fd)
{
	switch (msg->type) {
	case UBUS_MSG_INVOKE:
		handle_invoke(cl, msg, fd);
		return;
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		handle_response(cl, msg, fd);
		return;
	default:
		break;
	}

	close_fd(fd);
	switch (msg->type) {
	case UBUS_MSG_PING:
		handle_ping(cl, msg);
		break;
	case UBUS_MSG_LOOKUP:
		handle_lookup(cl, msg);
		break;
	case UBUS_MSG_ADD_OBJECT:
		handle_add_object(cl, msg);
		break;
	case UBUS_MSG_REMOVE_OBJECT:
		handle_remove_object(cl, msg);
		break;
	case UBUS_MSG_SUBSCRIBE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
		reply_status(cl, msg, UBUS_STATUS_NOT_SUPPORTED);
		break;
	default:
		// HELLO from a client, MONITOR, and type numbers this protocol does not have.
		reply_status(cl, msg, UBUS_STATUS_INVALID_COMMAND);
		break;
	}
}

} // namespace busd

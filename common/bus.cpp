// bus.cpp - the bus object "tarnlet.agent": its method "get_data", whose replies stay within the reply budget, and "status"
#include "bus.h"

#include <string.h>
#include <syslog.h>

#include <libubus.h>

#include "tarnlet-agent.h"

#include "module.h"
#include "reply.h"
#include "status.h"

namespace tl {
namespace {

enum {
	GET_DATA_MODULE,
	GET_DATA_MAX,
};

const struct blobmsg_policy get_data_policy[GET_DATA_MAX] = {
	{ .name = "module", .type = BLOBMSG_TYPE_STRING },  // GET_DATA_MODULE
};

// Reused by every reply of the whole document and never freed: each reply is built and sent
// within one call. It holds at most REPLY_BUDGET bytes.
struct blob_buf reply;

constexpr const char OMITTED_MEMBER[] = "_omitted";

// Whether the module's part goes into a whole-document reply that has room bytes left (taken
// from room if so). The same answer on every pass over the registry within one call.
const reply_part *part_within(const tl_module_record *record, size_t *room)
{
	const reply_part *part = reply_part_find(record->name);
	if (!part || !part->root || blob_len(part->root) > *room)
		return nullptr;
	*room -= blob_len(part->root);
	return part;
}

// Every module whose part fits, in registry order; then, when any did not, the member
// "_omitted" with the names of those left out. Room for that list, as if every module were
// left out, is kept aside from the start.
int send_document(struct ubus_context *bus, struct ubus_request_data *request)
{
	size_t names = reply_element_size(sizeof(OMITTED_MEMBER) - 1, 0);
	tl_module_record *record;
	avl_for_each_element(module_registry(), record, avl)
		names += reply_element_size(0, strlen(record->name) + 1);
	if (names > REPLY_BUDGET)
		return UBUS_STATUS_NOT_SUPPORTED;

	if (blob_buf_init(&reply, 0) != 0)
		return UBUS_STATUS_NO_MEMORY;
	size_t room = REPLY_BUDGET - names;
	bool left_out = false;
	avl_for_each_element(module_registry(), record, avl) {
		const reply_part *part = part_within(record, &room);
		if (!part)
			left_out = true;
		else if (!blob_put_raw(&reply, blob_data(part->root), static_cast<unsigned>(blob_len(part->root))))
			return UBUS_STATUS_NO_MEMORY;
	}
	if (left_out) {
		void *list = blobmsg_open_array(&reply, OMITTED_MEMBER);
		if (!list)
			return UBUS_STATUS_NO_MEMORY;
		room = REPLY_BUDGET - names;
		avl_for_each_element(module_registry(), record, avl) {
			if (!part_within(record, &room) && blobmsg_add_string(&reply, nullptr, record->name) != 0)
				return UBUS_STATUS_NO_MEMORY;
		}
		blobmsg_close_array(&reply, list);
	}

	ubus_send_reply(bus, request, reply.head);
	return UBUS_STATUS_OK;
}

// One module: its part is sent as it was built. A part that could not be built within the
// budget gives its status and no data.
int send_module(struct ubus_context *bus, struct ubus_request_data *request, const tl_module_record *record)
{
	const reply_part *part = reply_part_find(record->name);
	if (!part)
		return UBUS_STATUS_NO_MEMORY;
	if (!part->root)
		return part->status;
	ubus_send_reply(bus, request, part->root);
	return UBUS_STATUS_OK;
}

int handle_get_data(struct ubus_context *bus, struct ubus_object *, struct ubus_request_data *request,
		    const char *, struct blob_attr *message)
{
	struct blob_attr *args[GET_DATA_MAX];
	blobmsg_parse(get_data_policy, GET_DATA_MAX, args, blob_data(message), blob_len(message));

	if (args[GET_DATA_MODULE]) {
		const tl_module_record *record = module_find(blobmsg_get_string(args[GET_DATA_MODULE]));
		if (!record)
			return UBUS_STATUS_NOT_FOUND;
		return send_module(bus, request, record);
	}
	return send_document(bus, request);
}

// Each module's acquisition figures: one table per module named by it (or the one asked for).
int handle_status(struct ubus_context *bus, struct ubus_object *, struct ubus_request_data *request,
		  const char *, struct blob_attr *message)
{
	struct blob_attr *args[GET_DATA_MAX];
	blobmsg_parse(get_data_policy, GET_DATA_MAX, args, blob_data(message), blob_len(message));

	const tl_module_record *one = nullptr;
	if (args[GET_DATA_MODULE]) {
		one = module_find(blobmsg_get_string(args[GET_DATA_MODULE]));
		if (!one)
			return UBUS_STATUS_NOT_FOUND;
	}
	if (blob_buf_init(&reply, 0) != 0)
		return UBUS_STATUS_NO_MEMORY;
	if (one) {
		if (module_status_put(&reply, one) != 0)
			return UBUS_STATUS_NO_MEMORY;
	} else {
		tl_module_record *record;
		avl_for_each_element(module_registry(), record, avl) {
			if (module_status_put(&reply, record) != 0)
				return UBUS_STATUS_NO_MEMORY;
		}
	}
	if (blob_len(reply.head) > REPLY_BUDGET)
		return UBUS_STATUS_NOT_SUPPORTED;
	ubus_send_reply(bus, request, reply.head);
	return UBUS_STATUS_OK;
}

const struct ubus_method agent_methods[] = {
	UBUS_METHOD("get_data", handle_get_data, get_data_policy),
	UBUS_METHOD("status", handle_status, get_data_policy),
};

struct ubus_object_type agent_type = UBUS_OBJECT_TYPE("tarnlet-agent", agent_methods);

// Filled in at registration; the bus assigns its id.
struct ubus_object agent_object;

// Why the bus refused the object (TL_BUS_NAME_TAKEN, TL_BUS_NOT_PERMITTED), or 0.
int refusal;

// The bus answers a name that is taken and one that this user may not publish alike. A lookup
// tells them apart: a taken name is found, even where the ACL shows this user none of its
// methods; a name that no client holds is not.
void explain_refusal(struct ubus_context *bus)
{
	uint32_t id = 0;
	int found = ubus_lookup_id(bus, agent_object.name, &id);
	if (found == UBUS_STATUS_OK) {
		refusal = TL_BUS_NAME_TAKEN;
		syslog(LOG_ERR, "Unable to publish '%s' on ubus because of name conflict!", agent_object.name);
	} else if (found == UBUS_STATUS_NOT_FOUND) {
		refusal = TL_BUS_NOT_PERMITTED;
		syslog(LOG_ERR, "Not permitted to publish '%s' on ubus (no ACL grants it)!", agent_object.name);
	}
}

}  // namespace

int bus_register(struct ubus_context *bus)
{
	agent_object.name = "tarnlet.agent";
	agent_object.type = &agent_type;
	agent_object.methods = agent_methods;
	agent_object.n_methods = ARRAY_SIZE(agent_methods);
	int status = ubus_add_object(bus, &agent_object);
	if (status == UBUS_STATUS_INVALID_ARGUMENT)
		explain_refusal(bus);
	return status;
}

}  // namespace tl

int tl_bus_refusal(void)
{
	return tl::refusal;
}

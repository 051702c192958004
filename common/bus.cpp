// bus.cpp - the bus object "tarnlet.agent" and its method "get_data"
#include "bus.h"

#include <libubus.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "module.h"

namespace tl {
namespace {

enum {
	GET_DATA_MODULE,
	GET_DATA_MAX,
};

const struct blobmsg_policy get_data_policy[GET_DATA_MAX] = {
	{ .name = "module", .type = BLOBMSG_TYPE_STRING },  // GET_DATA_MODULE
};

// Reused by every reply and never freed: each reply is built and sent within one call.
struct blob_buf reply;

// One table named by the module, holding the members of its data object.
void add_module(const tl_module_record *record)
{
	void *table = blobmsg_open_nested(&reply, record->name, false);
	// A reply that has reached the largest size a buffer holds has no room left for the
	// table, and there is nothing to close then.
	if (!table)
		return;
	blobmsg_add_object(&reply, record->data);
	blob_nest_end(&reply, table);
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
		blob_buf_init(&reply, 0);
		add_module(record);
	} else {
		blob_buf_init(&reply, 0);
		tl_module_record *record;
		avl_for_each_element(module_registry(), record, avl)
			add_module(record);
	}

	ubus_send_reply(bus, request, reply.head);
	return UBUS_STATUS_OK;
}

const struct ubus_method agent_methods[] = {
	UBUS_METHOD("get_data", handle_get_data, get_data_policy),
};

struct ubus_object_type agent_type = UBUS_OBJECT_TYPE("tarnlet-agent", agent_methods);

// Filled in at registration; the bus assigns its id.
struct ubus_object agent_object;

}  // namespace

int bus_register(struct ubus_context *bus)
{
	agent_object.name = "tarnlet.agent";
	agent_object.type = &agent_type;
	agent_object.methods = agent_methods;
	agent_object.n_methods = ARRAY_SIZE(agent_methods);
	return ubus_add_object(bus, &agent_object);
}

}  // namespace tl

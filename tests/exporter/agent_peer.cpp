// agent_peer.cpp - test program in the agent's place on the bus: tarnlet.agent get_data with data that changes on every call, answered late or without data
// Usage: agent-peer SOCKET VALUES NAME_LENGTH MODE
//   The reply to call n holds one module, core.test.crafted, with "call": n and VALUES numbers
//   in "values" under one member of NAME_LENGTH letters (a long name makes each number's line
//   long), each n + its index: every call's text differs from the one before in every line.
//   MODE changing: every call is answered at once.
//        late:     the first call is held; the next call that comes gets the first one's answer
//                  sent first, then its own (as an agent that was slow once).
//        nodata:   every call is answered status 0 without data.
// Prints "ready" once published and "call N" after each answer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg.h>
}

#include "tlbuspeer.h"

namespace {

blob_buf reply;
int values;
enum class peer_mode { changing, late, nodata } mode;
unsigned calls;
bool holding;
ubus_request_data held;
char long_name[256];

void answer(ubus_context *ctx, ubus_request_data *req, unsigned n)
{
	blob_buf_init(&reply, 0);
	void *module = blobmsg_open_table(&reply, "core.test.crafted");
	blobmsg_add_u32(&reply, "call", n);
	void *outer = blobmsg_open_table(&reply, "values");
	void *inner = blobmsg_open_table(&reply, long_name);
	char name[16];
	for (int i = 0; i < values; i++) {
		snprintf(name, sizeof name, "v%d", i);
		blobmsg_add_u32(&reply, name, n + static_cast<unsigned>(i));
	}
	blobmsg_close_table(&reply, inner);
	blobmsg_close_table(&reply, outer);
	void *meta = blobmsg_open_table(&reply, "_meta");
	blobmsg_add_u32(&reply, "version", 1);
	blobmsg_close_table(&reply, meta);
	blobmsg_close_table(&reply, module);
	ubus_send_reply(ctx, req, reply.head);
}

int get_data(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	unsigned n = ++calls;
	if (mode == peer_mode::nodata) {
		printf("call %u\n", n);
		fflush(stdout);
		return 0;
	}
	if (mode == peer_mode::late && n == 1) {
		ubus_defer_request(ctx, req, &held);
		holding = true;
		printf("holding %u\n", n);
		fflush(stdout);
		return 0;
	}
	if (holding) {
		answer(ctx, &held, 1);
		ubus_complete_deferred_request(ctx, &held, 0);
		holding = false;
		printf("call 1\n");
	}
	answer(ctx, req, n);
	printf("call %u\n", n);
	fflush(stdout);
	return 0;
}

const ubus_method methods[] = {
	UBUS_METHOD_NOARG("get_data", get_data),
};

ubus_object_type type = UBUS_OBJECT_TYPE("tarnlet-agent", methods);

ubus_object object = tltest::bus_object("tarnlet.agent", &type);

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5)
		return 2;
	values = atoi(argv[2]);
	size_t name_length = strtoul(argv[3], nullptr, 10);
	if (!strcmp(argv[4], "changing"))
		mode = peer_mode::changing;
	else if (!strcmp(argv[4], "late"))
		mode = peer_mode::late;
	else if (!strcmp(argv[4], "nodata"))
		mode = peer_mode::nodata;
	else
		return 2;
	if (name_length < 1 || name_length >= sizeof long_name)
		return 2;
	memset(long_name, 'x', name_length);
	ubus_object *objects[] = {&object};
	int status = tltest::serve_objects(argv[1], objects, 1);
	blob_buf_free(&reply);
	return status;
}

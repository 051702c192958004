// board_publisher.cpp - test program that publishes "system" with the methods "board" and "info" as a router's procd does
// Usage: board-publisher SOCKET answer|silent|deep
//   answer: replies with a board reply of procd's shape (with members the collector leaves out)
//   silent: never replies; first asks the agent for get_data of core.system and prints the reply
//   deep: replies with the model and board name, and 120,000 tables nested in one another (960 KB)
#include <stdio.h>
#include <string.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

constexpr int DEEP_TABLES = 120000;

blob_buf reply;
bool silent, deep;
ubus_request_data held;

void agent_data_cb(ubus_request *, int, blob_attr *msg)
{
	char *text = blobmsg_format_json(msg, true);
	printf("agent: %s\n", text ? text : "null");
	fflush(stdout);
	free(text);
}

int board(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	printf("asked\n");
	fflush(stdout);
	if (silent) {
		ubus_defer_request(ctx, req, &held);
		uint32_t id = 0;
		blob_buf args = {};
		blob_buf_init(&args, 0);
		blobmsg_add_string(&args, "module", "core.system");
		int status = ubus_lookup_id(ctx, "tarnlet.agent", &id);
		if (status == 0)
			status = ubus_invoke(ctx, id, "get_data", args.head, agent_data_cb, nullptr, 10000);
		blob_buf_free(&args);
		printf("agent status %d\n", status);
		fflush(stdout);
		return 0;
	}
	blob_buf_init(&reply, 0);
	if (deep) {
		blobmsg_add_string(&reply, "model", "Deep Board");
		blobmsg_add_string(&reply, "board_name", "deep,board");
		static void *tables[DEEP_TABLES];	/* no C++ library: musl's toolchain has none */
		for (int i = 0; i < DEEP_TABLES; i++)
			tables[i] = blobmsg_open_table(&reply, i == 0 ? "nest" : nullptr);
		for (int i = DEEP_TABLES; i > 0; i--)
			blobmsg_close_table(&reply, tables[static_cast<size_t>(i - 1)]);
		int status = ubus_send_reply(ctx, req, reply.head);
		printf("sent %zu bytes, status %d\n", static_cast<size_t>(blob_len(reply.head)), status);
		fflush(stdout);
		return 0;
	}
	blobmsg_add_string(&reply, "kernel", "5.15.150");
	blobmsg_add_string(&reply, "hostname", "OpenWrt");
	blobmsg_add_string(&reply, "system", "MediaTek MT7621 ver:1 eco:3");
	blobmsg_add_string(&reply, "model", "Test Board Mk II");
	blobmsg_add_string(&reply, "board_name", "test,board-mk2");
	blobmsg_add_string(&reply, "rootfs_type", "squashfs");
	void *release = blobmsg_open_table(&reply, "release");
	blobmsg_add_string(&reply, "distribution", "OpenWrt");
	blobmsg_add_string(&reply, "version", "23.05.3");
	blobmsg_add_string(&reply, "revision", "r23809-234f1a2efa");
	blobmsg_add_string(&reply, "target", "ramips/mt7621");
	blobmsg_add_string(&reply, "description", "OpenWrt 23.05.3 r23809-234f1a2efa");
	blobmsg_close_table(&reply, release);
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

// A second method, as procd's object has more than one: an ACL may grant it without "board".
int info(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	blob_buf_init(&reply, 0);
	blobmsg_add_u32(&reply, "uptime", 3600);
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

const ubus_method methods[] = {
	UBUS_METHOD_NOARG("board", board),
	UBUS_METHOD_NOARG("info", info),
};

ubus_object_type type = UBUS_OBJECT_TYPE("system", methods);

ubus_object object = {
	.avl = {},
	.name = "system",
	.id = 0,
	.path = nullptr,
	.type = &type,
	.subscribe_cb = nullptr,
	.has_subscribers = false,
	.methods = methods,
	.n_methods = ARRAY_SIZE(methods),
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	silent = strcmp(argv[2], "silent") == 0;
	deep = strcmp(argv[2], "deep") == 0;
	ubus_context *ctx = ubus_connect(argv[1]);
	if (!ctx)
		return 1;
	ubus_add_uloop(ctx);
	if (ubus_add_object(ctx, &object) != 0)
		return 1;
	printf("ready\n");
	fflush(stdout);
	uloop_run();
	ubus_free(ctx);
	blob_buf_free(&reply);
	return 0;
}

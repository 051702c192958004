// bus_test_publisher.cpp - test program that publishes "test.echo" on the bus and serves its methods
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubus.h>

namespace {

// Serves one bus object whose methods answer in deliberately different ways, from ordinary data
// through errors and silence to an oversized reply, so that a bus client can be tried against
// them. Calls enter through counted(), which raises the counter and passes the call on by method
// name to a handler. Handlers that send data build it in this one shared buffer and restart it
// with blob_buf_init() first, so nothing can be kept in it between calls. main() registers the
// object, prints a ready line and runs the loop. Progress lines are flushed at once so that a
// reader on a pipe sees them without delay.
blob_buf reply;
// Includes the call that asks for it: counted() adds one before it dispatches, so echo followed by
// count reads 2.
int calls;
bool exit_on_loss;
// uloop links this object into its own list while the timer is pending, so it must outlive the
// loop and stay in place.
uloop_timeout tick_timer;

enum { ECHO_MSG, ECHO_N, ECHO_FLAG, ECHO_LIST, ECHO_OPTS, __ECHO_MAX };

// The rows follow the enum, since blobmsg_parse() stores the match for row i in tb[i]. An argument
// with a known name but another type leaves its slot null and is not counted.
const blobmsg_policy echo_policy[__ECHO_MAX] = {
	{ "msg", BLOBMSG_TYPE_STRING },
	{ "n", BLOBMSG_TYPE_INT32 },
	{ "flag", BLOBMSG_TYPE_BOOL },
	{ "list", BLOBMSG_TYPE_ARRAY },
	{ "opts", BLOBMSG_TYPE_TABLE },
};

// Replies with the arguments it recognised, and how many.
int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
	blob_attr *tb[__ECHO_MAX];
	int r = blobmsg_parse(echo_policy, __ECHO_MAX, tb, blob_data(msg), blob_len(msg));
	blob_buf_init(&reply, 0);
	if (r < 0) {
		blobmsg_add_u8(&reply, "empty", 1);
	} else {
		int n = 0;
		// Arguments come back in policy order, not in the order sent: n followed by msg returns
		// msg, n and recognised 2. Arguments that match no row still parse and give recognised 0.
		for (int i = 0; i < __ECHO_MAX; i++) {
			if (tb[i]) {
				blobmsg_add_blob(&reply, tb[i]);
				n++;
			}
		}
		blobmsg_add_u32(&reply, "recognised", n);
	}
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

// One of every kind of value the reply printer has to get right.
int shapes(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	blob_buf_init(&reply, 0);
	blobmsg_add_string(&reply, "s", "tab\there \"q\" back\\slash /");
	// The literal is split after \x01 because a hex escape swallows every hex digit behind it, and
	// the c would become part of the number.
	blobmsg_add_string(&reply, "ctl", "a\nb\x01" "c\xc3\xa9\x7f");
	blobmsg_add_u8(&reply, "yes", 1);
	blobmsg_add_u8(&reply, "no", 0);
	blobmsg_add_u8(&reply, "u8_200", 200);
	blobmsg_add_u16(&reply, "u16", 40000);
	// blobmsg integers carry no sign, so this one reads as 4294967295 or as -1, and the -5 below
	// travels as 0xfffffffb.
	blobmsg_add_u32(&reply, "u32_max", 0xffffffffu);
	blobmsg_add_u32(&reply, "i32", static_cast<uint32_t>(-5));
	// Cut to 32 bits this value would become 0, which exposes a printer that narrows it.
	blobmsg_add_u64(&reply, "u64", 1ull << 40);
	blobmsg_add_u64(&reply, "i64", static_cast<uint64_t>(-1234567890123ll));
	blobmsg_add_double(&reply, "d", 1.5);
	blobmsg_add_double(&reply, "tenth", 0.1);
	void *t = blobmsg_open_table(&reply, "tbl");
	blobmsg_add_string(&reply, "k", "v");
	// Nested containers are closed innermost first, because each cookie restores the position of
	// the container around it.
	void *inner = blobmsg_open_table(&reply, "inner");
	blobmsg_add_u32(&reply, "deep", 7);
	blobmsg_close_table(&reply, inner);
	blobmsg_close_table(&reply, t);
	void *a = blobmsg_open_array(&reply, "arr");
	blobmsg_add_u32(&reply, nullptr, 1);
	blobmsg_add_string(&reply, nullptr, "two");
	void *at = blobmsg_open_table(&reply, nullptr);
	blobmsg_add_u8(&reply, "b", 1);
	blobmsg_close_table(&reply, at);
	void *aa = blobmsg_open_array(&reply, nullptr);
	blobmsg_close_array(&reply, aa);
	blobmsg_close_array(&reply, a);
	void *e = blobmsg_open_table(&reply, "empty");
	blobmsg_close_table(&reply, e);
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

// Sends two data messages for one request before the single status, so a client must accept data
// more than once per call.
int multi(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	for (int part = 1; part <= 2; part++) {
		blob_buf_init(&reply, 0);
		blobmsg_add_u32(&reply, "part", part);
		ubus_send_reply(ctx, req, reply.head);
	}
	return 0;
}

// Data first, then an error status.
int fail(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	blob_buf_init(&reply, 0);
	blobmsg_add_u8(&reply, "partial", 1);
	ubus_send_reply(ctx, req, reply.head);
	return UBUS_STATUS_NOT_FOUND;
}

// The owner goes away in the middle of the call.
int die(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
	printf("dying\n");
	fflush(stdout);
	// _exit() skips the flushing of stdio, hence the fflush() before it, and no status is sent for
	// the call.
	_exit(3);
}

// Never answered.
int hang(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	ubus_request_data later;
	// Deferring holds back the status that returning 0 would otherwise send. The copy in later is
	// lost on return, so nothing can complete the request.
	ubus_defer_request(ctx, req, &later);
	return 0;
}

int count(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	blob_buf_init(&reply, 0);
	blobmsg_add_u32(&reply, "calls", calls);
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

// Sends a data message without members, whereas nodata() sends the status alone.
int empty(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	blob_buf_init(&reply, 0);
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

int nodata(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
	return 0;
}

// Replies with every argument as it arrived.
int args(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
	blob_buf_init(&reply, 0);
	blob_attr *cur;
	size_t rem;
	// No policy is applied, so unknown names, repeated names and the original order survive,
	// unlike in echo().
	blobmsg_for_each_attr(cur, msg, rem)
		blobmsg_add_blob(&reply, cur);
	ubus_send_reply(ctx, req, reply.head);
	return 0;
}

// A reply over the bus's message limit: the send is not refused here, the daemon drops us.
int huge(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	// Static storage keeps a MiB off the stack and starts zeroed, so the byte that memset() leaves
	// alone ends the string.
	static char text[1048576];
	memset(text, 'h', sizeof(text) - 1);
	blob_buf_init(&reply, 0);
	blobmsg_add_string(&reply, "huge", text);
	printf("sent %d\n", ubus_send_reply(ctx, req, reply.head));
	fflush(stdout);
	return 0;
}

int badarg(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
	return UBUS_STATUS_INVALID_ARGUMENT;
}

int counted(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, blob_attr *msg);

// Each name here needs a row in handlers too, or the method is announced but answers
// METHOD_NOT_FOUND.
const ubus_method methods[] = {
	UBUS_METHOD("echo", counted, echo_policy),
	UBUS_METHOD_NOARG("shapes", counted),
	UBUS_METHOD_NOARG("multi", counted),
	UBUS_METHOD_NOARG("fail", counted),
	UBUS_METHOD_NOARG("die", counted),
	UBUS_METHOD_NOARG("hang", counted),
	UBUS_METHOD_NOARG("count", counted),
	UBUS_METHOD_NOARG("empty", counted),
	UBUS_METHOD_NOARG("nodata", counted),
	UBUS_METHOD_NOARG("badarg", counted),
	UBUS_METHOD_NOARG("args", counted),
	UBUS_METHOD_NOARG("huge", counted),
};

ubus_object_type type = UBUS_OBJECT_TYPE("test-echo", methods);

ubus_object object = {
	.avl = {},
	.name = "test.echo",
	.id = 0,
	.path = nullptr,
	.type = &type,
	.subscribe_cb = nullptr,
	.has_subscribers = false,
	.methods = methods,
	.n_methods = ARRAY_SIZE(methods),
};

struct handler_entry {
	const char *name;
	ubus_handler_t fn;
};

constexpr handler_entry handlers[] = {
	{ "echo", echo }, { "shapes", shapes }, { "multi", multi }, { "fail", fail },
	{ "die", die }, { "hang", hang }, { "count", count }, { "empty", empty },
	{ "nodata", nodata }, { "badarg", badarg }, { "args", args }, { "huge", huge },
};

int counted(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, blob_attr *msg)
{
	calls++;
	for (const handler_entry &h : handlers)
		if (!strcmp(h.name, method))
			return h.fn(ctx, obj, req, method, msg);
	return UBUS_STATUS_METHOD_NOT_FOUND;
}

void lost(ubus_context *)
{
	printf("lost\n");
	fflush(stdout);
	uloop_end();
}

void tick(uloop_timeout *t)
{
	printf("tick\n");
	fflush(stdout);
	// uloop timeouts fire once, so the timer is armed again for the next 100 ms.
	uloop_timeout_set(t, 100);
}

} // namespace

int main(int argc, char **argv)
{
	const char *path = nullptr;
	bool ticks = false;
	int ch;
	while ((ch = getopt(argc, argv, "s:o:lt")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'o':
			object.name = optarg;
			break;
		case 'l':
			exit_on_loss = true;
			break;
		case 't':
			ticks = true;
			break;
		default:
			fprintf(stderr, "usage: %s [-s socket] [-o object] [-l] [-t]\n", argv[0]);
			return 2;
		}
	}

	ubus_context *ctx = ubus_connect(path);
	if (!ctx) {
		fprintf(stderr, "cannot connect\n");
		return 1;
	}
	if (exit_on_loss)
		ctx->connection_lost = lost;
	ubus_add_uloop(ctx);
	int ret = ubus_add_object(ctx, &object);
	if (ret) {
		fprintf(stderr, "add object: %s\n", ubus_strerror(ret));
		ubus_free(ctx);
		return 1;
	}
	// Printed only once the object is registered, so whoever waits for this line can call it
	// straight away.
	printf("ready %08x\n", object.id);
	fflush(stdout);
	if (ticks) {
		tick_timer.cb = tick;
		uloop_timeout_set(&tick_timer, 100);
	}
	uloop_run();
	printf("loop ended\n");
	fflush(stdout);
	ubus_free(ctx);
	blob_buf_free(&reply);
	uloop_done();
	return 0;
}

// libubus_test.cpp - behaviour of the host libubus on a real host-busd with a publisher process
#include "bus_test_util.h"

#include <sys/prctl.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libubus.h>

// The real headers leave these to the library's build: code using them would not build on a router.
#if defined(UBUS_MAX_MSGLEN) || defined(UBUS_UNIX_SOCKET)
#error "the libubus headers must not define UBUS_MAX_MSGLEN or UBUS_UNIX_SOCKET"
#endif

using namespace bustest;

namespace {

// The publisher as a child process; it prints "ready <id>" once its object is on the bus.
struct publisher {
	// -1 means there is no child left to kill or reap. A test that reaps the child itself must put
	// -1 back, or the destructor would signal a pid the system may have given to another process.
	pid_t pid = -1;
	FILE *out = nullptr;
	// Stays 0 when the program could not be started or ended without its ready line, so a test can
	// check it before relying on the object.
	uint32_t id = 0;

	explicit publisher(const std::string &socket, bool exit_on_loss = false)
	{
		int p[2];
		if (pipe(p) < 0)
			return;
		// -l: the publisher's loop ends when its bus connection is lost.
		tltest::program_argv cmd{ TL_BUS_TEST_PUBLISHER, exit_on_loss ? "-ls" : "-s", socket };
		// The argument vector is built before the fork, so the child goes from fork to exec
		// without having to allocate anything.
		pid = fork();
		if (pid == 0) {
			dup2(p[1], 1);
			// Descriptor 1 now holds the write end; the two originals would otherwise leak into
			// the publisher.
			close(p[0]);
			close(p[1]);
			// The setting survives the exec: if the test crashes and no destructor runs, the
			// kernel still kills the publisher.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			execvp(cmd.file(), cmd.argv());
			// _exit rather than exit: the child must not run the test program's exit handlers or
			// flush its copied stdio buffers.
			_exit(127);
		}
		// While the parent holds a write end, the pipe never reports end of file, and the fgets
		// below would hang if the child died before its ready line.
		close(p[1]);
		out = fdopen(p[0], "r");
		char line[128];
		// Blocks until the child has written a line or is gone, so once the constructor returns
		// with an id the object can be called. The id is read as hexadecimal: "ready 400" gives
		// 1024.
		if (fgets(line, sizeof(line), out))
			sscanf(line, "ready %x", &id);
	}
	// Waits (up to limit_ms) for the publisher to end; then what it printed after "ready".
	std::string rest_after_exit(int limit_ms)
	{
		std::string text;
		// Polls every 10 ms, so a limit of 30000 means up to 3000 looks. If the child outlives the
		// limit the text stays empty, and pid is left for the destructor to deal with.
		for (int waited = 0; pid > 0 && waited < limit_ms; waited += 10) {
			if (waitpid(pid, nullptr, WNOHANG) == pid) {
				pid = -1;
				char line[128];
				// The child has ended, so this reads what is left in the pipe up to end of file
				// and does not wait for more.
				while (fgets(line, sizeof(line), out))
					text += line;
				break;
			}
			usleep(10000);
		}
		return text;
	}
	~publisher()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (out)
			fclose(out);
	}
};

// Each test gets its own daemon and its own connection, so ids, objects and call counts do not
// carry over from one test to the next.
class Libubus : public ::testing::Test {
protected:
	daemon_proc busd;
	ubus_context *ctx = nullptr;

	void SetUp() override
	{
		ASSERT_TRUE(busd.start());
		ctx = ubus_connect(busd.path.c_str());
		ASSERT_NE(ctx, nullptr);
	}
	void TearDown() override
	{
		// The connection goes before the loop it may be registered with, and both go before the
		// daemon, which is a member and outlives TearDown.
		ubus_free(ctx);
		uloop_done();
	}
};

// What the data callback saw, in parallel vectors: index i in each of them belongs to the i-th
// data message. The strings in json are not JSON but "name=value;" runs.
struct collected {
	std::vector<std::string> json;
	std::vector<unsigned> ids;
	std::vector<size_t> lens;
	std::vector<bool> extended;
	// Whether the request already had its status when the data came; false shows that data is
	// delivered as it arrives.
	std::vector<bool> status_known;
};

// Data callback for the invoke tests; req->priv must point to a collected. A message without
// attributes still adds an empty string, which tells an empty reply from no reply at all. Values
// of other types leave nothing after the "=".
void collect(ubus_request *req, int type, blob_attr *msg)
{
	collected *c = static_cast<collected *>(req->priv);
	EXPECT_EQ(type, UBUS_MSG_DATA);
	c->ids.push_back(blob_id(msg));
	c->lens.push_back(blob_len(msg));
	c->extended.push_back(blob_is_extended(msg));
	c->status_known.push_back(req->status_msg);
	blob_attr *cur;
	size_t rem;
	std::string s;
	blobmsg_for_each_attr(cur, msg, rem) {
		s += blobmsg_name(cur);
		s += "=";
		if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
			s += std::to_string(blobmsg_get_u32(cur));
		else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT8)
			s += blobmsg_get_u8(cur) ? "true" : "false";
		else if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
			s += blobmsg_get_string(cur);
		s += ";";
	}
	c->json.push_back(s);
}

// A failed lookup is recorded without ending the test: the caller then goes on with id 0.
uint32_t lookup(ubus_context *ctx, const char *path)
{
	uint32_t id = 0;
	EXPECT_EQ(ubus_lookup_id(ctx, path, &id), 0);
	return id;
}

TEST_F(Libubus, StatusTexts)
{
	// The position is the status code, 0 to 13, so the order matters. 14 and -3 below are just
	// outside the table on either side.
	const char *texts[] = { "Success", "Invalid command", "Invalid argument", "Method not found",
				"Not found", "No response", "Permission denied", "Request timed out",
				"Operation not supported", "Unknown error", "Connection failed", "Out of memory",
				"Parsing message data failed", "System error" };
	for (int i = 0; i < int(sizeof(texts) / sizeof(texts[0])); i++)
		EXPECT_STREQ(ubus_strerror(i), texts[i]);
	EXPECT_STREQ(ubus_strerror(14), "Unknown error: 14");
	EXPECT_STREQ(ubus_strerror(-3), "Unknown error: -3");
}

TEST_F(Libubus, ConnectionKeepsTheDaemonsIdAndTheDefaultLossHandler)
{
	// local_id is kept in network byte order, unlike the object ids, and must be converted before
	// it is compared.
	EXPECT_GT(ntohl(ctx->local_id), 1023u);
	EXPECT_NE(ctx->connection_lost, nullptr);
	EXPECT_GE(ctx->sock.fd, 0);
	EXPECT_TRUE(fcntl(ctx->sock.fd, F_GETFL) & O_NONBLOCK);
	// Connecting does not touch the event loop; the socket is watched only after ubus_add_uloop.
	EXPECT_FALSE(ctx->sock.registered);
	ubus_add_uloop(ctx);
	EXPECT_TRUE(ctx->sock.registered);
	EXPECT_EQ(ctx->sock.flags, ULOOP_BLOCKING | ULOOP_READ);
}

TEST_F(Libubus, ConnectFailsWithoutADaemon)
{
	EXPECT_EQ(ubus_connect((busd.dir + "/none.sock").c_str()), nullptr);
}

TEST_F(Libubus, LookupIdOfAnUnknownPathIsNotFoundAndLeavesTheId)
{
	// A recognisable value, to show that a failed lookup does not write to the output.
	uint32_t id = 0xfeedface;
	EXPECT_EQ(ubus_lookup_id(ctx, "no.such.object", &id), UBUS_STATUS_NOT_FOUND);
	EXPECT_EQ(id, 0xfeedfaceu);
}

TEST_F(Libubus, DataCallbacksOnePerMessageAndDataSurvivesAnErrorStatus)
{
	publisher pub(busd.path);
	ASSERT_NE(pub.id, 0u);
	uint32_t id = lookup(ctx, "test.echo");
	EXPECT_EQ(id, pub.id);

	struct invoke_case {
		const char *method;
		int status;
		std::vector<std::string> data;
		// Payload lengths without the outer 4-byte header. For part: a 4-byte attribute header, a
		// name block of 2 + 4 + 1 bytes padded to 8, and a 4-byte integer make 16. For partial: 4,
		// then 2 + 7 + 1 padded to 12, then 1 byte, 17 in all, padded to 20.
		std::vector<size_t> lens;
	} cases[] = {
		{ "multi", 0, { "part=1;", "part=2;" }, { 16, 16 } },
		{ "fail", UBUS_STATUS_NOT_FOUND, { "partial=true;" }, { 20 } },
		{ "empty", 0, { "" }, { 0 } },
		{ "nodata", 0, {}, {} },
		{ "missing", UBUS_STATUS_METHOD_NOT_FOUND, {}, {} },
	};
	for (const invoke_case &ic : cases) {
		SCOPED_TRACE(ic.method);
		collected c;
		EXPECT_EQ(ubus_invoke(ctx, id, ic.method, nullptr, collect, &c, 5000), ic.status);
		EXPECT_EQ(c.json, ic.data);
		EXPECT_EQ(c.lens, ic.lens);
		// Runs once for each data message, so not at all for "nodata" and "missing".
		for (size_t i = 0; i < c.ids.size(); i++) {
			EXPECT_EQ(c.ids[i], unsigned(UBUS_ATTR_DATA));
			EXPECT_FALSE(c.extended[i]);
			EXPECT_FALSE(c.status_known[i]);
		}
	}
}

TEST_F(Libubus, ArgumentsReachTheHandlerThatParsesThemItself)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");
	struct arg_case {
		const char *json;
		std::string reply;
	} cases[] = {
		{ nullptr, "empty=true;" },
		{ "msg", "msg=hi;n=5;recognised=2;" },
		{ "wrong", "recognised=0;" },
	};
	for (const arg_case &ac : cases) {
		SCOPED_TRACE(ac.json ? ac.json : "none");
		blob_buf b = {};
		blob_buf_init(&b, 0);
		// The json field is just a tag that selects which arguments are built here; it is not
		// parsed.
		if (ac.json && !strcmp(ac.json, "msg")) {
			blobmsg_add_string(&b, "msg", "hi");
			blobmsg_add_u32(&b, "n", 5);
		} else if (ac.json) {
			// Wrong types are not recognised; the library does not check the policy.
			blobmsg_add_u32(&b, "msg", 1);
			blobmsg_add_string(&b, "n", "5");
		}
		collected c;
		EXPECT_EQ(ubus_invoke(ctx, id, "echo", ac.json ? b.head : nullptr, collect, &c, 5000), 0);
		ASSERT_EQ(c.json.size(), 1u);
		EXPECT_EQ(c.json[0], ac.reply);
		blob_buf_free(&b);
	}
}

TEST_F(Libubus, InvokeTimeouts)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");

	// Negative: gives up at once, although the call still runs on the other side.
	int64_t t0 = now_ms();
	EXPECT_EQ(ubus_invoke(ctx, id, "count", nullptr, nullptr, nullptr, -1), UBUS_STATUS_TIMEOUT);
	EXPECT_LT(now_ms() - t0, 100);
	// A count of 2 proves that the call given up above did reach the handler. Exactly one data
	// message shows that its late reply was not taken for the answer to this call.
	collected c;
	EXPECT_EQ(ubus_invoke(ctx, id, "count", nullptr, collect, &c, 5000), 0);
	ASSERT_EQ(c.json.size(), 1u);
	EXPECT_EQ(c.json[0], "calls=2;");

	// Positive: milliseconds.
	t0 = now_ms();
	EXPECT_EQ(ubus_invoke(ctx, id, "hang", nullptr, nullptr, nullptr, 300), UBUS_STATUS_TIMEOUT);
	int64_t waited = now_ms() - t0;
	// Leaves 10 ms for timer rounding; the loose upper bound keeps a busy machine from failing the
	// test.
	EXPECT_GE(waited, 290);
	EXPECT_LT(waited, 3000);

	// Zero: no limit (this one is answered).
	EXPECT_EQ(ubus_invoke(ctx, id, "nodata", nullptr, nullptr, nullptr, 0), 0);
}

TEST_F(Libubus, OwnerDyingMidCallLeavesTheCallerToItsTimeout)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");
	int64_t t0 = now_ms();
	EXPECT_EQ(ubus_invoke(ctx, id, "die", nullptr, nullptr, nullptr, 1000), UBUS_STATUS_TIMEOUT);
	// The owner's death does not cut the wait short: the caller sits out nearly the whole second.
	EXPECT_GE(now_ms() - t0, 990);
	int status = 0;
	// Reaped here to be sure the owner is gone, so pid has to be cleared for the destructor.
	ASSERT_EQ(waitpid(pub.pid, &status, 0), pub.pid);
	pub.pid = -1;
	// The daemon drops the object when it sees the owner's socket close.
	int rc = 0;
	// The process can be reaped before the daemon has handled the closed socket, so the lookup is
	// repeated for up to 500 x 10 ms, about 5 seconds.
	for (int tries = 0; tries < 500; tries++) {
		uint32_t gone = 0;
		rc = ubus_lookup_id(ctx, "test.echo", &gone);
		if (rc != 0)
			break;
		usleep(10000);
	}
	EXPECT_EQ(rc, UBUS_STATUS_NOT_FOUND);
	EXPECT_EQ(ubus_invoke(ctx, id, "count", nullptr, nullptr, nullptr, 5000), UBUS_STATUS_NOT_FOUND);
}

TEST_F(Libubus, MessagesOverTheLimitAreNotSent)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");
	blob_buf b = {};
	blob_buf_init(&b, 0);
	// The text alone is 1 MiB; its terminator, the name and the headers come on top.
	std::string big(1048576, 'x');
	blobmsg_add_string(&b, "big", big.c_str());
	EXPECT_EQ(ubus_invoke(ctx, id, "echo", b.head, nullptr, nullptr, 5000), UBUS_STATUS_INVALID_ARGUMENT);
	blob_buf_free(&b);
	// The connection is still usable.
	EXPECT_EQ(ubus_invoke(ctx, id, "nodata", nullptr, nullptr, nullptr, 5000), 0);
}

TEST_F(Libubus, ReplyOverTheLimitIsSentAndTheDaemonDropsItsSender)
{
	// With true the publisher's loop ends on connection loss, which lets the test wait for the
	// process to exit and read its "lost" line.
	publisher pub(busd.path, true);
	uint32_t id = lookup(ctx, "test.echo");
	collected got;
	// The caller gets no reply; whether it learns that the owner left or waits out its
	// time limit is the daemon's affair.
	EXPECT_NE(ubus_invoke(ctx, id, "huge", nullptr, collect, &got, 3000), UBUS_STATUS_OK);
	EXPECT_TRUE(got.json.empty());
	std::string printed = pub.rest_after_exit(30000);
	EXPECT_NE(printed.find("lost\n"), std::string::npos) << printed;
	uint32_t gone = 0;
	// No polling here, unlike after a killed owner: the daemon itself cut this connection, before
	// the publisher could notice and exit.
	EXPECT_EQ(ubus_lookup_id(ctx, "test.echo", &gone), UBUS_STATUS_NOT_FOUND);
}

// An object together with its type. obj points into the same struct once init_own has run, so it
// must not be copied or moved after that, and must stay alive while registered.
struct own_object {
	ubus_object obj = {};
	ubus_object_type type = {};
	int calls = 0;
};

// The object whose calls own_handler counts: the last one given to init_own, whichever object is
// actually called.
own_object *current_own;

// Ends the loop so that a test sitting in uloop_run gets control back as soon as the call has been
// handled.
int own_handler(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
	current_own->calls++;
	uloop_end();
	return 0;
}

const blobmsg_policy own_policy[] = { { "x", BLOBMSG_TYPE_STRING } };
const ubus_method own_methods[] = { UBUS_METHOD("get", own_handler, own_policy) };

void init_own(own_object *o, const char *path)
{
	o->type.name = "own";
	o->type.methods = own_methods;
	o->type.n_methods = 1;
	o->obj.name = path;
	o->obj.type = &o->type;
	o->obj.methods = own_methods;
	o->obj.n_methods = 1;
	current_own = o;
}

TEST_F(Libubus, AddAndRemoveObjects)
{
	own_object a, b;
	init_own(&a, "test.own");
	init_own(&b, "test.own");
	EXPECT_EQ(ubus_add_object(ctx, &a.obj), 0);
	EXPECT_GE(a.obj.id, 1024u);
	EXPECT_GE(a.type.id, 1024u);
	EXPECT_EQ(ctx->objects.count, 1u);
	EXPECT_EQ(lookup(ctx, "test.own"), a.obj.id);

	// Same path again: refused, the object keeps its unset id.
	EXPECT_EQ(ubus_add_object(ctx, &b.obj), UBUS_STATUS_INVALID_ARGUMENT);
	EXPECT_EQ(b.obj.id, 0u);

	// A second object of the same (now known) type.
	ubus_object second = a.obj;
	// The copy was taken from a registered object, so its tree links and id belong to that one and
	// must be cleared. Its type pointer is kept on purpose: both objects share a.type and
	// therefore one type id.
	second.avl = {};
	second.id = 0;
	second.name = "test.own2";
	uint32_t type_id = a.type.id;
	EXPECT_EQ(ubus_add_object(ctx, &second), 0);
	EXPECT_EQ(a.type.id, type_id);

	EXPECT_EQ(ubus_remove_object(ctx, &a.obj), 0);
	EXPECT_EQ(a.obj.id, 0u);
	EXPECT_EQ(a.type.id, type_id);	// still used by the second object
	EXPECT_EQ(ubus_remove_object(ctx, &second), 0);
	EXPECT_EQ(a.type.id, 0u);	// the daemon said the type is gone
	EXPECT_EQ(ctx->objects.count, 0u);

	uint32_t id = 0;
	EXPECT_EQ(ubus_lookup_id(ctx, "test.own", &id), UBUS_STATUS_NOT_FOUND);
	// Removing what is not registered, or not ours.
	EXPECT_EQ(ubus_remove_object(ctx, &a.obj), UBUS_STATUS_NOT_FOUND);
	publisher pub(busd.path);
	// Never added on this connection; the id alone names the object, and the refusal comes from
	// its belonging to another client.
	ubus_object theirs = {};
	theirs.id = pub.id;
	EXPECT_EQ(ubus_remove_object(ctx, &theirs), UBUS_STATUS_PERMISSION_DENIED);
}

struct listing {
	std::vector<std::string> paths;
	std::vector<std::string> methods;
};

// The signature is a table of methods, each a table from argument name to type number. A method
// get with a string argument x becomes "get x:3".
void list_cb(ubus_context *, ubus_object_data *obj, void *priv)
{
	listing *l = static_cast<listing *>(priv);
	l->paths.push_back(obj->path);
	EXPECT_GE(obj->type_id, 1024u);
	blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, obj->signature, rem) {
		std::string m = blobmsg_name(cur);
		blob_attr *arg;
		size_t arem;
		blobmsg_for_each_attr(arg, cur, arem)
			m += fmt(" %s:%u", blobmsg_name(arg), blobmsg_get_u32(arg));
		l->methods.push_back(m);
	}
}

TEST_F(Libubus, LookupListsObjectsWithTheirSignatures)
{
	own_object a;
	init_own(&a, "test.b");
	ASSERT_EQ(ubus_add_object(ctx, &a.obj), 0);
	publisher pub(busd.path);
	listing l;
	EXPECT_EQ(ubus_lookup(ctx, "test.*", list_cb, &l), 0);
	EXPECT_EQ(l.paths, (std::vector<std::string>{ "test.b", "test.echo" }));
	ASSERT_GE(l.methods.size(), 2u);
	EXPECT_EQ(l.methods[0], "get x:3");
	// The numbers are blobmsg types: 3 string, 5 32-bit integer, 7 8-bit integer or boolean, 1
	// array, 2 table.
	EXPECT_EQ(l.methods[1], "echo msg:3 n:5 flag:7 list:1 opts:2");
	listing none;
	// A pattern that matches nothing is an error, not a success without callbacks.
	EXPECT_EQ(ubus_lookup(ctx, "nothing*", list_cb, &none), UBUS_STATUS_NOT_FOUND);
	EXPECT_TRUE(none.paths.empty());
}

TEST_F(Libubus, CallingOwnObjectSynchronouslyTimesOutAndTheHandlerRunsLater)
{
	own_object a;
	init_own(&a, "test.self");
	ubus_add_uloop(ctx);
	ASSERT_EQ(ubus_add_object(ctx, &a.obj), 0);
	// Caller and owner are the same thread: the request comes back on this connection during the
	// wait, but the handler is not run from inside the call. It stays pending until uloop_run
	// below.
	EXPECT_EQ(ubus_invoke(ctx, a.obj.id, "get", nullptr, nullptr, nullptr, 200), UBUS_STATUS_TIMEOUT);
	EXPECT_EQ(a.calls, 0);
	// Ends the loop after 5 seconds if the handler never runs, so a failure shows as a wrong count
	// rather than a hang.
	uloop_timeout guard = {};
	guard.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&guard, 5000);
	uloop_run();
	uloop_timeout_cancel(&guard);
	EXPECT_EQ(a.calls, 1);
}

// Record of one asynchronous call. completed_at and lost_at take their numbers from the shared
// counter order, so comparing them tells which callback ran first; 0 means it did not run.
// completed starts at -1 and registered_at_loss at true, values the tests do not accept, so a
// callback that never ran is noticed.
struct async_state {
	ubus_request req;
	collected data;
	int completed = -1;
	int order = 0;
	int completed_at = 0;
	int lost_at = 0;
	bool registered_at_loss = true;
	int ticks_after_loss = 0;
	void (*default_lost)(ubus_context *) = nullptr;
};

// The callbacks are plain function pointers and cannot capture, so they find the running test's
// state here. Each test sets it before the loop runs.
async_state *astate;

void async_complete(ubus_request *, int ret)
{
	astate->completed = ret;
	astate->completed_at = ++astate->order;
}

// Notes the socket's state first and then calls the saved default handler, so the test observes
// that handler's behaviour without replacing it.
void async_lost(ubus_context *ctx)
{
	astate->lost_at = ++astate->order;
	astate->registered_at_loss = ctx->sock.registered;
	astate->default_lost(ctx);
}

TEST_F(Libubus, AsyncInvokeCompletesFromTheLoop)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");
	async_state st;
	astate = &st;
	ubus_add_uloop(ctx);
	ASSERT_EQ(ubus_invoke_async(ctx, id, "multi", nullptr, &st.req), 0);
	// The callbacks are filled in after the request has been started but before the loop runs, so
	// no reply is dispatched without them.
	st.req.data_cb = collect;
	st.req.priv = &st.data;
	// Completion, not data, ends the loop: both parts must have been collected by then.
	st.req.complete_cb = [](ubus_request *r, int ret) {
		async_complete(r, ret);
		uloop_end();
	};
	ubus_complete_request_async(ctx, &st.req);
	uloop_timeout guard = {};
	guard.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&guard, 5000);
	uloop_run();
	uloop_timeout_cancel(&guard);
	EXPECT_EQ(st.completed, 0);
	EXPECT_EQ(st.data.json, (std::vector<std::string>{ "part=1;", "part=2;" }));
}

TEST_F(Libubus, LostConnectionFailsPendingRequestsAndTheDefaultHandlerKeepsTheLoopRunning)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");
	async_state st;
	astate = &st;
	// Saved before it is replaced, since async_lost has to call it.
	st.default_lost = ctx->connection_lost;
	ctx->connection_lost = async_lost;
	ubus_add_uloop(ctx);
	ASSERT_EQ(ubus_invoke_async(ctx, id, "hang", nullptr, &st.req), 0);
	st.req.complete_cb = async_complete;
	ubus_complete_request_async(ctx, &st.req);

	// Shows that the loop outlives the loss: ticks count only once the loss is recorded, and the
	// fifth, about 100 ms later, ends the loop. Timeouts fire once, so the callback sets itself
	// again.
	uloop_timeout tick = {};
	tick.cb = [](uloop_timeout *t) {
		if (astate->lost_at && ++astate->ticks_after_loss >= 5) {
			uloop_end();
			return;
		}
		uloop_timeout_set(t, 20);
	};
	uloop_timeout_set(&tick, 20);
	uloop_timeout guard = {};
	guard.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&guard, 10000);
	// Killed, so that it cannot tell anyone about the calls it leaves unanswered.
	busd.stop(SIGKILL);
	uloop_run();
	uloop_timeout_cancel(&guard);
	uloop_timeout_cancel(&tick);

	EXPECT_EQ(st.completed, UBUS_STATUS_TIMEOUT);
	ASSERT_GT(st.lost_at, 0);
	// The pending request is failed before the loss handler is called, so that handler finds no
	// call still open.
	EXPECT_LT(st.completed_at, st.lost_at);
	EXPECT_FALSE(st.registered_at_loss);
	EXPECT_EQ(st.ticks_after_loss, 5) << "the loop ended on the loss itself";
	// Every later call fails to be sent.
	EXPECT_EQ(ubus_invoke(ctx, id, "count", nullptr, nullptr, nullptr, 1000), UBUS_STATUS_INVALID_ARGUMENT);
}

TEST_F(Libubus, ConnectionDroppingDuringACallGivesConnectionFailed)
{
	publisher pub(busd.path);
	uint32_t id = lookup(ctx, "test.echo");
	// Copied so that the thread does not reach into the fixture while the main thread is using it.
	pid_t daemon_pid = busd.pid;
	std::thread killer([daemon_pid] {
		usleep(200 * 1000);
		kill(daemon_pid, SIGKILL);
	});
	// Without a time limit, and with a method that does not answer, the lost connection is what
	// makes this call return. The 200 ms delay gives it time to be waiting by then.
	EXPECT_EQ(ubus_invoke(ctx, id, "hang", nullptr, nullptr, nullptr, 0), UBUS_STATUS_CONNECTION_FAILED);
	killer.join();
	EXPECT_EQ(ubus_invoke(ctx, id, "count", nullptr, nullptr, nullptr, 1000), UBUS_STATUS_INVALID_ARGUMENT);
}

TEST_F(Libubus, ReconnectPublishesTheObjectsAgain)
{
	own_object a;
	init_own(&a, "test.again");
	ASSERT_EQ(ubus_add_object(ctx, &a.obj), 0);
	// The new daemon listens on the same path but knows nothing of the old one's objects, so a
	// successful lookup below proves they were published again.
	busd.stop();
	ASSERT_TRUE(busd.start());
	EXPECT_EQ(ubus_reconnect(ctx, busd.path.c_str()), 0);
	EXPECT_GE(a.obj.id, 1024u);
	// The id held locally has to be the one the new daemon gave out; a count of 1 shows that the
	// object was entered again, not twice.
	EXPECT_EQ(lookup(ctx, "test.again"), a.obj.id);
	EXPECT_EQ(ctx->objects.count, 1u);
}

} // namespace

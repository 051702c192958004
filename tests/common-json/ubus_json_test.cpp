// ubus_json_test.cpp - tl_json_from_ubus as the data callback of real invokes on the host bus
#include "scratch.h"
#include "tlprogram.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

#include <json-c/json.h>

// libubox headers (through libubus.h) after the C++ library ones.
#include "tarnlet-agent.h"
#include <libubus.h>

namespace {

// A null pointer gets its own marker, so a variable that was never set can be told from an empty
// object, which prints as {}.
std::string text_of(json_object *o)
{
	if (o == nullptr)
		return "<null>";
	return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

TEST(JsonFromUbusDirect, NullMessageLeavesVariableNull)
{
	json_object *var = nullptr;
	struct ubus_request req;
	memset(&req, 0, sizeof(req));
	// priv carries the address of the caller's variable, the same way ubus_invoke passes it in the
	// bus tests below.
	req.priv = &var;
	tl_json_from_ubus(&req, UBUS_MSG_DATA, nullptr);
	EXPECT_EQ(var, nullptr);
}

// ---- the owner of the called object, run in a child process ----------------

struct blob_buf owner_buf;

// Starting the buffer afresh drops what the previous message held, so a handler can call this
// repeatedly and each data message carries just its own "n".
int send_one(struct ubus_context *ctx, struct ubus_request_data *req, int n)
{
	blob_buf_init(&owner_buf, 0);
	blobmsg_add_u32(&owner_buf, "n", n);
	return ubus_send_reply(ctx, req, owner_buf.head);
}

// The values show how each width is converted: 0xffff in 16 bits arrives as 65535, 0xffffffff in
// 32 bits as -1, and the byte 2 as true.
int handle_full(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		const char *, struct blob_attr *)
{
	blob_buf_init(&owner_buf, 0);
	blobmsg_add_string(&owner_buf, "s", "text");
	blobmsg_add_u16(&owner_buf, "i16", 0xffff);
	blobmsg_add_u32(&owner_buf, "i32", 0xffffffffu);
	blobmsg_add_u64(&owner_buf, "i64", 1ULL << 40);
	blobmsg_add_u8(&owner_buf, "b", 2);
	void *t = blobmsg_open_table(&owner_buf, "t");
	void *a = blobmsg_open_array(&owner_buf, "a");
	// Array elements carry no name, hence the null here and for the inner table.
	blobmsg_add_string(&owner_buf, nullptr, "x");
	void *inner = blobmsg_open_table(&owner_buf, nullptr);
	blobmsg_add_u8(&owner_buf, "z", 0);
	// Nested containers are closed innermost first, since each close sets the length of its
	// container from what has been written so far.
	blobmsg_close_table(&owner_buf, inner);
	blobmsg_close_array(&owner_buf, a);
	blobmsg_close_table(&owner_buf, t);
	ubus_send_reply(ctx, req, owner_buf.head);
	return 0;
}

int handle_none(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
		const char *, struct blob_attr *)
{
	return 0;
}

// Sends a data message without members, unlike handle_none, which sends no data message at all.
// The callback runs for this one and yields {}.
int handle_empty(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		 const char *, struct blob_attr *)
{
	blob_buf_init(&owner_buf, 0);
	ubus_send_reply(ctx, req, owner_buf.head);
	return 0;
}

int handle_twice(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		 const char *, struct blob_attr *)
{
	send_one(ctx, req, 1);
	send_one(ctx, req, 2);
	return 0;
}

int handle_fail(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		const char *, struct blob_attr *)
{
	// The data goes out before the error status, so the caller receives both.
	send_one(ctx, req, 9);
	return UBUS_STATUS_NOT_FOUND;
}

const struct ubus_method owner_methods[] = {
	UBUS_METHOD_NOARG("full", handle_full),
	UBUS_METHOD_NOARG("none", handle_none),
	UBUS_METHOD_NOARG("empty", handle_empty),
	UBUS_METHOD_NOARG("twice", handle_twice),
	UBUS_METHOD_NOARG("fail", handle_fail),
};

struct ubus_object_type owner_type = UBUS_OBJECT_TYPE("tltest-owner", owner_methods);

struct ubus_object owner_object;

// Runs in the forked child and leaves through _exit, so that the exit handlers and buffers
// inherited from the test process are not run or flushed twice.
[[noreturn]] void run_owner(const std::string &socket)
{
	owner_object.name = "tltest.owner";
	owner_object.type = &owner_type;
	owner_object.methods = owner_methods;
	owner_object.n_methods = ARRAY_SIZE(owner_methods);
	struct ubus_context *ctx = ubus_connect(socket.c_str());
	if (ctx == nullptr || ubus_add_object(ctx, &owner_object) != 0)
		_exit(3);
	ubus_add_uloop(ctx);
	uloop_run();
	_exit(0);
}

// The death signal keeps a daemon or owner from outliving a test process that dies early, and it
// stays set across exec. Code 127 is reached only if the child function returns, as after a failed
// exec. A failed fork gives -1, which the callers assert on.
pid_t spawn(const std::function<void()> &child)
{
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		child();
		_exit(127);
	}
	return pid;
}

// Whether the daemon accepts connections: its socket file appears at bind(), before listen().
bool accepts(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
	close(fd);
	return ok;
}

void stop(pid_t pid)
{
	// Zero or a negative pid would make kill() signal a whole group or every process it may reach.
	// A pid of -1 means the child was never started.
	if (pid <= 0)
		return;
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

// Only the sleeps are counted, so slow checks stretch the total time. The last check after the
// loop catches a condition that came true during the final sleep.
template <typename F>
bool wait_until(F done, int ms = 10000)
{
	for (int waited = 0; waited < ms; waited += 10) {
		if (done())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return done();
}

class JsonFromUbusBus : public ::testing::Test {
protected:
	ScratchDir dir;
	std::string socket;
	pid_t busd = -1;
	pid_t owner = -1;
	struct ubus_context *ctx = nullptr;
	uint32_t id = 0;

	void SetUp() override
	{
#ifndef TL_HOST_BUSD
		GTEST_SKIP() << "host-busd not built";
#else
		if (!fork_works())
			GTEST_SKIP() << "forked children do not run here";
		socket = dir.path + "/ubus.sock";
		tltest::program_argv cmd{ TL_HOST_BUSD, "-s", socket };
		busd = spawn([&cmd] { execvp(cmd.file(), cmd.argv()); });
		ASSERT_GT(busd, 0);
		// The owner tries to connect once and exits with 3 on failure, so it must not be started
		// before the daemon accepts.
		ASSERT_TRUE(wait_until([this] { return accepts(socket); }))
			<< "bus daemon did not accept connections on its socket";
		owner = spawn([this] { run_owner(socket); });
		ASSERT_GT(owner, 0);
		ctx = ubus_connect(socket.c_str());
		ASSERT_NE(ctx, nullptr);
		// The owner registers in its own process at its own pace, so the lookup is repeated until
		// it yields an id, which call() then uses.
		ASSERT_TRUE(wait_until([this] {
			uint32_t found = 0;
			if (ubus_lookup_id(ctx, "tltest.owner", &found) == 0 && found != 0) {
				id = found;
				return true;
			}
			return false;
		})) << "object owner did not register";
#endif
	}

	// Also runs after a skip or a half-finished SetUp. The null check and the pid check in stop()
	// cover whatever was not started.
	void TearDown() override
	{
		if (ctx)
			ubus_free(ctx);
		stop(owner);
		stop(busd);
	}

	// Invokes a method with tl_json_from_ubus; returns the status and the variable's text.
	std::pair<int, std::string> call(const char *method)
	{
		json_object *var = nullptr;
		// Waits for the final status, at most 5000 ms. The callback runs once per data message in
		// the meantime.
		int rc = ubus_invoke(ctx, id, method, nullptr, tl_json_from_ubus, &var, 5000);
		std::string s = text_of(var);
		// The text was copied before this, and json_object_put accepts a null pointer.
		json_object_put(var);
		return {rc, s};
	}
};

TEST_F(JsonFromUbusBus, ReplyBecomesObjectOfItsTopLevelMembers)
{
	auto [rc, text] = call("full");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(text, "{\"s\":\"text\",\"i16\":65535,\"i32\":-1,\"i64\":1099511627776,\"b\":true,"
			"\"t\":{\"a\":[\"x\",{\"z\":false}]}}");
}

TEST_F(JsonFromUbusBus, NoDataMessageLeavesVariableNull)
{
	auto [rc, text] = call("none");
	EXPECT_EQ(rc, 0);
	// Status 0 does not promise an object, so code using the callback has to check the variable as
	// well.
	EXPECT_EQ(text, "<null>");
}

TEST_F(JsonFromUbusBus, EmptyReplyGivesEmptyObject)
{
	auto [rc, text] = call("empty");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(text, "{}");
}

TEST_F(JsonFromUbusBus, SecondDataMessageReplacesAndReleasesTheFirst)
{
	auto [rc, text] = call("twice");
	EXPECT_EQ(rc, 0);
	// The second message is not merged into the first: a leftover of it would show as more than
	// one member or as "n":1.
	EXPECT_EQ(text, "{\"n\":2}");
}

TEST_F(JsonFromUbusBus, DataBeforeErrorStatusIsKept)
{
	auto [rc, text] = call("fail");
	EXPECT_EQ(rc, UBUS_STATUS_NOT_FOUND);
	// An error status can come with an object, which the caller must still release, as call()
	// does.
	EXPECT_EQ(text, "{\"n\":9}");
}

} // namespace

// core_unit_test.cpp - scheduler, finishing an acquisition and module-loading results, against the library itself
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "tarnlet-agent.h"

namespace {

// Tests the agent library's scheduler and module loader from two sides. The scheduling tests drive
// one hand-made module record through a real uloop, with hooks that count into starts and return
// start_result, and read the outcome from the record's status, timer and data. The loading tests
// call load, which forks a child with a private module directory, runs tl_module_init there and
// sends the result and the log back through pipes. Because modules are loaded only in such
// children, the test process itself keeps none.
int starts;
int start_result;

int count_start(tl_module_record *, struct ubus_context *, struct uci_context *)
{
	starts++;
	return start_result;
}

int no_init(tl_module_record *, struct ubus_context *, struct uci_context *)
{
	return 0;
}

// json-c walks an object in insertion order, so the returned names also show the position of each
// member.
std::vector<std::string> keys(json_object *object)
{
	std::vector<std::string> out;
	json_object_object_foreach(object, key, value) {
		(void)value;
		out.emplace_back(key);
	}
	return out;
}

class CoreScheduling : public ::testing::Test {
protected:
	// Zeroed, so data is null and the timer is not pending until a test or the library changes
	// them.
	tl_module_record record{};

	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		starts = 0;
		start_result = 0;
		record.name = "core.test.unit";
		record.version = 3;
		record.init_hook = no_init;
		record.start_acquire_hook = count_start;
		record.schedule_interval = 2;
	}

	void TearDown() override
	{
		// The record is part of the fixture, so its timer must leave uloop's list before the
		// fixture is destroyed.
		uloop_timeout_cancel(&record.timer);
		// Frees whatever data object the record holds at the end, including one passed to
		// tl_module_finish_acquire_data; a null pointer is accepted.
		json_object_put(record.data);
		uloop_done();
	}

	// Milliseconds until expiry. An unarmed timer gives -1, so an upper bound alone does not prove
	// that the timer is armed; tests check pending for that.
	int64_t remaining() { return uloop_timeout_remaining64(&record.timer); }

	// A data object as the library makes it at load.
	json_object *meta_data()
	{
		json_object *data = json_object_new_object();
		json_object *meta = json_object_new_object();
		json_object_object_add(meta, "version", json_object_new_int(record.version));
		json_object_object_add(data, "_meta", meta);
		return data;
	}
};

TEST_F(CoreScheduling, FirstScheduleStartsOnTheFirstLoopPass)
{
	record.status = TL_MODULE_STATUS_INITIALIZING;
	EXPECT_EQ(tl_scheduler_schedule_module(&record), 0);
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
	EXPECT_TRUE(record.timer.pending);
	EXPECT_LE(remaining(), 0);
	uloop_run_timeout(100);
	EXPECT_EQ(starts, 1);
	// Neither the expiry nor the start changes the status; no timer is pending.
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
	EXPECT_FALSE(record.timer.pending);
}

TEST_F(CoreScheduling, IdleModuleWaitsItsInterval)
{
	record.status = TL_MODULE_STATUS_IDLE;
	EXPECT_EQ(tl_scheduler_schedule_module(&record), 0);
	// The interval of 2 is in seconds, so the timer starts at 2000 ms; the lower bound leaves 100
	// ms for a slow machine.
	EXPECT_GT(remaining(), 1900);
	EXPECT_LE(remaining(), 2000);
	uloop_run_timeout(50);
	EXPECT_EQ(starts, 0);
}

TEST_F(CoreScheduling, ScheduledModuleIsRefusedAndItsTimerKept)
{
	record.status = TL_MODULE_STATUS_IDLE;
	ASSERT_EQ(tl_scheduler_schedule_module(&record), 0);
	struct timeval armed = record.timer.time;
	// Lets 20 ms pass so that a timer armed anew would hold a visibly different expiry time.
	usleep(20000);
	EXPECT_EQ(tl_scheduler_schedule_module(&record), -1);
	EXPECT_TRUE(record.timer.pending);
	EXPECT_EQ(record.timer.time.tv_sec, armed.tv_sec);
	EXPECT_EQ(record.timer.time.tv_usec, armed.tv_usec);
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
}

TEST_F(CoreScheduling, StatusTwoIsRefusedLikeScheduled)
{
	record.status = 2;
	EXPECT_EQ(tl_scheduler_schedule_module(&record), -1);
	EXPECT_FALSE(record.timer.pending);
	EXPECT_EQ(record.status, 2);
}

TEST_F(CoreScheduling, StartReturnsTheHookResultAndKeepsTheStatus)
{
	record.status = TL_MODULE_STATUS_SCHEDULED;
	start_result = 7;
	EXPECT_EQ(tl_module_start_acquire_data(&record), 7);
	EXPECT_EQ(starts, 1);
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
}

TEST_F(CoreScheduling, FinishMovesMetaLastAndRearms)
{
	record.status = TL_MODULE_STATUS_SCHEDULED;
	record.data = meta_data();
	json_object *meta = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(record.data, "_meta", &meta));
	// An extra reference keeps the old data object alive through the finish, so that the put below
	// can tell whether the library let go of its own.
	json_object *old = json_object_get(record.data);

	json_object *fresh = json_object_new_object();
	json_object_object_add(fresh, "a", json_object_new_int(1));
	json_object_object_add(fresh, "b", json_object_new_int(2));
	// The record takes over fresh, so the test does not put it; TearDown does so through
	// record.data.
	EXPECT_EQ(tl_module_finish_acquire_data(&record, fresh), 0);

	EXPECT_EQ(record.data, fresh);
	EXPECT_EQ(keys(fresh), (std::vector<std::string>{"a", "b", "_meta"}));
	json_object *moved = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(fresh, "_meta", &moved));
	EXPECT_EQ(moved, meta);  // shared, not copied
	EXPECT_STREQ(json_object_to_json_string(moved), "{ \"version\": 3 }");
	// The library dropped its reference: ours is the last one.
	EXPECT_EQ(json_object_put(old), 1);
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
	EXPECT_GT(remaining(), 1900);
}

TEST_F(CoreScheduling, FinishReplacesTheModulesOwnMetaInPlace)
{
	record.status = TL_MODULE_STATUS_SCHEDULED;
	record.data = meta_data();
	json_object *fresh = json_object_new_object();
	json_object_object_add(fresh, "x", json_object_new_int(1));
	json_object_object_add(fresh, "_meta", json_object_new_string("mine"));
	json_object_object_add(fresh, "y", json_object_new_int(2));
	tl_module_finish_acquire_data(&record, fresh);
	// "_meta" keeps its place between "x" and "y" because json-c replaces the value of an existing
	// key without moving the key.
	EXPECT_EQ(keys(fresh), (std::vector<std::string>{"x", "_meta", "y"}));
	EXPECT_STREQ(json_object_to_json_string(fresh), "{ \"x\": 1, \"_meta\": { \"version\": 3 }, \"y\": 2 }");
}

TEST_F(CoreScheduling, FinishWithoutCurrentMetaGivesNull)
{
	record.status = TL_MODULE_STATUS_SCHEDULED;
	// With no "_meta" to carry over, the member is still added, with a null value.
	record.data = json_object_new_object();
	json_object *fresh = json_object_new_object();
	json_object_object_add(fresh, "a", json_object_new_int(1));
	tl_module_finish_acquire_data(&record, fresh);
	EXPECT_STREQ(json_object_to_json_string(fresh), "{ \"a\": 1, \"_meta\": null }");
}

TEST_F(CoreScheduling, SecondFinishRearmsAFullInterval)
{
	record.status = TL_MODULE_STATUS_SCHEDULED;
	record.data = meta_data();
	tl_module_finish_acquire_data(&record, json_object_new_object());
	usleep(300000);
	// After 300 ms about 1700 of the 2000 ms are left, so the later reading above 1900 can only
	// come from a new full interval.
	EXPECT_LT(remaining(), 1800);
	tl_module_finish_acquire_data(&record, json_object_new_object());
	EXPECT_GT(remaining(), 1900);
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
	// Both new objects were empty, so the one member here was carried over from one data object to
	// the next.
	EXPECT_EQ(keys(record.data), (std::vector<std::string>{"_meta"}));
}

// A start hook that could make no data object: the module runs again one period later, its
// status kept; a module that is not started, or whose start is due already, is refused.
int retrying_start(tl_module_record *record, struct ubus_context *, struct uci_context *)
{
	starts++;
	// uloop takes a timer off its list before it calls the callback, so nothing is pending yet and
	// the retry can arm it.
	EXPECT_EQ(tl_scheduler_retry_module(record), 0);
	EXPECT_EQ(tl_scheduler_retry_module(record), -1);  // due already
	return -1;
}

TEST_F(CoreScheduling, RetryFromAFailedStartRunsTheModuleAgainOnePeriodLater)
{
	record.start_acquire_hook = retrying_start;
	record.status = TL_MODULE_STATUS_INITIALIZING;
	ASSERT_EQ(tl_scheduler_schedule_module(&record), 0);
	uloop_run_timeout(100);
	EXPECT_EQ(starts, 1);
	EXPECT_EQ(record.status, TL_MODULE_STATUS_SCHEDULED);
	EXPECT_TRUE(record.timer.pending);
	// The bound is lower than 1900 because the loop goes on for the rest of its 100 ms after the
	// start has armed the timer.
	EXPECT_GT(remaining(), 1800);
	EXPECT_LE(remaining(), 2000);
	// A period of 0: the next start comes on the loop's next pass, from the same timer.
	uloop_timeout_cancel(&record.timer);
	record.schedule_interval = 0;
	// This direct call is the second start. The status is still SCHEDULED and the timer was
	// cancelled, so the retry inside the hook is accepted.
	EXPECT_EQ(tl_module_start_acquire_data(&record), -1);
	uloop_run_timeout(100);
	// The loop must add at least a third start. There is no upper limit, as each start with a
	// period of 0 arms another.
	EXPECT_GE(starts, 3);
}

TEST_F(CoreScheduling, RetryIsRefusedForAModuleThatIsNotStarted)
{
	for (int status : {int{TL_MODULE_STATUS_IDLE}, int{TL_MODULE_STATUS_INITIALIZING}, 2}) {
		record.status = status;
		// No timer is armed in these rounds, so the refusal rests on the status alone.
		EXPECT_EQ(tl_scheduler_retry_module(&record), -1) << status;
		EXPECT_FALSE(record.timer.pending) << status;
		EXPECT_EQ(record.status, status);
	}
	// Scheduled and waiting for its start: the armed timer stays as it was.
	record.status = TL_MODULE_STATUS_IDLE;
	ASSERT_EQ(tl_scheduler_schedule_module(&record), 0);
	struct timeval armed = record.timer.time;
	usleep(20000);
	EXPECT_EQ(tl_scheduler_retry_module(&record), -1);
	EXPECT_EQ(record.timer.time.tv_sec, armed.tv_sec);
	EXPECT_EQ(record.timer.time.tv_usec, armed.tv_usec);
}

TEST(CoreOutput, NothingIsExportedWithoutConfiguration)
{
	EXPECT_EQ(tl_output_is_exporting(), 0);
	json_object *document = tl_module_get_output();
	// No module was loaded in this process, so the document has no members.
	EXPECT_STREQ(json_object_to_json_string(document), "{ }");
	tl_output_export(document);
	json_object_put(document);
}

// Runs tl_module_init in a child with its own module directory; the result and the log.
struct LoadResult {
	int result = 0;
	std::vector<std::string> log;
	// True only if the child sent its result and exited with 0. Check it before result, whose
	// default of 0 looks like a success.
	bool ran = false;
};

// A file that can't be opened or a short write gives false; whichever descriptors were opened are
// closed either way.
bool copy_file(const std::string &from, const std::string &to)
{
	int in = open(from.c_str(), O_RDONLY);
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
	bool ok = in >= 0 && out >= 0;
	char buffer[65536];
	ssize_t n;
	while (ok && (n = read(in, buffer, sizeof buffer)) > 0)
		ok = write(out, buffer, n) == n;
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ok;
}

using Files = std::vector<std::pair<std::string, std::string>>;  // (scripted file or "junk", name)
using Scripts = std::vector<std::pair<std::string, std::string>>;  // (module name, script text)

// Files are placed under their given names in an empty module directory, and scripts under the
// module names that the scripted modules look up when they start. A failed setup step ends the
// child with a code from 90 to 93, which the caller sees as ran being false.
LoadResult load(const Files &files, const Scripts &scripts)
{
	LoadResult r;
	// The result has its own pipe so that its raw bytes don't mix with the log text.
	int log_pipe[2], result_pipe[2];
	if (pipe(log_pipe) || pipe(result_pipe))
		return r;
	pid_t pid = fork();
	// The child leaves through _exit, so it never returns into the test runner or runs the
	// parent's exit handlers.
	if (pid == 0) {
		close(log_pipe[0]);
		close(result_pipe[0]);
		// The mount point has to exist before the tmpfs is mounted. The result is ignored because
		// the directory may be there already.
		mkdir(TL_MODULE_DIR, 0755);
		// Making the mounts private first keeps the two tmpfs mounts from spreading to the host;
		// they disappear with the child's namespace.
		if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount("tmpfs", TL_MODULE_DIR, "tmpfs", 0, "mode=0755") ||
		    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") || mkdir("/run/tl-script", 0755))
			_exit(90);
		for (const auto &[module, text] : scripts) {
			std::string path = "/run/tl-script/" + module;
			FILE *f = fopen(path.c_str(), "w");
			if (!f)
				_exit(91);
			fputs(text.c_str(), f);
			fclose(f);
		}
		for (const auto &[file, name] : files) {
			std::string to = std::string(TL_MODULE_DIR "/") + name;
			if (file == "junk") {
				FILE *f = fopen(to.c_str(), "w");
				fputs("not an ELF file\n", f);
				fclose(f);
			} else if (!copy_file(std::string(TL_SCRIPTED_DIR "/") + file + ".so", to)) {
				_exit(92);
			}
		}
		// LOG_PERROR copies each syslog message to stderr, which now leads into the log pipe.
		dup2(log_pipe[1], 2);
		openlog("tl-agent", LOG_PERROR, LOG_DAEMON);
		int result = tl_module_init(nullptr, nullptr);
		if (write(result_pipe[1], &result, sizeof result) != sizeof result)
			_exit(93);
		_exit(0);
	}
	// The parent must close its write ends too, or the reads below would never reach end of file.
	close(log_pipe[1]);
	close(result_pipe[1]);
	std::string text;
	char buffer[4096];
	ssize_t n;
	// The log is drained before waitpid, since a child blocked on a full pipe would never exit.
	while ((n = read(log_pipe[0], buffer, sizeof buffer)) > 0)
		text.append(buffer, n);
	r.ran = read(result_pipe[0], &r.result, sizeof r.result) == sizeof r.result;
	close(log_pipe[0]);
	close(result_pipe[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	r.ran = r.ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		// A last line without a newline runs to the end of the text; start then lands past the end
		// and stops the loop.
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(start, end - start);
		// The prefix that openlog set is 10 characters long, and expected lines are written
		// without it.
		if (line.rfind("tl-agent: ", 0) == 0)
			line = line.substr(10);
		r.log.push_back(line);
		start = end + 1;
	}
	return r;
}

class CoreModuleInit : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root for a private mount namespace";
	}
};

const std::string LOADING = "Loading modules from '/usr/lib/tarnlet-agent'.";

std::string failed(const char *name, const char *file)
{
	return std::string("Loading of module '") + name + "' (/usr/lib/tarnlet-agent/" + file + ") has failed!";
}

TEST_F(CoreModuleInit, ResultIsTheOrOfAllFailures)
{
	// Results combine bit by bit: 5 | 2 is 7, and -1 has all bits set, so 5 | -1 stays -1. A
	// module without a script, such as alpha, returns 0 from its init hook and adds nothing.
	struct Case {
		const char *title;
		Files files;
		Scripts scripts;
		int result;
	};
	const std::vector<Case> cases = {
		{ "one init hook returns 5", { { "beta", "beta.so" } }, { { "core.test.beta", "init 5\n" } }, 5 },
		{ "init 5 beside a loaded module", { { "alpha", "alpha.so" }, { "beta", "beta.so" } },
		  { { "core.test.beta", "init 5\n" } }, 5 },
		{ "init 5 and init 2", { { "beta", "beta.so" }, { "delta", "delta.so" } },
		  { { "core.test.beta", "init 5\n" }, { "core.test.delta", "init 2\n" } }, 7 },
		{ "init 5 and a file that is no module", { { "beta", "beta.so" }, { "junk", "junk.so" } },
		  { { "core.test.beta", "init 5\n" } }, -1 },
		{ "init 5 and no tl_module symbol", { { "beta", "beta.so" }, { "nosymbol", "nosymbol.so" } },
		  { { "core.test.beta", "init 5\n" } }, -1 },
		{ "two modules of one name", { { "alpha", "alpha.so" }, { "alpha-twin", "twin.so" } }, {}, -1 },
		{ "negative init value", { { "gamma", "gamma.so" } }, { { "core.test.gamma", "init -3\n" } }, -3 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		LoadResult r = load(c.files, c.scripts);
		ASSERT_TRUE(r.ran);
		EXPECT_EQ(r.result, c.result);
		ASSERT_FALSE(r.log.empty());
		EXPECT_EQ(r.log[0], LOADING);
	}
}

TEST_F(CoreModuleInit, FailedInitHookIsLoggedAndTheOthersLoad)
{
	LoadResult r = load({ { "alpha", "alpha.so" }, { "beta", "beta.so" } }, { { "core.test.beta", "init 5\n" } });
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.result, 5);
	// The first line is the loading message. The rest is sorted so that the test doesn't depend on
	// the order in which the files are loaded; "Loaded" sorts before "Loading".
	std::vector<std::string> sorted(r.log.begin() + 1, r.log.end());
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(sorted, (std::vector<std::string>{
				  "Loaded module 'core.test.alpha' (/usr/lib/tarnlet-agent/alpha.so).",
				  failed("core.test.beta", "beta.so"),
			  }));
}

}  // namespace

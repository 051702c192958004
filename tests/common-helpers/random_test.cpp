// random_test.cpp - random bytes from the kernel and the random spread of tl_roughly
#include "scratch.h"

#include "tarnlet-agent.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <ostream>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

// ---- tl_read_random_bytes -------------------------------------------------

TEST(ReadRandomBytes, FillsTheBufferAndReturnsItsLength)
{
	int before = open_fd_count();
	unsigned char a[64], b[64];
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	EXPECT_EQ(tl_read_random_bytes(a, 4), 4);
	EXPECT_EQ(tl_read_random_bytes(a, sizeof(a)), 64);
	EXPECT_EQ(tl_read_random_bytes(b, sizeof(b)), 64);
	// Both buffers start as zeros, so two reads that wrote nothing would compare equal and fail
	// here. Two real 64-byte draws match with a chance of 1 in 2^512, so the check does not depend
	// on luck.
	EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
	EXPECT_EQ(open_fd_count(), before);
}

TEST(ReadRandomBytes, ZeroLengthGivesZero)
{
	// The marker byte shows that a zero-length read leaves the buffer untouched, not just that it
	// returns 0.
	unsigned char a[1] = {0x5a};
	EXPECT_EQ(tl_read_random_bytes(a, 0), 0);
	EXPECT_EQ(a[0], 0x5a);
}

// Child exit codes of the namespace cases.
enum { CHILD_OK = 0, CHILD_WRONG_RESULT = 1, CHILD_FD_LEFT_OPEN = 2, CHILD_SETUP_FAILED = 3 };

// Runs setup in a child with a private mount namespace, then reads 4 random bytes there.
void expect_failure_after(const std::function<bool(const std::string &)> &setup)
{
	// The skip returns from this helper alone, so a calling test must have no further work after
	// the call.
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to replace /dev/urandom in a private mount namespace";
	if (!fork_works())
		GTEST_SKIP() << "forked children do not run here";
	ScratchDir dir;
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// Assertions made in the child would not reach the parent's test result, so the child reports
	// through its exit code. It leaves with _exit, which runs no destructors, so its copy of dir
	// is not destroyed while the parent still uses the directory.
	if (pid == 0) {
		// A new mount namespace can still share mount events with its parent. Making the whole
		// tree private first keeps the mounts done by setup from reaching the host's /dev, so
		// setup must come last.
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0 || !setup(dir.path))
			_exit(CHILD_SETUP_FAILED);
		// Counted after setup, so a descriptor that setup may have opened is not blamed on the
		// read.
		int before = open_fd_count();
		unsigned char buf[4];
		int rc = tl_read_random_bytes(buf, sizeof(buf));
		if (rc != -1)
			_exit(CHILD_WRONG_RESULT);
		_exit(open_fd_count() == before ? CHILD_OK : CHILD_FD_LEFT_OPEN);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// A child killed by a signal has no meaningful exit code, so the test stops here.
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_NE(WEXITSTATUS(status), CHILD_SETUP_FAILED) << "could not replace /dev/urandom";
	EXPECT_NE(WEXITSTATUS(status), CHILD_WRONG_RESULT) << "failure not reported as -1";
	EXPECT_NE(WEXITSTATUS(status), CHILD_FD_LEFT_OPEN) << "descriptor left open";
}

bool bind_over_urandom(const std::string &source)
{
	return mount(source.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) == 0;
}

TEST(ReadRandomBytesFailure, MissingDeviceGivesMinusOne)
{
	expect_failure_after([](const std::string &) {
		// An empty tmpfs over /dev hides the urandom node, so the open itself fails.
		return mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
	});
}

TEST(ReadRandomBytesFailure, DeviceThatCannotBeOpenedGivesMinusOne)
{
	expect_failure_after([](const std::string &dir) {
		std::string locked = dir + "/locked";
		int fd = open(locked.c_str(), O_CREAT | O_WRONLY, 0);
		if (fd < 0)
			return false;
		// The order of the calls below matters: the bind mount needs root, and the group must
		// change before the user, since an ordinary user may no longer switch groups.
		close(fd);
		// Without root's override of file modes a mode-0 node cannot be opened.
		return bind_over_urandom(locked) && setresgid(65534, 65534, 65534) == 0 &&
		       setresuid(65534, 65534, 65534) == 0;
	});
}

TEST(ReadRandomBytesFailure, FailedReadGivesMinusOneAndClosesTheDescriptor)
{
	// Reading this proc node fails with EINVAL although it opens.
	expect_failure_after([](const std::string &) { return bind_over_urandom("/proc/self/clear_refs"); });
}

TEST(ReadRandomBytesFailure, ShortReadGivesMinusOneAndClosesTheDescriptor)
{
	expect_failure_after([](const std::string &dir) {
		std::string two = dir + "/two-bytes";
		FILE *f = fopen(two.c_str(), "w");
		if (f == nullptr)
			return false;
		// The file holds two bytes where four are requested, so the read succeeds but comes up
		// short.
		fputs("ab", f);
		fclose(f);
		return bind_over_urandom(two);
	});
}

// ---- tl_roughly -----------------------------------------------------------

TEST(Roughly, ZeroOneAndMinusOneComeBackWithoutADraw)
{
	// If one of the three calls drew a number, next would be a later element of the sequence and
	// differ from the first one after reseeding.
	srandom(4711);
	EXPECT_EQ(tl_roughly(0), 0);
	EXPECT_EQ(tl_roughly(1), 1);
	EXPECT_EQ(tl_roughly(-1), -1);
	long next = random();
	srandom(4711);
	EXPECT_EQ(next, random()) << "the generator was advanced";
}

TEST(Roughly, DrawsOnceAndSpreadsByTheRemainder)
{
	// 715827882 is the largest value whose triple still fits an int: 3 * 715827882 = 2147483646.
	for (int value : {2, 3, 4, 10, 100, 12345, 715827882}) {
		SCOPED_TRACE(value);
		for (unsigned seed = 1; seed < 50; seed++) {
			// Reseeding replays the generator, so r is the very number that tl_roughly will draw.
			// For value 10 the base is 3 * 10 / 4 = 7 and r % 5 adds 0 to 4, giving 7 to 11; for
			// -10 the same result is negated.
			srandom(seed);
			long r = random();
			srandom(seed);
			EXPECT_EQ(tl_roughly(value), 3 * value / 4 + static_cast<int>(r % (value / 2)));
			srandom(seed);
			EXPECT_EQ(tl_roughly(-value), -(3 * value / 4 + static_cast<int>(r % (value / 2))));
		}
		srandom(99);
		random();
		long second = random();
		srandom(99);
		tl_roughly(value);
		EXPECT_EQ(random(), second) << "more than one draw";
	}
}

// Both bounds are inclusive. For value 100 the low end is 75 and the high end is 75 + 50 - 1 =
// 124; for a negative value the two swap places and change sign.
struct RangeCase {
	int value;
	int low;
	int high;
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.value << " in [" << c.low << ", " << c.high << "]"; }

class RoughlyRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RoughlyRange, StaysWithinAndReachesBothEnds)
{
	const RangeCase &c = GetParam();
	srandom(20240601);
	std::set<int> seen;
	for (int i = 0; i < 20000; i++) {
		int r = tl_roughly(c.value);
		ASSERT_GE(r, c.low);
		ASSERT_LE(r, c.high);
		seen.insert(r);
	}
	// Up to 500 values occur in the narrow cases, so 20000 draws hit each about 40 times or more
	// and all must appear. The wide cases span 357913941 values, where repeats are rare, so nearly
	// every draw should be new.
	if (static_cast<long>(c.high) - c.low < 1000) {
		EXPECT_EQ(seen.size(), static_cast<size_t>(c.high - c.low + 1)) << "not every value drawn";
	} else {
		EXPECT_GT(seen.size(), 19000u);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Values, RoughlyRange,
	::testing::Values(RangeCase{2, 1, 1}, RangeCase{3, 2, 2}, RangeCase{-2, -1, -1},
			  RangeCase{4, 3, 4}, RangeCase{10, 7, 11}, RangeCase{100, 75, 124},
			  RangeCase{-100, -124, -75}, RangeCase{1000, 750, 1249},
			  RangeCase{715827882, 536870911, 536870911 + 357913941 - 1},
			  RangeCase{-715827882, -(536870911 + 357913941 - 1), -536870911}),
	[](const auto &info) {
		// Test names may not contain a minus sign, so -100 becomes minus_100.
		int v = info.param.value;
		return (v < 0 ? "minus_" : "") + std::to_string(v < 0 ? -v : v);
	});

// Beyond 715827882 the 32-bit formula would overflow: the result is the
// 64-bit value clamped to the int range, with the sign kept.
TEST(Roughly, LargeMagnitudesAreClampedWithoutOverflow)
{
	for (int value : {715827883, 1000000000, INT_MAX, -715827883, -1000000000, -INT_MAX, INT_MIN}) {
		SCOPED_TRACE(value);
		for (unsigned seed = 1; seed < 200; seed++) {
			srandom(seed);
			int64_t r = random();
			// Widening before negating matters for INT_MIN, whose magnitude 2147483648 does not
			// fit an int. For INT_MAX the sum can reach 1610612735 + 1073741822 = 2684354557,
			// which the clamp below cuts to 2147483647.
			int64_t m = value < 0 ? -static_cast<int64_t>(value) : value;
			int64_t expect = 3 * m / 4 + r % (m / 2);
			if (value < 0)
				expect = -expect;
			expect = std::min<int64_t>(INT_MAX, std::max<int64_t>(INT_MIN, expect));
			srandom(seed);
			int got = tl_roughly(value);
			ASSERT_EQ(got, expect);
			ASSERT_TRUE(value > 0 ? got > 0 : got < 0) << "sign lost";
		}
	}
}

} // namespace

// Event loop behaviour of the host uloop: timers, signals, fd flags and deletion inside callbacks
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "loop_fixture.h"

namespace {

// Drives the loop with timers, signals and socket pairs and checks what the callbacks saw. The
// timer or fd is embedded in a small struct, the callback gets back to that struct with
// container_of and records into it, and the test reads the record once the loop has returned. The
// loop is global state, so tests take a fresh one from LoopTest, unless they must set signal
// handlers before uloop_init or need no loop at all.
struct Rec {
	uloop_timeout t = {};
	int id = 0;
	std::vector<int> *order = nullptr;
	size_t end_at = 0;	// uloop_end once order has this many entries
};

// Needs order to be set, as it is not checked. With end_at left at 0 it never ends the loop,
// because the size is at least 1 after the push.
void rec_cb(uloop_timeout *t)
{
	Rec *r = container_of(t, Rec, t);
	r->order->push_back(r->id);
	if (r->order->size() == r->end_at)
		uloop_end();
}

// Gives an expiry between one and two seconds in the past, on a whole second: at 12.7 s it returns
// 11.0 s. Tests can add up to a second of microseconds and the timer is still due at once, and the
// zero tv_usec makes millisecond boundaries predictable.
timeval mono_whole_second_ago()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	timeval tv;
	tv.tv_sec = ts.tv_sec - 1;
	tv.tv_usec = 0;
	return tv;
}

using UloopTimer = LoopTest;

// Timers with equal expiry must run in the order they were added, here 2, 0, 3, 1, and not by
// address or id. The times are set directly and queued with uloop_timeout_add, since
// uloop_timeout_set would compute a separate expiry for each call.
TEST_F(UloopTimer, SameExpiryRunsInInsertionOrder)
{
	std::vector<int> order;
	Rec r[4];
	timeval due = mono_whole_second_ago();
	for (int i = 0; i < 4; i++) {
		r[i].id = i;
		r[i].order = &order;
		r[i].end_at = 4;
		r[i].t.cb = rec_cb;
		r[i].t.time = due;
	}
	// added out of id order, all with the same expiry
	ASSERT_EQ(uloop_timeout_add(&r[2].t), 0);
	ASSERT_EQ(uloop_timeout_add(&r[0].t), 0);
	ASSERT_EQ(uloop_timeout_add(&r[3].t), 0);
	ASSERT_EQ(uloop_timeout_add(&r[1].t), 0);
	EXPECT_EQ(uloop_timeout_add(&r[1].t), -1);	// already pending

	Watchdog w;
	uloop_run();
	EXPECT_FALSE(w.fired);
	EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1}));
}

// Expiries are compared in whole milliseconds. Timer 0 at 900 us and timer 1 at 0 us count as
// equal, so insertion order decides; timer 3 at 100000 us is a full millisecond before timer 2 at
// 101500 us and overtakes it.
TEST_F(UloopTimer, OrderIsKeptToTheMillisecond)
{
	std::vector<int> order;
	Rec r[4];
	timeval base = mono_whole_second_ago();
	for (int i = 0; i < 4; i++) {
		r[i].id = i;
		r[i].order = &order;
		r[i].end_at = 4;
		r[i].t.cb = rec_cb;
		r[i].t.time = base;
	}
	// 0.9 ms later than its successor, but within the same millisecond: stays first
	r[0].t.time.tv_usec = 900;
	ASSERT_EQ(uloop_timeout_add(&r[0].t), 0);
	ASSERT_EQ(uloop_timeout_add(&r[1].t), 0);
	// 1.5 ms later: an earlier timer added afterwards goes before it
	r[2].t.time.tv_usec = 101500;
	r[3].t.time.tv_usec = 100000;
	ASSERT_EQ(uloop_timeout_add(&r[2].t), 0);
	ASSERT_EQ(uloop_timeout_add(&r[3].t), 0);

	Watchdog w;
	uloop_run();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 2}));
}

// Timer 1 is queued first but due after 40 ms, timer 2 after 1 ms, so expiry outranks insertion
// order.
TEST_F(UloopTimer, ShorterTimerAddedLaterRunsFirst)
{
	std::vector<int> order;
	Rec a, b;
	a.id = 1, b.id = 2;
	a.order = b.order = &order;
	a.end_at = b.end_at = 2;
	a.t.cb = b.t.cb = rec_cb;
	uloop_timeout_set(&a.t, 40);
	uloop_timeout_set(&b.t, 1);
	Watchdog w;
	uloop_run();
	EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// pending_in_cb and cancel_in_cb start with the opposite of what the rearm test expects, so the
// checks fail if the callback never wrote them.
struct Rearm {
	uloop_timeout t = {};
	int runs = 0;
	bool pending_in_cb = true;
	int cancel_in_cb = 0;
};

// A timer is already off the queue when its callback runs: pending is false and cancelling it
// returns -1. That is what lets the callback set the same timer again, here four times before the
// fifth run ends the loop.
TEST_F(UloopTimer, CallbackRearmsItsOwnTimer)
{
	Rearm r;
	r.t.cb = [](uloop_timeout *t) {
		Rearm *self = container_of(t, Rearm, t);
		self->pending_in_cb = t->pending;
		self->cancel_in_cb = uloop_timeout_cancel(t);
		if (++self->runs < 5)
			uloop_timeout_set(t, 1);
		else
			uloop_end();
	};
	uloop_timeout_set(&r.t, 0);
	Watchdog w;
	uloop_run();
	EXPECT_FALSE(w.fired);
	EXPECT_EQ(r.runs, 5);
	EXPECT_FALSE(r.pending_in_cb);
	EXPECT_EQ(r.cancel_in_cb, -1);
	EXPECT_FALSE(r.t.pending);
}

// Both timers are overdue with the same expiry, so a, added first, runs first and finds b still
// pending; the cancel therefore returns 0. The second iteration would catch a b that had merely
// been postponed.
TEST_F(UloopTimer, CallbackMayCancelAnotherDueTimer)
{
	struct Pair {
		uloop_timeout a = {}, b = {};
		int b_runs = 0;
	} p;
	timeval due = mono_whole_second_ago();
	p.a.time = p.b.time = due;
	p.a.cb = [](uloop_timeout *t) {
		Pair *self = container_of(t, Pair, a);
		EXPECT_EQ(uloop_timeout_cancel(&self->b), 0);
	};
	p.b.cb = [](uloop_timeout *t) { container_of(t, Pair, b)->b_runs++; };
	uloop_timeout_add(&p.a);
	uloop_timeout_add(&p.b);
	uloop_run_timeout(0);
	uloop_run_timeout(0);
	EXPECT_EQ(p.b_runs, 0);
	EXPECT_FALSE(p.b.pending);
}

// A delay of -50 puts the expiry in the past. The next timeout is then reported as 0, not as a
// negative number, because -1 means that no timer is pending.
TEST_F(UloopTimer, ZeroOrNegativeDelayIsDueAtTheNextIteration)
{
	Rearm r;
	r.t.cb = [](uloop_timeout *t) { container_of(t, Rearm, t)->runs++; };
	uloop_timeout_set(&r.t, -50);
	EXPECT_TRUE(r.t.pending);
	EXPECT_EQ(uloop_get_next_timeout(), 0);
	uloop_run_timeout(0);
	EXPECT_EQ(r.runs, 1);
	EXPECT_EQ(uloop_get_next_timeout(), -1);
}

// -1 stands for a timer that is not pending, both for the remaining time and for a repeated
// cancel. The lower bound of 9000 leaves a second of slack for a slow host. No callback is needed,
// as the timer is cancelled before any iteration.
TEST_F(UloopTimer, RemainingTime)
{
	uloop_timeout t = {};
	EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
	uloop_timeout_set(&t, 10000);
	int64_t left = uloop_timeout_remaining64(&t);
	EXPECT_GT(left, 9000);
	EXPECT_LE(left, 10000);
	int next = uloop_get_next_timeout();
	EXPECT_GT(next, 9000);
	EXPECT_LE(next, 10000);
	EXPECT_EQ(uloop_timeout_cancel(&t), 0);
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);
}

// An iteration runs the due timers first and waits afterwards. The timer cuts the 2000 ms wait
// short after about 20 ms, but its callback has to wait for the next iteration, which run_until
// supplies.
TEST_F(UloopTimer, RunTimeoutReturnsBeforeRunningATimerThatBecameDue)
{
	Rearm r;
	r.t.cb = [](uloop_timeout *t) { container_of(t, Rearm, t)->runs++; };
	uloop_timeout_set(&r.t, 20);
	uloop_run_timeout(2000);
	EXPECT_EQ(r.runs, 0);
	EXPECT_TRUE(run_until([&] { return r.runs == 1; }));
}

// uloop_run clears an earlier end request when it starts, so the timer still gets to run.
// Afterwards uloop_cancelled stays true, while uloop_cancelling() is false because no run is
// active any more.
TEST_F(UloopTimer, EndBeforeRunIsIgnored)
{
	Rearm r;
	r.t.cb = [](uloop_timeout *t) {
		container_of(t, Rearm, t)->runs++;
		uloop_end();
	};
	uloop_timeout_set(&r.t, 5);
	uloop_end();
	Watchdog w;
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(r.runs, 1);
	EXPECT_TRUE(uloop_cancelled);
	EXPECT_FALSE(uloop_cancelling());
}

TEST_F(UloopTimer, DoneCancelsPendingTimers)
{
	uloop_timeout t = {};
	uloop_timeout_set(&t, 1000);
	uloop_done();
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(uloop_get_next_timeout(), -1);
	// TearDown calls uloop_done again, so the test hands it an open loop.
	ASSERT_EQ(uloop_init(), 0);
}

using UloopSignal = LoopTest;

// A run ended by a signal returns the signal number, where a run ended by uloop_end returns 0.
TEST_F(UloopSignal, TerminationSignalsEndRunAndAreReturned)
{
	for (int signo : {SIGTERM, SIGINT}) {
		// Each signal gets a newly opened loop; the first pass discards the one from SetUp.
		uloop_done();
		ASSERT_EQ(uloop_init(), 0);
		struct Raiser {
			uloop_timeout t = {};
			int signo = 0;
			int after = 0;
		} r;
		r.signo = signo;
		r.t.cb = [](uloop_timeout *t) {
			Raiser *self = container_of(t, Raiser, t);
			kill(getpid(), self->signo);
			// the loop stops before the next wait, but this pass still finishes
			self->after++;
		};
		uloop_timeout_set(&r.t, 1);
		Watchdog w;
		EXPECT_EQ(uloop_run(), signo);
		EXPECT_FALSE(w.fired);
		EXPECT_EQ(r.after, 1);
		EXPECT_TRUE(uloop_cancelled);
	}
}

// The child holds its signal back until it reads a byte from the pipe, and that byte is written by
// a timer callback. SIGTERM therefore cannot arrive before uloop_run has started, where it would
// test something else.
TEST_F(UloopSignal, SignalFromAnotherProcessWakesABlockedLoop)
{
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		char c;
		// Only an interrupted read is repeated; a byte or end of file lets the child go on.
		while (read(go[0], &c, 1) < 0 && errno == EINTR) {
		}
		kill(getppid(), SIGTERM);
		// _exit leaves without the exit handlers and stdio buffers the child copied from the test
		// process.
		_exit(0);
	}
	close(go[0]);

	struct Starter {
		uloop_timeout t = {};
		int fd = -1;
	} s;
	s.fd = go[1];
	s.t.cb = [](uloop_timeout *t) {
		Starter *self = container_of(t, Starter, t);
		ssize_t n = write(self->fd, "g", 1);
		(void)n;
	};
	uloop_timeout_set(&s.t, 0);
	Watchdog w(10000);
	EXPECT_EQ(uloop_run(), SIGTERM);
	EXPECT_FALSE(w.fired);
	close(go[1]);
	int status;
	waitpid(child, &status, 0);	// may already be reaped by the loop
}

// Global because a signal handler is a plain function and cannot capture.
int custom_hits;

// Uses no fixture, since the handlers must be in place before uloop_init looks at them. SIGINT has
// a custom handler that must survive, while SIGTERM starts at its default and must be taken over,
// then given back by uloop_done.
TEST(UloopSignalSetup, ExistingHandlersAreLeftAloneAndDefaultsRestored)
{
	custom_hits = 0;
	struct sigaction sa = {};
	sa.sa_handler = [](int) { custom_hits++; };
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
	reset_signal(SIGTERM);
	reset_signal(SIGPIPE);

	ASSERT_EQ(uloop_init(), 0);
	struct sigaction cur;
	sigaction(SIGTERM, nullptr, &cur);
	EXPECT_NE(cur.sa_handler, SIG_DFL);
	// Without SA_RESTART a blocking call that the signal interrupts returns EINTR instead of being
	// resumed.
	EXPECT_EQ(cur.sa_flags & SA_RESTART, 0);
	sigaction(SIGPIPE, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_IGN);

	struct Raiser {
		uloop_timeout first = {}, second = {};
		int seconds = 0;
	} r;
	// The second timer is armed only after SIGINT was raised, so its run shows that the loop went
	// on past the signal.
	r.first.cb = [](uloop_timeout *t) {
		kill(getpid(), SIGINT);
		uloop_timeout_set(&container_of(t, Raiser, first)->second, 5);
	};
	r.second.cb = [](uloop_timeout *t) {
		container_of(t, Raiser, second)->seconds++;
		uloop_end();
	};
	uloop_timeout_set(&r.first, 0);
	{
		// The inner scope cancels the watchdog timer before uloop_done is called.
		Watchdog w;
		EXPECT_EQ(uloop_run(), 0);	// the custom SIGINT handler does not end the loop
		EXPECT_FALSE(w.fired);
	}
	EXPECT_EQ(custom_hits, 1);
	EXPECT_EQ(r.seconds, 1);

	uloop_done();
	sigaction(SIGINT, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, sa.sa_handler);
	sigaction(SIGTERM, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_DFL);
	sigaction(SIGPIPE, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_IGN);	// never restored

	// A custom SIGINT handler left behind would be respected by the next uloop_init, and later
	// tests that expect SIGINT to end the loop would fail.
	reset_signal(SIGINT);
	reset_signal(SIGPIPE);
}

// uloop_init replaces only a default handler; SIG_IGN counts as a choice already made by the
// program.
TEST(UloopSignalSetup, IgnoredSignalStaysIgnored)
{
	signal(SIGTERM, SIG_IGN);
	ASSERT_EQ(uloop_init(), 0);
	struct sigaction cur;
	sigaction(SIGTERM, nullptr, &cur);
	EXPECT_EQ(cur.sa_handler, SIG_IGN);
	uloop_done();
	reset_signal(SIGTERM);
	reset_signal(SIGINT);
	reset_signal(SIGPIPE);
	reset_signal(SIGCHLD);
}

// fd handling
struct Probe {
	uloop_fd fd = {};
	int calls = 0;
	unsigned int events = 0;
	bool eof = false, error = false, registered = false;
	bool consume = false;
	bool delete_in_cb = false;
	Probe *other = nullptr;	// deleted and closed by whichever runs first
	int *shared_calls = nullptr;
};

// Copies eof, error and registered as they are at the moment of the call, because the loop or a
// later delete may change them before the test looks.
void probe_cb(uloop_fd *u, unsigned int events)
{
	Probe *p = container_of(u, Probe, fd);
	p->calls++;
	if (p->shared_calls)
		(*p->shared_calls)++;
	p->events = events;
	p->eof = u->eof;
	p->error = u->error;
	p->registered = u->registered;
	if (p->consume) {
		char buf[64];
		while (read(u->fd, buf, sizeof(buf)) > 0) {
		}
	}
	// The fd is deleted from the loop before it is closed, while its number is still valid.
	// Setting it to -1 marks it as gone, and clearing its other pointer keeps a callback that
	// still ran for it from deleting the survivor in turn.
	if (p->other && p->other->fd.fd >= 0) {
		uloop_fd_delete(&p->other->fd);
		close(p->other->fd.fd);
		p->other->fd.fd = -1;
		p->other->other = nullptr;
	}
	if (p->delete_in_cb)
		uloop_fd_delete(u);
}

// Returning by value is fine only because the fd is not registered yet. After uloop_fd_add the
// loop refers to the struct by address, so the Probe must stay where it is until it is deleted.
Probe make_probe(int fd)
{
	Probe p;
	p.fd.fd = fd;
	p.fd.cb = probe_cb;
	return p;
}

using UloopFd = LoopTest;

// Plain TEST, so no uloop_init has opened a poll set for the add to use.
TEST(UloopFdWithoutInit, AddFails)
{
	SocketPair sp;
	Probe p = make_probe(sp.fd[0]);
	EXPECT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), -1);
	EXPECT_FALSE(p.fd.registered);
}

// The unread byte and the hangup arrive as one event, reported as plain ULOOP_READ with eof and
// error set. Without ULOOP_ERROR_CB the loop removes such an fd before calling back, so registered
// is already false inside the callback.
TEST_F(UloopFd, PeerClosedAfterWritingGivesReadWithEofAndErrorAndRemovesFd)
{
	SocketPair sp;
	ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
	sp.close_end(1);
	Probe p = make_probe(sp.fd[0]);
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), 0);
	ASSERT_TRUE(run_until([&] { return p.calls > 0; }));
	EXPECT_EQ(p.events, (unsigned int)ULOOP_READ);
	EXPECT_TRUE(p.eof);
	EXPECT_TRUE(p.error);
	EXPECT_FALSE(p.registered);
	EXPECT_EQ(p.fd.flags, 0);
	// removed: no more callbacks
	uloop_run_timeout(10);
	EXPECT_EQ(p.calls, 1);
}

// With ULOOP_ERROR_CB the loop leaves removal to the owner. The hangup condition never goes away,
// so the callback repeats on each poll until uloop_fd_delete is called.
TEST_F(UloopFd, ErrorCbKeepsFdRegisteredAndCallbacksRepeat)
{
	SocketPair sp;
	sp.close_end(1);
	Probe p = make_probe(sp.fd[0]);
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ | ULOOP_ERROR_CB), 0);
	ASSERT_TRUE(run_until([&] { return p.calls >= 3; }, 10, 100));
	EXPECT_TRUE(p.error);
	EXPECT_TRUE(p.eof);
	EXPECT_TRUE(p.registered);
	EXPECT_TRUE(p.fd.registered);
	uloop_fd_delete(&p.fd);
}

TEST_F(UloopFd, WriteWatchWithClosedPeerReportsErrorAndIsRemoved)
{
	SocketPair sp;
	sp.close_end(1);
	Probe p = make_probe(sp.fd[0]);
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_WRITE), 0);
	ASSERT_TRUE(run_until([&] { return p.calls > 0; }));
	EXPECT_TRUE(p.events & ULOOP_WRITE);
	EXPECT_TRUE(p.error);
	EXPECT_FALSE(p.registered);
}

// Both marks are set by hand first, as if left from an earlier use of the struct.
TEST_F(UloopFd, SuccessfulAddClearsEofAndError)
{
	SocketPair sp;
	Probe p = make_probe(sp.fd[0]);
	p.fd.eof = p.fd.error = true;
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
	EXPECT_FALSE(p.fd.eof);
	EXPECT_FALSE(p.fd.error);
	EXPECT_TRUE(p.fd.registered);
	EXPECT_EQ(p.fd.flags, ULOOP_READ | ULOOP_EDGE_TRIGGER);
	uloop_fd_delete(&p.fd);
}

// ULOOP_EDGE_TRIGGER alone names no direction to watch, so the add turns into a delete and reports
// success.
TEST_F(UloopFd, AddWithoutReadOrWriteDeletes)
{
	SocketPair sp;
	Probe p = make_probe(sp.fd[0]);
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), 0);
	EXPECT_EQ(uloop_fd_add(&p.fd, ULOOP_EDGE_TRIGGER), 0);
	EXPECT_FALSE(p.fd.registered);
	EXPECT_EQ(p.fd.flags, 0);
	EXPECT_EQ(uloop_fd_delete(&p.fd), 0);	// not registered: still 0
}

// The two ends of a socket pair have separate file status flags, so making one nonblocking cannot
// affect the check on the other.
TEST_F(UloopFd, NonblockIsSetOnFirstAddUnlessBlocking)
{
	SocketPair sp;
	Probe a = make_probe(sp.fd[0]);
	Probe b = make_probe(sp.fd[1]);
	ASSERT_EQ(uloop_fd_add(&a.fd, ULOOP_READ), 0);
	EXPECT_TRUE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK);
	ASSERT_EQ(uloop_fd_add(&b.fd, ULOOP_READ | ULOOP_BLOCKING), 0);
	EXPECT_FALSE(fcntl(sp.fd[1], F_GETFL) & O_NONBLOCK);

	// a re-add (modify) never touches the mode
	fcntl(sp.fd[0], F_SETFL, fcntl(sp.fd[0], F_GETFL) & ~O_NONBLOCK);
	ASSERT_EQ(uloop_fd_add(&a.fd, ULOOP_READ | ULOOP_WRITE), 0);
	EXPECT_FALSE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK);
	uloop_fd_delete(&a.fd);
	uloop_fd_delete(&b.fd);
}

TEST_F(UloopFd, SetCbHookSeesAddsAndDeletes)
{
	// Static because the hook is a plain function pointer and its lambda cannot capture; cleared
	// so that a repeated run starts empty.
	static std::vector<unsigned int> seen;
	seen.clear();
	uloop_fd_set_cb = [](uloop_fd *, unsigned int flags) { seen.push_back(flags); };
	SocketPair sp;
	Probe p = make_probe(sp.fd[0]);
	uloop_fd_add(&p.fd, ULOOP_READ);
	uloop_fd_add(&p.fd, ULOOP_READ | ULOOP_WRITE);
	uloop_fd_delete(&p.fd);
	uloop_fd_delete(&p.fd);
	// The hook is global and would otherwise stay active in the tests that follow.
	uloop_fd_set_cb = nullptr;
	// Four calls give three entries: a delete reports flags 0, and the second delete is not
	// reported since the fd was no longer registered.
	EXPECT_EQ(seen, (std::vector<unsigned int>{ULOOP_READ, ULOOP_READ | ULOOP_WRITE, 0}));
}

// Both sockets are readable before the first wait, yet each iteration hands out a single event.
// The total goes 1, then 2, with one call for each probe.
TEST_F(UloopFd, AtMostOneFdCallbackPerIteration)
{
	SocketPair s1, s2;
	ASSERT_EQ(write(s1.fd[1], "a", 1), 1);
	ASSERT_EQ(write(s2.fd[1], "b", 1), 1);
	int total = 0;
	Probe a = make_probe(s1.fd[0]);
	Probe b = make_probe(s2.fd[0]);
	a.shared_calls = b.shared_calls = &total;
	ASSERT_EQ(uloop_fd_add(&a.fd, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&b.fd, ULOOP_READ), 0);
	uloop_run_timeout(100);
	EXPECT_EQ(total, 1);
	uloop_run_timeout(0);	// the other queued event of the same batch
	EXPECT_EQ(total, 2);
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(b.calls, 1);
	uloop_fd_delete(&a.fd);
	uloop_fd_delete(&b.fd);
}

// Whichever probe runs first deletes and closes the other, whose event from the same batch must
// then be dropped. The order of the two is left open, so the test looks for the survivor instead
// of assuming it is a.
TEST_F(UloopFd, DeletingAnotherFdDropsItsQueuedEvent)
{
	SocketPair s1, s2;
	ASSERT_EQ(write(s1.fd[1], "a", 1), 1);
	ASSERT_EQ(write(s2.fd[1], "b", 1), 1);
	int total = 0;
	// Duplicates, because the callback closes them; closing the pair's own numbers would make
	// SocketPair close them a second time. The socket stays open through the original.
	Probe a = make_probe(dup(s1.fd[0]));
	Probe b = make_probe(dup(s2.fd[0]));
	a.shared_calls = b.shared_calls = &total;
	a.other = &b;
	b.other = &a;
	// The unread byte keeps the survivor readable, so without deleting itself it would be called
	// again and spoil the count.
	a.delete_in_cb = b.delete_in_cb = true;
	ASSERT_EQ(uloop_fd_add(&a.fd, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&b.fd, ULOOP_READ), 0);
	for (int i = 0; i < 5; i++)
		uloop_run_timeout(20);
	EXPECT_EQ(total, 1);
	Probe *survivor = a.fd.fd >= 0 ? &a : &b;
	EXPECT_EQ(survivor->calls, 1);
	EXPECT_FALSE(survivor->fd.registered);
	close(survivor->fd.fd);
}

// The loop must not touch the struct's old registration after the callback returns. The same
// struct then takes a new descriptor, possibly with the same number, and has to receive events as
// if it were new.
TEST_F(UloopFd, OwnFdDeletedAndClosedInCallbackThenStructReused)
{
	SocketPair s1;
	ASSERT_EQ(write(s1.fd[1], "a", 1), 1);
	Probe p = make_probe(dup(s1.fd[0]));
	p.fd.cb = [](uloop_fd *u, unsigned int) {
		Probe *self = container_of(u, Probe, fd);
		self->calls++;
		uloop_fd_delete(u);
		close(u->fd);
		u->fd = -1;
	};
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), 0);
	ASSERT_TRUE(run_until([&] { return p.calls == 1; }));
	uloop_run_timeout(10);
	EXPECT_EQ(p.calls, 1);

	SocketPair s2;
	ASSERT_EQ(write(s2.fd[1], "b", 1), 1);
	p.fd.fd = dup(s2.fd[0]);
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), 0);
	ASSERT_TRUE(run_until([&] { return p.calls == 2; }));
}

// Neither byte is read. The level-triggered fd stays ready and keeps firing, while the
// edge-triggered one stays silent after its first call until the write of "c" brings a new change.
TEST_F(UloopFd, LevelTriggeredRepeatsEdgeTriggeredFiresOncePerChange)
{
	SocketPair s1, s2;
	ASSERT_EQ(write(s1.fd[1], "a", 1), 1);
	ASSERT_EQ(write(s2.fd[1], "b", 1), 1);
	Probe level = make_probe(s1.fd[0]);
	Probe edge = make_probe(s2.fd[0]);
	ASSERT_EQ(uloop_fd_add(&level.fd, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&edge.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
	for (int i = 0; i < 8; i++)
		uloop_run_timeout(10);
	EXPECT_GE(level.calls, 3);
	EXPECT_EQ(edge.calls, 1);
	ASSERT_EQ(write(s2.fd[1], "c", 1), 1);
	// Several iterations are allowed, as the level-triggered fd is still ready and may take some
	// of them.
	ASSERT_TRUE(run_until([&] { return edge.calls == 2; }, 10, 50));
	uloop_fd_delete(&level.fd);
	uloop_fd_delete(&edge.fd);
}

// The first callback writes to its own peer and runs a nested iteration that picks up the new
// edge. Calling back at once would take depth to 2; the loop holds the event until the outer
// callback returns, so calls reaches 2 with max_depth still 1. An edge dropped here would not be
// reported again.
TEST_F(UloopFd, EdgeEventDuringOwnCallbackIsDeliveredAfterItReturns)
{
	struct Nested {
		uloop_fd fd = {};
		int peer = -1;
		int calls = 0;
		int depth = 0;
		int max_depth = 0;
		unsigned int last_events = 0;
	} n;
	SocketPair sp;
	ASSERT_EQ(write(sp.fd[1], "a", 1), 1);
	n.fd.fd = sp.fd[0];
	n.peer = sp.fd[1];
	n.fd.cb = [](uloop_fd *u, unsigned int events) {
		Nested *self = container_of(u, Nested, fd);
		self->calls++;
		self->last_events = events;
		if (++self->depth > self->max_depth)
			self->max_depth = self->depth;
		if (self->calls == 1) {
			ssize_t w = write(self->peer, "b", 1);
			(void)w;
			uloop_run_timeout(50);	// sees the new edge of this very fd
		}
		self->depth--;
	};
	ASSERT_EQ(uloop_fd_add(&n.fd, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
	ASSERT_TRUE(run_until([&] { return n.calls >= 2; }, 10, 50));
	EXPECT_EQ(n.calls, 2);
	EXPECT_EQ(n.max_depth, 1);
	EXPECT_EQ(n.last_events, (unsigned int)ULOOP_READ);
	uloop_fd_delete(&n.fd);
}

// Both fds are ready, but uloop_end takes effect before the second queued event is handed out, so
// total stays 1.
TEST_F(UloopFd, EndFromFdCallbackStopsAfterThatCallback)
{
	SocketPair s1, s2;
	ASSERT_EQ(write(s1.fd[1], "a", 1), 1);
	ASSERT_EQ(write(s2.fd[1], "b", 1), 1);
	int total = 0;
	Probe a = make_probe(s1.fd[0]);
	Probe b = make_probe(s2.fd[0]);
	a.shared_calls = b.shared_calls = &total;
	a.fd.cb = b.fd.cb = [](uloop_fd *u, unsigned int events) {
		probe_cb(u, events);
		uloop_end();
	};
	ASSERT_EQ(uloop_fd_add(&a.fd, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&b.fd, ULOOP_READ), 0);
	Watchdog w;
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_FALSE(w.fired);
	EXPECT_EQ(total, 1);
	uloop_fd_delete(&a.fd);
	uloop_fd_delete(&b.fd);
}

// uloop_done cancels timers but does not walk the fds, so their registered mark outlives the poll
// set it refers to.
TEST_F(UloopFd, DoneLeavesFdsMarkedRegistered)
{
	SocketPair sp;
	Probe p = make_probe(sp.fd[0]);
	ASSERT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), 0);
	uloop_done();
	EXPECT_TRUE(p.fd.registered);
	ASSERT_EQ(uloop_init(), 0);
	// re-adding the stale struct modifies an fd the new poll set does not know
	EXPECT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), -1);
	// Clearing the struct removes the stale mark, so the next add is a first registration again.
	// It also wipes fd and cb, which must both be set anew.
	p.fd = {};
	p.fd.fd = sp.fd[0];
	p.fd.cb = probe_cb;
	EXPECT_EQ(uloop_fd_add(&p.fd, ULOOP_READ), 0);
	uloop_fd_delete(&p.fd);
}

}  // namespace

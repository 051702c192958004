// Test helpers for code that runs the host uloop: init/done around each test, socket pairs, a watchdog
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/uloop.h>
}

// Ends a uloop_run that would otherwise hang and records that it had to.
struct Watchdog {
	uloop_timeout t = {};
	bool fired = false;

	explicit Watchdog(int ms = 3000)
	{
		t.cb = [](uloop_timeout *self) {
			container_of(self, Watchdog, t)->fired = true;
			uloop_end();
		};
		uloop_timeout_set(&t, ms);
	}
	~Watchdog() { uloop_timeout_cancel(&t); }
};

struct SocketPair {
	int fd[2] = {-1, -1};

	explicit SocketPair(int type = SOCK_STREAM)
	{
		if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd) < 0)
			fd[0] = fd[1] = -1;
	}
	~SocketPair()
	{
		close_end(0);
		close_end(1);
	}
	void close_end(int i)
	{
		if (fd[i] >= 0)
			close(fd[i]);
		fd[i] = -1;
	}
};

inline void reset_signal(int signo)
{
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(signo, &sa, nullptr);
}

class LoopTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
	void TearDown() override
	{
		uloop_done();
		reset_signal(SIGINT);
		reset_signal(SIGTERM);
		reset_signal(SIGCHLD);
		reset_signal(SIGPIPE);
	}

	// Runs single iterations until done() holds, at most n of them.
	template <typename F>
	static bool run_until(F done, int n = 50, int ms = 100)
	{
		for (int i = 0; i < n && !done(); i++)
			uloop_run_timeout(ms);
		return done();
	}
};

// Buffered streams of the host libubox over socket pairs: reading, compaction, stalls, EOF and writes
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop_fixture.h"

extern "C" {
#include <libubox/ustream.h>
}

namespace {

// Drives buffered streams over socket pairs and checks what the callbacks report. Stream wraps a
// ustream_fd; its static callbacks find their way back to the wrapper and log events, complete
// lines and drained byte counts. A test sets options, calls init, writes to the other end of the
// pair, runs the loop until the log shows the expected state, and then compares the log with the
// stream's own fields. ustream_free ends the stream's use but leaves the descriptor open.
struct Event {
	char kind;	// 'R' notify_read, 'S' notify_state, 'W' notify_write
	int bytes;
	bool eof;
	bool write_error;
};

struct Stream {
	ustream_fd sf = {};
	std::vector<Event> events;
	std::vector<std::string> lines;
	bool consume_lines = false;
	bool free_on_state = false;
	long front_offset = -1;	// consumed bytes at the front of the first buffer, at the last notify_read
	// Goes false at the first unterminated buffer and stays so, which lets a test check it once at
	// the end.
	bool nul_terminated = true;
	int written = 0;

	ustream *s() { return &sf.stream; }

	// Buffer sizes and string_data have to be set before this call, because initialising fills in
	// the fields still unset and registers the descriptor with the loop.
	void init(int fd)
	{
		sf.stream.notify_read = on_read;
		sf.stream.notify_state = on_state;
		sf.stream.notify_write = on_write;
		ustream_fd_init(&sf, fd);
	}

	// Works back from the address of the embedded stream, so it is valid just for a ustream that
	// sits inside a Stream. The Stream must also stay at its address while registered.
	static Stream *of(ustream *s) { return container_of(s, Stream, sf.stream); }

	// The event and the front offset are recorded before anything is consumed, so they describe
	// the buffer as the library handed it over.
	static void on_read(ustream *s, int bytes)
	{
		Stream *self = of(s);
		self->events.push_back({'R', bytes, s->eof, s->write_error});
		self->front_offset = s->r.head ? (long)(s->r.head->data - s->r.head->head) : -1;
		if (s->string_data) {
			int len;
			char *buf = ustream_get_read_buf(s, &len);
			// buf[len] is the byte just past the data, where string_data promises a zero.
			if (buf && buf[len] != 0)
				self->nul_terminated = false;
		}
		if (!self->consume_lines)
			return;
		// Consuming moves the start of the data, so the buffer is fetched again for each line.
		// With "abcdef\nxyz" the newline is at offset 6, 7 bytes are consumed, and "xyz" stays
		// buffered for the next notification.
		for (;;) {
			int len;
			char *buf = ustream_get_read_buf(s, &len);
			if (!buf)
				return;
			char *nl = (char *)memchr(buf, '\n', len);
			if (!nl)
				return;
			self->lines.emplace_back(buf, nl - buf);
			ustream_consume(s, (int)(nl - buf) + 1);
		}
	}

	static void on_state(ustream *s)
	{
		Stream *self = of(s);
		self->events.push_back({'S', 0, s->eof, s->write_error});
		// The event is logged first and nothing touches s after the free.
		if (self->free_on_state)
			ustream_free(s);
	}

	static void on_write(ustream *s, int bytes)
	{
		Stream *self = of(s);
		self->written += bytes;
	}

	int count(char kind) const
	{
		int n = 0;
		for (const auto &e : events)
			n += e.kind == kind;
		return n;
	}

	// The pointer leads into the events vector, so it is good only until the next event is logged.
	// It is null if no event of that kind exists.
	const Event *last(char kind) const
	{
		for (auto it = events.rbegin(); it != events.rend(); ++it)
			if (it->kind == kind)
				return &*it;
		return nullptr;
	}
};

// Repeats after short writes. A failed ASSERT here returns from this helper alone; the calling
// test carries on.
void write_all(int fd, const std::string &data)
{
	size_t off = 0;
	while (off < data.size()) {
		ssize_t n = write(fd, data.data() + off, data.size() - off);
		ASSERT_GT(n, 0) << strerror(errno);
		off += n;
	}
}

using Ustream = LoopTest;

TEST_F(Ustream, InitSetsDefaultsRegistersEdgeTriggeredAndMakesFdNonblocking)
{
	SocketPair sp;
	Stream st;
	st.sf.stream.r.buffer_len = 128;	// preset fields are kept
	st.init(sp.fd[0]);
	ustream *s = st.s();
	// Fields left at zero receive defaults: a single read buffer, and write buffers without an
	// upper limit (-1).
	EXPECT_EQ(s->r.min_buffers, 1);
	EXPECT_EQ(s->r.max_buffers, 1);
	EXPECT_EQ(s->r.buffer_len, 128);
	EXPECT_EQ(s->w.min_buffers, 2);
	EXPECT_EQ(s->w.max_buffers, -1);
	EXPECT_EQ(s->w.buffer_len, 256);
	EXPECT_TRUE(fcntl(sp.fd[0], F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(st.sf.fd.registered);
	EXPECT_EQ(st.sf.fd.flags, ULOOP_EDGE_TRIGGER | ULOOP_ERROR_CB | ULOOP_READ);
	ustream_free(s);
}

TEST_F(Ustream, PartialLinesAndTotalBufferedBytes)
{
	SocketPair sp;
	Stream st;
	st.consume_lines = true;
	st.init(sp.fd[0]);

	write_all(sp.fd[1], "abc");
	ASSERT_TRUE(run_until([&] { return st.count('R') == 1; }));
	EXPECT_EQ(st.events[0].bytes, 3);
	EXPECT_TRUE(st.lines.empty());

	write_all(sp.fd[1], "def\nxyz");
	ASSERT_TRUE(run_until([&] { return st.count('R') == 2; }));
	// the total of unconsumed bytes, not only the new ones
	EXPECT_EQ(st.events[1].bytes, 10);
	EXPECT_EQ(st.lines, (std::vector<std::string>{"abcdef"}));
	EXPECT_EQ(ustream_pending_data(st.s(), false), 3);
	int len;
	char *rest = ustream_get_read_buf(st.s(), &len);
	EXPECT_EQ(std::string(rest, len), "xyz");
	ustream_free(st.s());
}

TEST_F(Ustream, PartialLineIsMovedToTheFrontAndCompletedInPlace)
{
	SocketPair sp;
	Stream st;
	st.consume_lines = true;
	st.sf.stream.string_data = true;
	st.init(sp.fd[0]);

	// These 4000 bytes fit into one 4096-byte buffer. Taking the first line consumes 3000 of them
	// and leaves 1000.
	write_all(sp.fd[1], std::string(2999, 'a') + "\n" + std::string(1000, 'b'));
	ASSERT_TRUE(run_until([&] { return st.lines.size() == 1; }));
	EXPECT_EQ(ustream_pending_data(st.s(), false), 1000);
	// more than half of the buffer was consumed: the next reserve already moved the rest
	ASSERT_NE(st.s()->r.head, nullptr);
	EXPECT_EQ(st.s()->r.head->data, st.s()->r.head->head);

	size_t reads = st.count('R');
	// Without the move only 96 bytes would be free behind the 4000 already read, too few for the
	// 1501 sent here.
	write_all(sp.fd[1], std::string(1500, 'b') + "\n");
	ASSERT_TRUE(run_until([&] { return st.lines.size() == 2; }));
	// one read() filled the compacted buffer: the whole line was contiguous
	EXPECT_EQ(st.count('R'), (int)reads + 1);
	// The 1000 bytes kept from before plus the 1501 new ones.
	EXPECT_EQ(st.last('R')->bytes, 2501);
	EXPECT_EQ(st.front_offset, 0);
	EXPECT_EQ(st.lines[1], std::string(2500, 'b'));
	EXPECT_TRUE(st.nul_terminated);
	EXPECT_EQ(st.s()->r.buffers, 1);
	ustream_free(st.s());
}

TEST_F(Ustream, FullReadBufferStallsUntilTheConsumerConsumes)
{
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	ustream *s = st.s();

	// consume_lines is off, so nothing empties the buffer: 4096 bytes fill it and 904 wait in the
	// socket.
	write_all(sp.fd[1], std::string(5000, 'x'));
	ASSERT_TRUE(run_until([&] { return st.last('R') && st.last('R')->bytes == 4096; }));
	EXPECT_TRUE(ustream_read_buf_full(s));
	EXPECT_TRUE(s->read_blocked & READ_BLOCKED_FULL);
	EXPECT_FALSE(ustream_read_blocked(s));	// that is only the user's block
	EXPECT_FALSE(st.sf.fd.registered);	// neither READ nor WRITE left
	int reads = st.count('R');
	// Gives the loop several chances to deliver a read that must not come.
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(10);
	EXPECT_EQ(st.count('R'), reads);

	// Frees room for 100 bytes, which lifts the block and refills the buffer to 4096. That leaves
	// 904 - 100 = 804 bytes in the socket for the last read.
	ustream_consume(s, 100);
	EXPECT_FALSE(s->read_blocked & READ_BLOCKED_FULL);
	EXPECT_TRUE(st.sf.fd.registered);
	ASSERT_TRUE(run_until([&] { return st.count('R') > reads; }));
	EXPECT_EQ(st.last('R')->bytes, 4096);

	reads = st.count('R');
	ustream_consume(s, 4096);
	ASSERT_TRUE(run_until([&] { return st.count('R') > reads; }));
	EXPECT_EQ(st.last('R')->bytes, 804);
	ustream_free(s);
}

TEST_F(Ustream, MoreBuffersLetALineSpanThem)
{
	SocketPair sp;
	Stream st;
	st.sf.stream.r.buffer_len = 16;
	st.sf.stream.r.max_buffers = 4;
	st.init(sp.fd[0]);
	ustream *s = st.s();

	std::string data = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
	write_all(sp.fd[1], data);
	// 40 bytes in buffers of 16 take three of them: 16, 16 and 8.
	ASSERT_TRUE(run_until([&] { return ustream_pending_data(s, false) == 40; }));
	int len;
	// Returns the contiguous data of the first buffer only; ustream_read below copies across all
	// three.
	ustream_get_read_buf(s, &len);
	EXPECT_EQ(len, 16);
	EXPECT_EQ(s->r.buffers, 3);
	char out[64];
	EXPECT_EQ(ustream_read(s, out, sizeof(out)), 40);
	EXPECT_EQ(std::string(out, 40), data);
	EXPECT_EQ(ustream_pending_data(s, false), 0);
	EXPECT_EQ(ustream_get_read_buf(s, &len), nullptr);
	EXPECT_EQ(len, 0);
	ustream_free(s);
}

TEST_F(Ustream, UserReadBlockStopsPolling)
{
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	ustream *s = st.s();
	ustream_set_read_blocked(s, true);
	EXPECT_TRUE(ustream_read_blocked(s));
	EXPECT_FALSE(st.sf.fd.registered);
	write_all(sp.fd[1], "data");
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(10);
	EXPECT_EQ(st.count('R'), 0);
	// The four bytes arrived while the descriptor was unregistered, so lifting the block must make
	// the loop notice data that is already waiting.
	ustream_set_read_blocked(s, false);
	ASSERT_TRUE(run_until([&] { return st.count('R') == 1; }));
	EXPECT_EQ(st.events[0].bytes, 4);
	ustream_free(s);
}

TEST_F(Ustream, EofDeliversDataFirstAndStateLaterFromTheTimer)
{
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	write_all(sp.fd[1], "tail");
	// Closing before the loop runs means that data and end of file are both present at the first
	// poll.
	sp.close_end(1);

	uloop_run_timeout(1000);	// one iteration: the read callback
	ASSERT_EQ(st.events.size(), 1u);
	EXPECT_EQ(st.events[0].kind, 'R');
	EXPECT_EQ(st.events[0].bytes, 4);
	// The logged copy was taken during the callback, before the stream set eof; the live field
	// below is already true.
	EXPECT_FALSE(st.events[0].eof);
	EXPECT_TRUE(st.s()->eof);
	EXPECT_TRUE(st.s()->state_change.pending);

	uloop_run_timeout(0);	// the timer phase of the next iteration
	ASSERT_EQ(st.count('S'), 1);
	EXPECT_TRUE(st.last('S')->eof);
	// End of file also marks the write side as failed, so later writes are refused.
	EXPECT_TRUE(st.last('S')->write_error);
	EXPECT_FALSE(st.sf.fd.registered);
	ustream_free(st.s());
}

TEST_F(Ustream, StreamMayBeFreedInsideNotifyState)
{
	SocketPair sp;
	Stream st;
	st.free_on_state = true;
	st.init(sp.fd[0]);
	sp.close_end(1);
	ASSERT_TRUE(run_until([&] { return st.count('S') == 1; }));
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(10);
	EXPECT_EQ(st.count('S'), 1);
	EXPECT_GE(fcntl(sp.fd[0], F_GETFD), 0);	// freeing does not close the descriptor
	// The callback has already freed the stream, so this is a second free, which must do nothing.
	ustream_free(st.s());
}

TEST_F(Ustream, WriteToClosedPeerFailsOnceThenRefusesQuietly)
{
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	sp.close_end(1);

	// The first write reaches the socket and reports its failure as -1. From then on write_error
	// makes calls return 0 without trying again.
	EXPECT_EQ(ustream_write(st.s(), "abc", 3, false), -1);
	EXPECT_TRUE(st.s()->write_error);
	EXPECT_TRUE(st.s()->state_change.pending);
	EXPECT_EQ(ustream_write(st.s(), "abc", 3, false), 0);
	EXPECT_EQ(ustream_printf(st.s(), "%d", 42), 0);

	uloop_run_timeout(0);	// timers come first in an iteration
	// At least one, since the loop may go on to notice the closed peer. The first event stems from
	// the failed write alone, which is why its eof is false.
	ASSERT_GE(st.count('S'), 1);
	EXPECT_FALSE(st.events[0].eof);
	EXPECT_TRUE(st.events[0].write_error);
	ustream_free(st.s());
}

TEST_F(Ustream, PrintfOnClosedPeerReportsTheDirectFailure)
{
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	sp.close_end(1);
	// No write has failed on this stream yet, so the result is -1 and not the 0 of a stream
	// already in error.
	EXPECT_EQ(ustream_printf(st.s(), "%s", std::string(1000, 'p').c_str()), -1);
	EXPECT_TRUE(st.s()->write_error);
	ustream_free(st.s());
}

// Reading end for the write test. It sits on the same loop as the stream, so draining here and
// refilling there take turns.
struct Sink {
	uloop_fd fd = {};
	std::string got;
};

TEST_F(Ustream, WritesAreBufferedInOrderAndDrainedWhenWritable)
{
	SocketPair sp;
	int small = 4096;
	// A small send buffer makes the kernel take just part of the big write, so the rest has to be
	// queued.
	setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	Stream st;
	st.init(sp.fd[0]);
	ustream *s = st.s();

	std::string big(200000, 'A');
	// A changing letter at every 997th byte makes lost, repeated or swapped pieces visible in the
	// final comparison.
	for (size_t i = 0; i < big.size(); i += 997)
		big[i] = (char)('a' + (i / 997) % 26);
	EXPECT_EQ(ustream_write(s, big.data(), (int)big.size(), false), (int)big.size());
	// Bytes the kernel accepted at once. They are not reported through notify_write, so they are
	// subtracted from the expected total of written below.
	int direct = (int)big.size() - ustream_pending_data(s, true);
	EXPECT_GT(ustream_pending_data(s, true), 0);
	EXPECT_TRUE(st.sf.fd.flags & ULOOP_WRITE);

	// queued data keeps its place: later writes go behind it
	EXPECT_EQ(ustream_write(s, "tail-", 5, false), 5);
	std::string longline(300, 'L');
	EXPECT_EQ(ustream_printf(s, "%s|%d", longline.c_str(), 7), 302);

	Sink sink;
	sink.fd.fd = sp.fd[1];
	sink.fd.cb = [](uloop_fd *u, unsigned int) {
		Sink *self = container_of(u, Sink, fd);
		char buf[8192];
		ssize_t n;
		// Reads until nothing is left, which relies on the descriptor being nonblocking; otherwise
		// the last read would hang the loop.
		while ((n = read(u->fd, buf, sizeof(buf))) > 0)
			self->got.append(buf, n);
	};
	ASSERT_EQ(uloop_fd_add(&sink.fd, ULOOP_READ), 0);

	std::string expect = big + "tail-" + longline + "|7";
	ASSERT_TRUE(run_until([&] { return sink.got.size() >= expect.size(); }, 2000, 100));
	// Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200 kB.
	EXPECT_TRUE(sink.got == expect);
	EXPECT_EQ(ustream_pending_data(s, true), 0);
	EXPECT_EQ(st.written, (int)expect.size() - direct);
	// With the queue empty, write interest must go while read interest stays.
	EXPECT_FALSE(st.sf.fd.flags & ULOOP_WRITE);
	EXPECT_TRUE(st.sf.fd.flags & ULOOP_READ);
	// The loop holds a pointer to sink, so it is removed before sink leaves scope.
	uloop_fd_delete(&sink.fd);
	ustream_free(s);
}

TEST(UstreamFree, ZeroedNeverInitialisedStreamIsHarmless)
{
	ustream_fd sf = {};
	ustream_free(&sf.stream);
	ustream_free(&sf.stream);
	ustream plain = {};
	ustream_free(&plain);
}

TEST_F(Ustream, FreeTwiceKeepsDescriptorOpen)
{
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	write_all(sp.fd[1], "x");
	// Leaves one unread byte, so the first free has a buffer to release and the second finds none.
	ASSERT_TRUE(run_until([&] { return st.count('R') == 1; }));
	ustream_free(st.s());
	EXPECT_FALSE(st.sf.fd.registered);
	ustream_free(st.s());
	EXPECT_GE(fcntl(sp.fd[0], F_GETFD), 0);
	EXPECT_EQ(st.s()->r.head, nullptr);
}

TEST_F(Ustream, StringDataKeepsEachBufferTerminated)
{
	SocketPair sp;
	Stream st;
	st.sf.stream.string_data = true;
	st.consume_lines = true;
	st.init(sp.fd[0]);
	write_all(sp.fd[1], "one\ntwo\nthr");
	ASSERT_TRUE(run_until([&] { return st.lines.size() == 2; }));
	// The stream holds "thr" and its terminator; the new bytes must overwrite that terminator and
	// be followed by a fresh one.
	write_all(sp.fd[1], "ee\n");
	ASSERT_TRUE(run_until([&] { return st.lines.size() == 3; }));
	EXPECT_EQ(st.lines[2], "three");
	EXPECT_TRUE(st.nul_terminated);
	ustream_free(st.s());
}

TEST_F(Ustream, ConsumingMoreThanBufferedAborts)
{
	// This style starts the test program again and runs this test up to the death statement, so
	// the child builds its own socket pair and stream.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	SocketPair sp;
	Stream st;
	st.init(sp.fd[0]);
	write_all(sp.fd[1], "abc");
	ASSERT_TRUE(run_until([&] { return st.count('R') == 1; }));
	EXPECT_DEATH(ustream_consume(st.s(), 4), "");
	// The abort happened in the child, so the three bytes are still here, and consuming none of
	// them is allowed.
	ustream_consume(st.s(), 0);
	EXPECT_EQ(ustream_pending_data(st.s(), false), 3);
	ustream_free(st.s());
}

TEST(UstreamCalls, SetReadBlockedOnNoStreamAborts)
{
	// A plain fork: the emulator cannot run the test program again.
	GTEST_FLAG_SET(death_test_style, "fast");
	struct ustream *none = nullptr;
	EXPECT_DEATH(ustream_set_read_blocked(none, true), "NULL stream");
}

}  // namespace

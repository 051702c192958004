// ustream over a descriptor: edge-triggered uloop registration, read loop, direct and queued writes
#include <errno.h>
#include <unistd.h>

extern "C" {
#include <libubox/ustream.h>
}

#include "ubox-export.h"

namespace {

// Connects a ustream to a file descriptor through an edge-triggered uloop registration. Loop
// events reach fd_poll_events, which reads until the descriptor would block or the stream is full,
// then flushes queued output. set_uloop recomputes the event mask from the stream state after each
// change that matters. The stream core calls back through the function pointers set by
// ustream_fd_init.
ustream_fd *fd_stream(struct ustream *s)
{
	return container_of(s, struct ustream_fd, stream);
}

void set_uloop(struct ustream *s, bool write)
{
	struct ustream_fd *sf = fd_stream(s);
	// ULOOP_ERROR_CB keeps the loop from unregistering the descriptor on error, so that
	// fd_poll_events can handle it.
	unsigned int flags = ULOOP_EDGE_TRIGGER | ULOOP_ERROR_CB;

	if (!s->read_blocked && !s->eof)
		flags |= ULOOP_READ;

	if (write || (s->w.head && s->w.data_bytes && !s->write_error))
		flags |= ULOOP_WRITE;

	// Modifying an epoll entry makes it report conditions that already hold, so data that arrived
	// while reading was blocked is not lost. With neither direction wanted, this unregisters the
	// descriptor.
	uloop_fd_add(&sf->fd, flags);
}

void fd_set_read_blocked(struct ustream *s)
{
	set_uloop(s, false);
}

void read_pending(struct ustream_fd *sf, bool *more)
{
	struct ustream *s = &sf->stream;

	for (;;) {
		if (s->read_blocked)
			return;

		int buflen = 0;
		char *buf = ustream_reserve(s, 1, &buflen);
		// No room left; ustream_reserve has marked the stream as blocked, and consuming data
		// resumes reading.
		if (!buf)
			return;

		ssize_t len = read(sf->fd.fd, buf, buflen);
		if (len < 0) {
			if (errno == EINTR)
				continue;
			// Drained: only now will the edge trigger report new data.
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)
				return;
			// Other read errors are treated as end of file.
			len = 0;
		}

		if (!len) {
			if (!s->eof)
				ustream_state_change(s);
			s->eof = true;
			set_uloop(s, false);
			return;
		}

		ustream_fill_read(s, (int)len);
		*more = true;
	}
}

int fd_write(struct ustream *s, const char *buf, int buflen, bool)
{
	struct ustream_fd *sf = fd_stream(s);
	int ret = 0;

	while (buflen) {
		ssize_t len = write(sf->fd.fd, buf, buflen);
		if (len < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)
				break;
			return -1;
		}

		ret += (int)len;
		buf += len;
		buflen -= (int)len;
	}

	// The unsent rest may not be in the queue yet, so write events are requested explicitly.
	if (buflen)
		set_uloop(s, true);

	return ret;
}

bool fd_poll_events(struct ustream_fd *sf, unsigned int events)
{
	struct ustream *s = &sf->stream;
	bool more = false;

	if (events & ULOOP_READ)
		read_pending(sf, &more);

	if (events & ULOOP_WRITE) {
		bool no_more = ustream_write_pending(s);
		// The queue is empty, so write interest is dropped.
		if (no_more)
			set_uloop(s, false);
	}

	if (sf->fd.error && !s->write_error) {
		ustream_state_change(s);
		s->write_error = true;
		set_uloop(s, false);
	}

	return more;
}

// Acts as if both directions were ready; returns true if data was read.
bool fd_poll(struct ustream *s)
{
	return fd_poll_events(fd_stream(s), ULOOP_READ | ULOOP_WRITE);
}

void fd_uloop_cb(struct uloop_fd *fd, unsigned int events)
{
	fd_poll_events(container_of(fd, struct ustream_fd, fd), events);
}

void fd_free(struct ustream *s)
{
	// Only ends the registration; the descriptor stays open and is the caller's to close.
	uloop_fd_delete(&fd_stream(s)->fd);
}

}  // namespace

// The structure must be zeroed beforehand, apart from settings chosen on purpose: the defaults
// keep nonzero fields, and set_uloop reads the registration state and the write queue.
UBOX_API void ustream_fd_init(struct ustream_fd *sf, int fd)
{
	struct ustream *s = &sf->stream;

	ustream_init_defaults(s);

	sf->fd.fd = fd;
	sf->fd.cb = fd_uloop_cb;
	s->set_read_blocked = fd_set_read_blocked;
	s->write = fd_write;
	s->free = fd_free;
	s->poll = fd_poll;
	set_uloop(s, false);
}

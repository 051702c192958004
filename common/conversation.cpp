// conversation.cpp - one acquisition's conversation with a local daemon: connect with a limit, read turns, settle
#include "tarnlet-conversation.h"

#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

extern "C" {
#include <libubox/usock.h>
}

namespace tl {
namespace {

constexpr int SOCKET_FLAGS = USOCK_TCP | USOCK_NONBLOCK | USOCK_NUMERIC;

// Hands the data object over; the module's end comes first. Returns what the library does.
int hand_over(tl_conversation *c)
{
	if (c->daemon->end)
		c->daemon->end(c);
	json_object *result = c->result;
	c->result = nullptr;
	return tl_module_finish_acquire_data(c->record, result);
}

// Ends the running conversation: releases its socket, stream and timers, then hands over.
void end(tl_conversation *c)
{
	if (!c->running)
		return;
	ustream_free(&c->stream.stream);
	uloop_fd_delete(&c->connect_fd);
	if (c->connect_fd.fd >= 0)
		close(c->connect_fd.fd);
	c->connect_fd.fd = -1;
	uloop_timeout_cancel(&c->timeout);
	uloop_timeout_cancel(&c->resume);
	c->turn_bytes = 0;
	c->settled = false;
	c->running = false;
	hand_over(c);
}

void on_timeout(uloop_timeout *t)
{
	tl_conversation *c = container_of(t, tl_conversation, timeout);
	if (!c->settled)
		syslog(LOG_WARNING, "%sConnection with local %s instance timed out.", c->daemon->tag, c->daemon->name);
	end(c);
}

// The stream goes on reading after its notify_read returns, so a conversation that is over is
// not ended from there: reading stops and the end follows from the loop, at once.
void settle(tl_conversation *c)
{
	c->settled = true;
	ustream_set_read_blocked(&c->stream.stream, true);
	uloop_timeout_set(&c->timeout, 0);
}

// The stream reads on for as long as the socket has data, so a daemon that sends faster than
// the module handles its bytes would keep every other callback (the time limit, the bus)
// waiting. Reading pauses after a turn's bytes and goes on from the loop's next pass.
void on_resume(uloop_timeout *t)
{
	tl_conversation *c = container_of(t, tl_conversation, resume);
	c->turn_bytes = 0;
	if (c->running && !c->settled)
		ustream_set_read_blocked(&c->stream.stream, false);
}

void on_read(ustream *s, int)
{
	tl_conversation *c = container_of(s, tl_conversation, stream.stream);
	while (!c->settled) {
		int length = 0;
		char *data = ustream_get_read_buf(s, &length);
		if (!data || length <= 0)
			return;
		size_t used = 0;
		int step = c->daemon->read(c, data, static_cast<size_t>(length), &used);
		if (step == TL_CONVERSATION_OVER) {
			settle(c);
			return;
		}
		if (used > static_cast<size_t>(length))
			used = static_cast<size_t>(length);
		ustream_consume(s, static_cast<int>(used));
		c->turn_bytes += used;
		if (step == TL_CONVERSATION_AGAIN)
			continue;
		if (c->turn_bytes >= TL_CONVERSATION_READ_TURN_BYTES) {
			ustream_set_read_blocked(s, true);
			c->resume.cb = on_resume;
			uloop_timeout_set(&c->resume, 0);
			return;
		}
		if (used < static_cast<size_t>(length))
			return;
	}
}

void on_state(ustream *s)
{
	tl_conversation *c = container_of(s, tl_conversation, stream.stream);
	if (s->eof)
		end(c);
}

// A daemon that sent its bytes and closed before we looked still left them to read.
bool has_waiting_data(int fd)
{
	char byte;
	return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void on_connect(uloop_fd *fd, unsigned int)
{
	tl_conversation *c = container_of(fd, tl_conversation, connect_fd);
	if (fd->error || (fd->eof && !(c->daemon->speaks_first && has_waiting_data(fd->fd)))) {
		syslog(LOG_WARNING, "%sFailed to connect to local %s instance.", c->daemon->tag, c->daemon->name);
		end(c);
		return;
	}
	uloop_fd_delete(fd);
	ustream *s = &c->stream.stream;
	s->string_data = true;
	s->notify_read = on_read;
	s->notify_state = on_state;
	ustream_fd_init(&c->stream, fd->fd);
	if (c->daemon->request)
		tl_conversation_send(c, c->daemon->request);
}

}  // namespace
}  // namespace tl

int tl_conversation_start(struct tl_conversation *c, struct json_object *data)
{
	if (c->running || !c->daemon || !c->record) {
		json_object_put(data);
		return -1;
	}
	// Without a data object there is nothing to hand over: the module starts again one period later.
	c->result = data;
	if (!c->result) {
		syslog(LOG_WARNING, "%sNot enough memory to start an acquisition.", c->daemon->tag);
		tl_scheduler_retry_module(c->record);
		return -1;
	}
	if (c->daemon->begin && c->daemon->begin(c) != 0)
		return tl::hand_over(c);

	memset(&c->connect_fd, 0, sizeof c->connect_fd);
	memset(&c->stream, 0, sizeof c->stream);
	c->connect_fd.cb = tl::on_connect;
	c->connect_fd.fd = usock(tl::SOCKET_FLAGS, c->daemon->host, c->daemon->service);
	if (c->connect_fd.fd < 0) {
		syslog(LOG_WARNING, "%sFailed to connect to local %s instance.", c->daemon->tag, c->daemon->name);
		return tl::hand_over(c);
	}
	c->running = true;
	c->settled = false;
	c->turn_bytes = 0;
	// A daemon that talks first: go on once its first bytes are there (or the connection
	// failed). Otherwise once the connection is up, to write the request.
	uloop_fd_add(&c->connect_fd, c->daemon->speaks_first ? ULOOP_READ : ULOOP_WRITE);
	c->timeout.cb = tl::on_timeout;
	uloop_timeout_set(&c->timeout, TL_CONVERSATION_TIME_LIMIT_MS);
	return 0;
}

int tl_conversation_send(struct tl_conversation *c, const char *text)
{
	int length = static_cast<int>(strlen(text));
	return ustream_write(&c->stream.stream, text, length, false) > 0 || length == 0 ? 0 : -1;
}

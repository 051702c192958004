// server.cpp - the HTTP side: the listening socket, one record per connection, its limits and time limits
#include "server.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libubox/usock.h>
#include <libubox/ustream.h>
}

#include "request.h"
#include "response.h"
#include "target.h"
#include "textbuf.h"

namespace tl::exporter {

namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
// Connections taken from the listener per readiness, so that a flood does not hold the loop.
constexpr int ACCEPTS_PER_EVENT = 16;
constexpr int WRITE_BUFFER_BYTES = 4096;

enum class conn_state : uint8_t { reading, scraping, sending, closing };

struct connection {
	struct list_head list;
	server *srv;
	struct ustream_fd sfd;
	struct uloop_timeout timer;
	conn_state state;
	bool close_after;		// the connection ends with the answer being sent
	bool head_only;			// HEAD: no body
	bool peer_done;			// the client sent its last byte
	bool in_input;			// inside read_requests
	request req;
	selection sel;
	agent_call call;
	textbuf out;
	cache_reader reader;	// the answer may be the cache's text, read where the cache keeps it
};

connection *of_stream(ustream *s)
{
	return container_of(s, connection, sfd.stream);
}

void close_now(connection *c)
{
	if (c->call.active)
		agent_call_cancel(&c->call);
	uloop_timeout_cancel(&c->timer);
	cache_reader_done(&c->reader);
	ustream_free(&c->sfd.stream);
	close(c->sfd.fd.fd);
	textbuf_free(&c->out);
	list_del(&c->list);
	c->srv->count--;
	free(c);
}

void on_timer(uloop_timeout *t);

// Ends the connection from the event loop: the stream must not be freed inside its own read callback.
void close_soon(connection *c)
{
	c->state = conn_state::closing;
	ustream_set_read_blocked(&c->sfd.stream, true);
	uloop_timeout_set(&c->timer, 0);
}

void read_requests(connection *c);

void answer_sent(connection *c)
{
	if (c->close_after || c->peer_done)
		return close_soon(c);
	c->state = conn_state::reading;
	request_reset(&c->req);
	uloop_timeout_set(&c->timer, IDLE_TIMEOUT_MS);
	if (!c->in_input)
		read_requests(c);	// a request that came before this answer went out
}

// Sends the answer's text (c->out's, or the cache's that c reads) with a head in front of it;
// the stream keeps what the socket does not take.
void send_answer(connection *c, int status, std::string_view content_type)
{
	textbuf *text = c->reader.reading ? &c->srv->cache.text : &c->out;
	char head[TEXTBUF_HEAD_ROOM];
	size_t body = text->len;
	size_t n = response_head(head, sizeof head, status, content_type, body, c->close_after);
	if (!text->data || !n) {
		cache_reader_done(&c->reader);
		close_soon(c);
		return;
	}
	char *start = text->data + TEXTBUF_HEAD_ROOM - n;
	memcpy(start, head, n);
	c->state = conn_state::sending;
	uloop_timeout_set(&c->timer, SEND_TIMEOUT_MS);
	ustream_write(&c->sfd.stream, start, static_cast<int>(n + (c->head_only ? 0 : body)), false);
	cache_reader_done(&c->reader);
	// The storage stays for the connection's next answer: growing it anew for every scrape
	// costs more than the scrape's text itself.
	textbuf_clear(&c->out);
	if (c->state == conn_state::sending && !ustream_pending_data(&c->sfd.stream, true))
		answer_sent(c);
}

void send_plain(connection *c, int status, bool close)
{
	c->close_after = c->close_after || close;
	cache_reader_done(&c->reader);
	textbuf_clear(&c->out);
	textbuf_append(&c->out, response_reason(status));
	textbuf_append_char(&c->out, '\n');
	send_answer(c, status, PLAIN_TEXT);
}

void on_agent_data(agent_call *call, blob_attr *data)
{
	connection *c = container_of(call, connection, call);
	textbuf_clear(&c->out);
	cache_expose(&c->srv->cache, &c->out, data, &c->sel, &c->srv->options, &c->reader);
}

void on_agent_done(agent_call *call, bool answered)
{
	connection *c = container_of(call, connection, call);
	if (!answered || !call->got_data) {
		cache_reader_done(&c->reader);
		textbuf_clear(&c->out);
		expose_without_data(&c->out, answered, agent_call_left_out(call) ? 1 : 0);
	}
	if (c->out.failed)
		return send_plain(c, 500, true);
	send_answer(c, 200, EXPOSITION_CONTENT_TYPE);
}

void handle_request(connection *c)
{
	c->close_after = !c->req.keep_alive;
	c->head_only = c->req.method == request_method::head;
	target_result t = parse_target(request_target(&c->req), &c->sel);
	if (t == target_result::not_found)
		return send_plain(c, 404, false);
	if (c->req.method == request_method::other)
		return send_plain(c, 405, false);
	if (t == target_result::bad)
		return send_plain(c, 400, true);
	c->state = conn_state::scraping;
	uloop_timeout_cancel(&c->timer);	// the call has a time limit of its own
	textbuf_clear(&c->out);
	agent_call_start(&c->call, c->srv->agent, c->sel.count == 1 ? selection_name(&c->sel, 0) : nullptr,
			 on_agent_data, on_agent_done);
}

// Parses what has arrived, one request at a time; bytes of a later request wait in the stream.
void read_requests(connection *c)
{
	c->in_input = true;
	while (c->state == conn_state::reading) {
		int len = 0;
		char *data = ustream_get_read_buf(&c->sfd.stream, &len);
		if (!data || len <= 0)
			break;
		bool was_started = c->req.started;
		size_t used = request_feed(&c->req, data, static_cast<size_t>(len));
		ustream_consume(&c->sfd.stream, static_cast<int>(used));
		if (c->req.state == request_state::failed) {
			send_plain(c, c->req.status, true);
		} else if (c->req.state == request_state::done) {
			handle_request(c);
		} else if (!was_started && c->req.started) {
			uloop_timeout_set(&c->timer, HEAD_TIMEOUT_MS);
		}
	}
	c->in_input = false;
	if (c->state == conn_state::reading && c->peer_done)
		close_soon(c);		// the client is gone with its request unfinished
}

void on_read(ustream *s, int)
{
	connection *c = of_stream(s);
	if (c->state == conn_state::reading)
		read_requests(c);
}

void on_write(ustream *s, int)
{
	connection *c = of_stream(s);
	if (c->state == conn_state::sending && !ustream_pending_data(s, true))
		answer_sent(c);
}

void on_state(ustream *s)
{
	connection *c = of_stream(s);
	if (s->write_error)
		return close_now(c);
	if (s->eof) {
		c->peer_done = true;
		if (c->state == conn_state::reading)
			close_now(c);
	}
}

void on_timer(uloop_timeout *t)
{
	connection *c = container_of(t, connection, timer);
	if (c->state == conn_state::reading && c->req.started && !c->peer_done)
		return send_plain(c, 408, true);
	close_now(c);
}

// The one answer a connection past the limit gets, sent without waiting.
constexpr char BUSY[] =
	"HTTP/1.1 503 Service Unavailable\r\n"
	"Content-Type: text/plain; charset=utf-8\r\n"
	"Content-Length: 20\r\n"
	"Retry-After: 1\r\n"
	"Connection: close\r\n"
	"\r\n"
	"Service Unavailable\n";

void accept_one(server *srv, int fd)
{
	if (srv->count >= CONNECTIONS_MAX) {
		ssize_t sent = send(fd, BUSY, sizeof BUSY - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
		(void)sent;
		close(fd);
		return;
	}
	connection *c = static_cast<connection *>(calloc(1, sizeof *c));
	if (!c) {
		close(fd);
		return;
	}
	c->srv = srv;
	list_add_tail(&c->list, &srv->connections);
	srv->count++;
	c->timer.cb = on_timer;
	textbuf_init(&c->out, EXPOSITION_TEXT_MAX);
	cache_reader_init(&c->reader, &c->out);
	request_reset(&c->req);
	c->state = conn_state::reading;
	ustream *s = &c->sfd.stream;
	s->notify_read = on_read;
	s->notify_write = on_write;
	s->notify_state = on_state;
	s->w.buffer_len = WRITE_BUFFER_BYTES;
	ustream_fd_init(&c->sfd, fd);
	uloop_timeout_set(&c->timer, HEAD_TIMEOUT_MS);
}

void on_listener(uloop_fd *fd, unsigned int)
{
	server *srv = container_of(fd, server, listener);
	for (int i = 0; i < ACCEPTS_PER_EVENT; i++) {
		int client = accept4(fd->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (client < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;		// EAGAIN; or out of descriptors: the next readiness tries again
		}
		accept_one(srv, client);
	}
}

} // namespace

bool server_start(server *srv, const char *address, const char *port, agent_link *agent,
		  const exposition_options *options)
{
	memset(srv, 0, sizeof *srv);
	INIT_LIST_HEAD(&srv->connections);
	cache_init(&srv->cache, EXPOSITION_TEXT_MAX);
	srv->agent = agent;
	srv->options = *options;
	int fd = usock(USOCK_TCP | USOCK_SERVER | USOCK_NONBLOCK | USOCK_NUMERIC, address, port);
	if (fd < 0)
		return false;
	srv->listener.fd = fd;
	srv->listener.cb = on_listener;
	if (uloop_fd_add(&srv->listener, ULOOP_READ) != 0) {
		close(fd);
		srv->listener.fd = -1;
		return false;
	}
	return true;
}

void server_stop(server *srv)
{
	connection *c, *tmp;
	list_for_each_entry_safe(c, tmp, &srv->connections, list)
		close_now(c);
	if (srv->listener.fd >= 0 && srv->listener.registered)
		uloop_fd_delete(&srv->listener);
	if (srv->listener.fd >= 0)
		close(srv->listener.fd);
	srv->listener.fd = -1;
	cache_free(&srv->cache);
}

} // namespace tl::exporter

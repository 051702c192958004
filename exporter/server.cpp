// server.cpp - the HTTP side: the listening socket, one record per connection, its limits and time limits
#include "server.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
#include <libubox/usock.h>
}

#include "request.h"
#include "response.h"
#include "status.h"
#include "target.h"
#include "textbuf.h"

namespace tl::exporter {

namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
// Connections taken from the listener per readiness, so that a flood does not hold the loop.
constexpr int ACCEPTS_PER_EVENT = 16;

// reading: parsing requests (and dropping bodies); waiting: for the agent's answer; sending:
// an answer; lingering: shut for sending, dropping what still comes; closed: freed from the loop.
enum class conn_state : uint8_t { reading, waiting, sending, lingering, closed };

struct connection {
	struct list_head list;
	server *srv;
	struct uloop_fd fd;
	struct uloop_timeout timer;
	conn_state state;
	bool close_after;		// the connection ends with the answer being sent
	bool head_only;			// HEAD: no body
	bool peer_done;			// the client's end of stream was read: nothing more comes
	bool in_input;			// inside serve_input
	request req;
	selection sel;
	agent_waiter wait;
	uint64_t body_left;		// bytes of the last request's body still to be dropped
	size_t lingered;		// bytes dropped while lingering
	// The answer: its head (and a short body) in head, then the text of body.
	shared_text *body;
	// Before the body: the exporter's build and the agent's status of each module, the
	// connection's own (written for each answer); and the body waiting for that status.
	textbuf status;
	shared_text *pending;
	size_t head_len;
	size_t sent;			// bytes of head and body sent
	size_t in_start, in_len;	// unparsed bytes in input
	char head[CONNECTION_HEAD_BYTES];
	char input[CONNECTION_INPUT_BYTES];
};

void serve_input(connection *c);
void flush(connection *c);

void watch(connection *c, unsigned flags)
{
	if (flags)
		uloop_fd_add(&c->fd, flags);
	else if (c->fd.registered)
		uloop_fd_delete(&c->fd);
}

void drop_answer(connection *c)
{
	if (c->body)
		text_release(&c->srv->cache, c->body);
	if (c->pending)
		text_release(&c->srv->cache, c->pending);
	c->body = c->pending = nullptr;
	textbuf_free(&c->status);
	c->head_len = c->sent = 0;
}

void close_now(connection *c)
{
	agent_ask_cancel(&c->wait);
	uloop_timeout_cancel(&c->timer);
	drop_answer(c);
	watch(c, 0);
	close(c->fd.fd);
	list_del(&c->list);
	c->srv->count--;
	free(c);
}

// Ends the connection from the event loop, so that no caller up the stack meets a freed record.
void close_soon(connection *c)
{
	c->state = conn_state::closed;
	agent_ask_cancel(&c->wait);
	drop_answer(c);
	watch(c, 0);
	uloop_timeout_set(&c->timer, 0);
}

// The last answer is out: the client gets the end of the stream, and what it still sends is
// read and dropped until it closes, for a while.
void close_gracefully(connection *c)
{
	if (c->peer_done)
		return close_soon(c);
	shutdown(c->fd.fd, SHUT_WR);
	c->state = conn_state::lingering;
	c->lingered = 0;
	watch(c, ULOOP_READ);
	uloop_timeout_set(&c->timer, LINGER_TIMEOUT_MS);
}

void answer_sent(connection *c)
{
	drop_answer(c);
	if (c->close_after)
		return close_gracefully(c);
	c->state = conn_state::reading;
	request_reset(&c->req);
	uloop_timeout_set(&c->timer, c->body_left ? HEAD_TIMEOUT_MS : IDLE_TIMEOUT_MS);
	watch(c, ULOOP_READ);
	if (!c->in_input)
		serve_input(c);		// requests that came before this answer went out
}

// Sends what is left of the head and the body; the rest waits for the socket to drain.
void flush(connection *c)
{
	size_t status_len = c->body && !c->head_only ? c->status.len : 0;
	size_t body_len = c->body && !c->head_only ? c->body->text.len : 0;
	size_t total = c->head_len + status_len + body_len;
	while (c->sent < total) {
		iovec iov[3];
		int n = 0;
		if (c->sent < c->head_len)
			iov[n++] = {c->head + c->sent, c->head_len - c->sent};
		size_t at = c->head_len;
		if (status_len && c->sent < at + status_len) {
			size_t off = c->sent > at ? c->sent - at : 0;
			iov[n++] = {const_cast<char *>(textbuf_text(&c->status)) + off, status_len - off};
		}
		at += status_len;
		if (body_len) {
			size_t off = c->sent > at ? c->sent - at : 0;
			iov[n++] = {const_cast<char *>(textbuf_text(&c->body->text)) + off, body_len - off};
		}
		msghdr m = {};
		m.msg_iov = iov;
		m.msg_iovlen = static_cast<size_t>(n);
		ssize_t w = sendmsg(c->fd.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				watch(c, ULOOP_WRITE);
				return;
			}
			return close_soon(c);
		}
		c->sent += static_cast<size_t>(w);
	}
	answer_sent(c);
}

void start_answer(connection *c, size_t head_len, shared_text *body)
{
	c->head_len = head_len;
	c->body = body;
	c->sent = 0;
	c->state = conn_state::sending;
	uloop_timeout_set(&c->timer, SEND_TIMEOUT_MS);
	watch(c, 0);
	flush(c);
}

// An answer other than an exposition: the status's reason as its body, all in the head buffer.
void send_plain(connection *c, int status, bool close)
{
	c->close_after = c->close_after || close;
	std::string_view reason = response_reason(status);
	size_t body = reason.size() + 1;
	size_t n = response_head(c->head, sizeof c->head, status, PLAIN_TEXT, body, c->close_after);
	if (!n || n + body > sizeof c->head)
		return close_soon(c);
	if (!c->head_only) {
		memcpy(c->head + n, reason.data(), reason.size());
		c->head[n + reason.size()] = '\n';
		n += body;
	}
	start_answer(c, n, nullptr);
}

void send_text(connection *c, shared_text *t)
{
	size_t n = response_head(c->head, sizeof c->head, 200, EXPOSITION_CONTENT_TYPE, c->status.len + t->text.len,
				 c->close_after);
	if (!n) {
		text_release(&c->srv->cache, t);
		return close_soon(c);
	}
	start_answer(c, n, t);
}

// The answer with the status written before the body (status: the reply's data, or null).
void send_with_status(connection *c, const blob_attr *status)
{
	shared_text *t = c->pending;
	c->pending = nullptr;
	textbuf_init(&c->status, STATUS_TEXT_MAX);
	expose_status(&c->status, status, &c->sel);
	if (c->status.failed)
		textbuf_clear(&c->status);	// the body goes out whole without it
	send_text(c, t);
}

void on_status(agent_waiter *w, const agent_answer *answer)
{
	connection *c = container_of(w, connection, wait);
	send_with_status(c, answer->replied && answer->status == 0 ? answer->data : nullptr);
}

void on_answer(agent_waiter *w, const agent_answer *answer)
{
	connection *c = container_of(w, connection, wait);
	exposition_cache *cache = &c->srv->cache;
	data_answer result = get_data_result(answer, c->sel.count == 1);
	shared_text *t;
	if (result == data_answer::data) {
		t = cache_expose(cache, answer->data, &c->sel, &c->srv->options);
	} else {
		t = cache_small_text(cache);
		if (t)
			expose_without_data(&t->text, result != data_answer::down, result == data_answer::left_out ? 1 : 0);
		if (t && t->text.failed) {
			text_release(cache, t);
			t = nullptr;
		}
	}
	if (!t)
		return send_plain(c, 500, true);
	// Then the agent's status of its modules, when it answered; the same scrape's time limit.
	c->pending = t;
	const char *module = c->sel.count == 1 ? selection_name(&c->sel, 0) : nullptr;
	if (result != data_answer::data ||
	    !agent_ask(&c->wait, c->srv->agent, AGENT_OBJECT, AGENT_STATUS_METHOD, module, on_status))
		send_with_status(c, nullptr);
}

// How long a scrape with that timeout waits for the agent: nine tenths of it, so that the
// answer is written and sent within it, at least 100 ms.
int scrape_wait_ms(uint32_t timeout_ms)
{
	uint32_t wait = timeout_ms - timeout_ms / 10;
	return static_cast<int>(wait < SCRAPE_WAIT_MIN_MS ? SCRAPE_WAIT_MIN_MS : wait);
}

void handle_request(connection *c)
{
	c->close_after = !c->req.keep_alive;
	c->head_only = c->req.method == request_method::head;
	c->body_left = c->req.content_length;
	target_result t = parse_target(request_target(&c->req), &c->sel);
	if (t == target_result::not_found)
		return send_plain(c, 404, false);
	if (c->req.method == request_method::other)
		return send_plain(c, 405, false);
	if (t == target_result::bad)
		return send_plain(c, 400, true);
	c->state = conn_state::waiting;
	// The call has a time limit of its own; a scrape whose timeout is shorter is answered
	// before it runs out (agent_up 0 when the agent has not answered by then).
	uloop_timeout_cancel(&c->timer);
	if (c->req.scrape_timeout_ms)
		uloop_timeout_set(&c->timer, scrape_wait_ms(c->req.scrape_timeout_ms));
	watch(c, 0);
	const char *module = c->sel.count == 1 ? selection_name(&c->sel, 0) : nullptr;
	if (!agent_ask(&c->wait, c->srv->agent, AGENT_OBJECT, AGENT_METHOD, module, on_answer)) {
		agent_answer none{false, UBUS_STATUS_NO_MEMORY, nullptr};
		on_answer(&c->wait, &none);
	}
}

// Reads what the socket holds into the input buffer: bytes read, 0 at the end of the stream,
// -1 when nothing is waiting, -2 on an error.
ssize_t fill(connection *c)
{
	if (c->in_start) {
		memmove(c->input, c->input + c->in_start, c->in_len);
		c->in_start = 0;
	}
	for (;;) {
		ssize_t n = recv(c->fd.fd, c->input + c->in_len, sizeof c->input - c->in_len, MSG_DONTWAIT);
		if (n >= 0)
			return n;
		if (errno == EINTR)
			continue;
		return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
	}
}

void consume(connection *c, size_t n)
{
	c->in_start += n;
	c->in_len -= n;
	if (!c->in_len)
		c->in_start = 0;
}

// Parses what has arrived, one request at a time; bytes of a later request wait in the
// buffer, and in the socket while an answer is under way.
void serve_input(connection *c)
{
	c->in_input = true;
	while (c->state == conn_state::reading) {
		if (!c->in_len) {
			if (c->peer_done) {
				// Every request that came whole before the client's end is answered.
				close_soon(c);
				break;
			}
			ssize_t n = fill(c);
			if (n > 0)
				c->in_len = static_cast<size_t>(n);
			else if (n == 0)
				c->peer_done = true;
			else if (n == -1)
				break;		// the next readiness brings more
			else
				close_soon(c);
			continue;
		}
		if (c->body_left) {
			size_t n = c->in_len < c->body_left ? c->in_len : static_cast<size_t>(c->body_left);
			consume(c, n);
			c->body_left -= n;
			if (!c->body_left)
				uloop_timeout_set(&c->timer, IDLE_TIMEOUT_MS);
			continue;
		}
		bool was_started = c->req.started;
		size_t used = request_feed(&c->req, c->input + c->in_start, c->in_len);
		consume(c, used);
		if (c->req.state == request_state::failed) {
			send_plain(c, c->req.status, true);
		} else if (c->req.state == request_state::done) {
			handle_request(c);
		} else if (!was_started && c->req.started) {
			uloop_timeout_set(&c->timer, HEAD_TIMEOUT_MS);
		}
	}
	c->in_input = false;
}

// While lingering: what comes is dropped, the end of the stream or enough of it ends it.
void linger(connection *c)
{
	for (;;) {
		c->in_start = c->in_len = 0;
		ssize_t n = fill(c);
		if (n == -1)
			return;
		if (n <= 0)
			return close_soon(c);
		c->lingered += static_cast<size_t>(n);
		if (c->lingered >= LINGER_BYTES_MAX)
			return close_soon(c);
	}
}

void on_fd(uloop_fd *u, unsigned int events)
{
	connection *c = container_of(u, connection, fd);
	if (u->error) {
		// A reset, or both ends shut: nothing can be sent any more.
		close_soon(c);
		return;
	}
	if ((events & ULOOP_WRITE) && c->state == conn_state::sending)
		flush(c);
	else if ((events & ULOOP_READ) && c->state == conn_state::reading)
		serve_input(c);
	else if ((events & ULOOP_READ) && c->state == conn_state::lingering)
		linger(c);
}

void on_timer(uloop_timeout *t)
{
	connection *c = container_of(t, connection, timer);
	if (c->state == conn_state::waiting) {
		// The scrape's time is up before the agent's answer: answered as no answer (or,
		// waiting for the status, with the data and without the status).
		agent_ask_cancel(&c->wait);
		if (c->pending)
			return send_with_status(c, nullptr);
		agent_answer none{false, UBUS_STATUS_TIMEOUT, nullptr};
		return on_answer(&c->wait, &none);
	}
	if (c->state == conn_state::reading && c->req.started && !c->body_left)
		return send_plain(c, 408, true);
	close_now(c);
}

// The connections sending a text that must make room for a new one are closed.
void on_evict(exposition_cache *cache, shared_text *t)
{
	server *srv = container_of(cache, server, cache);
	connection *c;
	list_for_each_entry(c, &srv->connections, list)
		if (c->body == t)
			close_soon(c);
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
	c->fd.fd = fd;
	c->fd.cb = on_fd;
	c->timer.cb = on_timer;
	INIT_LIST_HEAD(&c->wait.list);
	request_reset(&c->req);
	c->state = conn_state::reading;
	if (uloop_fd_add(&c->fd, ULOOP_READ) != 0) {
		close(fd);
		free(c);
		return;
	}
	list_add_tail(&c->list, &srv->connections);
	srv->count++;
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
	cache_init(&srv->cache, on_evict);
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

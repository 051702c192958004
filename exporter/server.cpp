// server.cpp - the HTTP side: one record per connection, whom it serves, its limits and time limits
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "request.h"
#include "response.h"
#include "status.h"
#include "target.h"
#include "textbuf.h"

namespace tl::exporter {

namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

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
	bool gzip;			// the body is the text's gzip form
	bool peer_done;			// the client's end of stream was read: nothing more comes
	bool in_input;			// inside serve_input
	request req;
	selection sel;
	agent_waiter wait;
	char peer[INET6_ADDRSTRLEN];	// the client's address, for the log
	uint64_t body_left;		// bytes of the last request's body still to be dropped
	size_t lingered;		// bytes dropped while lingering
	// The answer: its head (and a short body) in head, then the text of body.
	shared_text *body;
	// Before the body: the exporter's build and the agent's status of each module, the
	// connection's own (written for each answer); and the body waiting for that status.
	textbuf status;
	shared_text *pending;
	gzip_text gz_head;		// in gzip: the header and those lines compressed
	char gz_trailer[GZIP_TRAILER_BYTES];
	size_t head_len;
	size_t sent;			// bytes of head and body sent
	size_t in_start, in_len;	// unparsed bytes in input
	char head[CONNECTION_HEAD_BYTES];
	char input[CONNECTION_INPUT_BYTES];
};

void serve_input(connection *c);
void flush(connection *c);

void on_log_timer(uloop_timeout *t)
{
	limited_log *l = container_of(t, limited_log, timer);
	if (!l->pending) {
		l->quiet = false;
		return;
	}
	l->say(l->pending, false, l->detail);
	l->pending = 0;
	uloop_timeout_set(&l->timer, l->interval_ms);
}

void log_refusal(limited_log *l, const char *detail)
{
	if (!l->quiet) {
		l->say(1, true, detail);
		l->quiet = true;
		uloop_timeout_set(&l->timer, l->interval_ms);
		return;
	}
	l->pending++;
	snprintf(l->detail, sizeof l->detail, "%s", detail);
}

void say_refused(size_t count, bool first, const char *from)
{
	if (first)
		syslog(LOG_NOTICE, "Refused a connection from %s: not in allowed_source.", from);
	else
		syslog(LOG_NOTICE, "Refused %zu more connections from outside allowed_source (the last from %s).", count, from);
}

void say_auth_failed(size_t count, bool first, const char *from)
{
	// Neither the user name nor the password given is written: either may be a password.
	if (first)
		syslog(LOG_NOTICE, "Wrong credentials in a request from %s.", from);
	else
		syslog(LOG_NOTICE, "Wrong credentials in %zu more requests (the last from %s).", count, from);
}

void limited_log_init(limited_log *l, int interval_ms, void (*say)(size_t, bool, const char *))
{
	memset(l, 0, sizeof *l);
	l->timer.cb = on_log_timer;
	l->interval_ms = interval_ms;
	l->say = say;
}

void address_text(const sockaddr *peer, char *out, size_t size)
{
	const void *addr = nullptr;
	int family = peer->sa_family;
	if (family == AF_INET) {
		addr = &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr;
	} else if (family == AF_INET6) {
		const in6_addr *a6 = &reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
		addr = a6;
		if (IN6_IS_ADDR_V4MAPPED(a6)) {
			family = AF_INET;
			addr = a6->s6_addr + 12;
		}
	}
	if (!addr || !inet_ntop(family, addr, out, static_cast<socklen_t>(size)))
		snprintf(out, size, "?");
}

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
	gzip_free(&c->gz_head);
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

// What an answer sends after its head (none for HEAD): plain, the connection's own lines (the
// exporter's build, the agent's status) and the text; in gzip, the gzip header with those lines
// compressed, the text's kept deflate stream and the trailer.
size_t body_parts(const connection *c, std::string_view parts[3])
{
	if (!c->body || c->head_only)
		return 0;
	if (c->gzip) {
		parts[0] = std::string_view(c->gz_head.data, c->gz_head.len);
		parts[1] = std::string_view(c->body->gz.data, c->body->gz.len);
		parts[2] = std::string_view(c->gz_trailer, GZIP_TRAILER_BYTES);
		return 3;
	}
	parts[0] = std::string_view(textbuf_text(&c->status), c->status.len);
	parts[1] = std::string_view(textbuf_text(&c->body->text), c->body->text.len);
	return 2;
}

// Sends what is left of the head and the body; the rest waits for the socket to drain.
void flush(connection *c)
{
	std::string_view parts[4];
	parts[0] = std::string_view(c->head, c->head_len);
	size_t n_parts = 1 + body_parts(c, parts + 1);
	size_t total = 0;
	for (size_t i = 0; i < n_parts; i++)
		total += parts[i].size();
	while (c->sent < total) {
		iovec iov[4];
		int n = 0;
		size_t at = 0;
		for (size_t i = 0; i < n_parts; i++) {
			size_t len = parts[i].size();
			if (len && c->sent < at + len) {
				size_t off = c->sent > at ? c->sent - at : 0;
				iov[n++] = {const_cast<char *>(parts[i].data()) + off, len - off};
			}
			at += len;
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
	size_t n = response_head(c->head, sizeof c->head,
				 response_fields{status, PLAIN_TEXT, body, c->close_after, false, false, status == 401});
	if (!n || n + body > sizeof c->head)
		return close_soon(c);
	if (!c->head_only) {
		memcpy(c->head + n, reason.data(), reason.size());
		c->head[n + reason.size()] = '\n';
		n += body;
	}
	start_answer(c, n, nullptr);
}

// An exposition: in its gzip form when the request takes it and it can be had.
void send_text(connection *c, shared_text *t)
{
	// gzip when the request takes it and both the text's and the own lines' forms can be had.
	c->gzip = c->req.gzip && text_gzip(t) &&
		  gzip_open(&c->gz_head, textbuf_text(&c->status), c->status.len);
	size_t length = c->status.len + t->text.len;
	if (c->gzip) {
		gzip_close(c->gz_trailer, &c->gz_head, &t->gz);
		length = c->gz_head.len + t->gz.len + GZIP_TRAILER_BYTES;
	}
	size_t n = response_head(c->head, sizeof c->head,
				 response_fields{200, EXPOSITION_CONTENT_TYPE, length, c->close_after, c->gzip, true, false});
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
	server *srv = c->srv;
	auth_result a = c->req.authorization_cut ? auth_result::wrong
						 : auth_check(&srv->access.auth, request_authorization(&c->req));
	if (a != auth_result::allowed) {
		if (a != auth_result::missing)
			log_refusal(&srv->auth_log, c->peer);
		return send_plain(c, 401, false);
	}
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

// The connections sending a text that must make room for a new one, or holding it until the
// agent's status is there, are closed.
void on_evict(exposition_cache *cache, shared_text *t)
{
	server *srv = container_of(cache, server, cache);
	connection *c;
	list_for_each_entry(c, &srv->connections, list)
		if (c->body == t || c->pending == t)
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

void accept_connection(server *srv, int fd, const sockaddr *peer)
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
	address_text(peer, c->peer, sizeof c->peer);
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

} // namespace

void server_init(server *srv, agent_link *agent, const exposition_options *options, const server_access *access)
{
	*srv = server{};
	INIT_LIST_HEAD(&srv->connections);
	cache_init(&srv->cache, on_evict);
	srv->agent = agent;
	srv->options = *options;
	srv->access = *access;
	limited_log_init(&srv->refused_log, REFUSED_LOG_INTERVAL_MS, say_refused);
	limited_log_init(&srv->auth_log, AUTH_LOG_INTERVAL_MS, say_auth_failed);
}

void server_take(server *srv, int fd, const sockaddr *peer)
{
	if (!prefix_allows(srv->access.sources, srv->access.n_sources, peer)) {
		// Nothing read, nothing sent: the refusal costs the accept and this close.
		close(fd);
		srv->refused++;
		char from[INET6_ADDRSTRLEN];
		address_text(peer, from, sizeof from);
		log_refusal(&srv->refused_log, from);
		return;
	}
	accept_connection(srv, fd, peer);
}

void server_stop(server *srv)
{
	connection *c, *tmp;
	list_for_each_entry_safe(c, tmp, &srv->connections, list)
		close_now(c);
	cache_free(&srv->cache);
	uloop_timeout_cancel(&srv->refused_log.timer);
	uloop_timeout_cancel(&srv->auth_log.timer);
}

} // namespace tl::exporter

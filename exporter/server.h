// server.h - the HTTP side: one record per connection, whom it serves, its limits and time limits
#ifndef TARNLET_EXPORTER_SERVER_H
#define TARNLET_EXPORTER_SERVER_H

#include <stddef.h>
#include <sys/socket.h>

extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include "access.h"
#include "agent.h"
#include "cache.h"
#include "exposition.h"

namespace tl::exporter {

// Connections served at once; one more is answered 503 and closed.
constexpr size_t CONNECTIONS_MAX = 16;
// A request's head (and its body) must be complete this long after a new connection or after
// its first byte.
constexpr int HEAD_TIMEOUT_MS = 5000;
// A kept-alive connection may wait this long for its next request.
constexpr int IDLE_TIMEOUT_MS = 20000;
// A client must take an answer within this time.
constexpr int SEND_TIMEOUT_MS = 20000;
// After its last answer a connection is shut for sending and waits this long, reading and
// dropping up to LINGER_BYTES_MAX, for the client to close its end, so that what the client
// still sends does not reset the connection before it has read the answer.
constexpr int LINGER_TIMEOUT_MS = 2000;
// Text of the exporter's build and the agent's status of every module of one answer.
constexpr size_t STATUS_TEXT_MAX = 1u << 20;
// The least time a scrape with a timeout of its own waits for the agent.
constexpr uint32_t SCRAPE_WAIT_MIN_MS = 100;
constexpr size_t LINGER_BYTES_MAX = 1u << 20;
// Bytes of a connection read ahead of its request parser.
constexpr size_t CONNECTION_INPUT_BYTES = 2048;
// A head (with the short body of an answer other than 200) is written here before it is sent.
constexpr size_t CONNECTION_HEAD_BYTES = 512;

// Memory, at worst: TEXTS_BYTES_MAX of texts with their gzip forms (cache.h), the reply twice
// (the call's copy and the cache's, up to 1 MiB each) and the bus library's receive buffer, and
// per connection its record (about 5 KiB) with its status lines (and their gzip form) while it
// answers; an answer is never copied per connection, and what a client does not read stays in
// the kernel's socket buffers. A connection refused for its source costs its accept and close.

// Who may read the metrics (the configuration's, for the process's life).
struct server_access {
	const net_prefix *sources;	// none: every source
	size_t n_sources;
	auth_config auth;
};

// Lines of the log about a kind of refusal: the first at once, then one a minute at most with
// the count since the line before, so that a flood of refusals does not flood the log.
struct limited_log {
	struct uloop_timeout timer;
	int interval_ms;
	bool quiet;			// a line was written within the interval
	size_t pending;			// refusals since
	char detail[64];		// the last one's source
	void (*say)(size_t count, bool first, const char *detail);
};

struct server {
	agent_link *agent;
	exposition_options options;
	server_access access;
	struct list_head connections;
	size_t count;
	exposition_cache cache;		// the texts being sent, the last one kept
	size_t refused;			// connections refused for their source
	limited_log refused_log;
	limited_log auth_log;
};

void server_init(server *srv, agent_link *agent, const exposition_options *options, const server_access *access);
// Serves a connection accepted from peer: one from a source outside the allowed networks is
// closed at once, before a byte of it is read.
void server_take(server *srv, int fd, const struct sockaddr *peer);
// Closes every connection.
void server_stop(server *srv);

} // namespace tl::exporter

#endif

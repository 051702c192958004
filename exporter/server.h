// server.h - the HTTP side: the listening socket, one record per connection, its limits and time limits
#ifndef TARNLET_EXPORTER_SERVER_H
#define TARNLET_EXPORTER_SERVER_H

#include <stddef.h>

extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include "agent.h"
#include "cache.h"
#include "exposition.h"

namespace tl::exporter {

// Connections served at once; one more is answered 503 and closed.
constexpr size_t CONNECTIONS_MAX = 16;
// A request's head must be complete this long after a new connection or after its first byte.
constexpr int HEAD_TIMEOUT_MS = 5000;
// A kept-alive connection may wait this long for its next request.
constexpr int IDLE_TIMEOUT_MS = 20000;
// A client must take an answer within this time.
constexpr int SEND_TIMEOUT_MS = 20000;
// Text of one exposition; a larger one is answered 500.
constexpr size_t EXPOSITION_TEXT_MAX = 4u << 20;

struct server {
	struct uloop_fd listener;
	agent_link *agent;
	exposition_options options;
	struct list_head connections;
	size_t count;
	exposition_cache cache;		// the last exposition, for a reply that has not changed
};

// Listens on address:port (numeric). False when the socket cannot be made.
bool server_start(server *srv, const char *address, const char *port, agent_link *agent,
		  const exposition_options *options);
// Closes the listener and every connection.
void server_stop(server *srv);

} // namespace tl::exporter

#endif

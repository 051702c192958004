// babel-collector.cpp - module "core.routing.babel": reads the local Babel daemon's state dump into the agent
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

extern "C" {
#include <libubox/uloop.h>
#include <libubox/usock.h>
#include <libubox/ustream.h>
}

#include "tarnlet-agent.h"
#include "tarnlet-json.h"

#include "babel-link-local.h"
#include "collector-limit.h"
#include "babel-lines.h"

namespace {

constexpr const char BABEL_HOST[] = "::1";
constexpr const char BABEL_SERVICE[] = "33123";
constexpr int BABEL_TIME_LIMIT_MS = 5000;
constexpr char DUMP_REQUEST[] = "dump\n";
/* Bytes of lines handled before the event loop gets its turn again (see babel_resume_cb). */
constexpr size_t BABEL_READ_TURN_BYTES = 64 * 1024;

/* The options of the agent section that override the limits, read once at start-up. */
constexpr const char OPTION_MAX_NEIGHBOURS[] = "babel_max_neighbours";
constexpr const char OPTION_MAX_EXPORTED_ROUTES[] = "babel_max_exported_routes";
constexpr const char OPTION_MAX_ROUTER_IDS[] = "babel_max_router_ids";

/* One acquisition at a time; this is its whole state. */
struct babel_state {
	bool ready;		/* no acquisition running (after babel_init) */
	bool complete;		/* the conversation is over; the end runs from the timer */
	tl_module_record *record;
	uloop_fd connect_fd;	/* its fd is the acquisition's socket until the end */
	ustream_fd stream;
	uloop_timeout timeout;
	json_object *result;
	babel_lines lines;
	size_t turn_bytes;	/* bytes of lines handled since the event loop last had its turn */
	uloop_timeout resume;	/* hands the loop its turn during a long conversation */
	int max_neighbours;	/* the limits of every conversation */
	int max_exported_routes;
	int max_router_ids;
	uloop_timeout retry;	/* a start that could not begin tries again one interval later */
};

babel_state state;

void babel_end_acquire(ustream *s)
{
	ustream_free(s);
	uloop_fd_delete(&state.connect_fd);
	if (state.connect_fd.fd >= 0)
		close(state.connect_fd.fd);
	state.connect_fd.fd = -1;
	uloop_timeout_cancel(&state.timeout);
	uloop_timeout_cancel(&state.resume);
	state.turn_bytes = 0;
	state.ready = true;
	state.complete = false;

	babel_lines_add_counts(&state.lines);
	babel_lines_release(&state.lines);
	json_object *result = state.result;
	state.result = nullptr;
	tl_module_finish_acquire_data(state.record, result);
}

void babel_timeout_cb(uloop_timeout *)
{
	if (!state.complete)
		syslog(LOG_WARNING, "routing-babel: Connection with local Babel instance timed out.");
	babel_end_acquire(&state.stream.stream);
}

/*
 * The conversation is over, but the stream is inside its read loop and must not
 * be released there: stop reading and end from the timer at once.
 */
void babel_complete(ustream *s)
{
	state.complete = true;
	ustream_set_read_blocked(s, true);
	uloop_timeout_set(&state.timeout, 0);
}

/*
 * The stream reads on for as long as the socket has data, so a daemon that sends lines
 * faster than they are handled would keep every other callback (the time limit, the bus)
 * waiting. Reading pauses after BABEL_READ_TURN_BYTES and goes on from the loop's next pass;
 * only an incomplete line is left in the stream then.
 */
void babel_resume_cb(uloop_timeout *)
{
	state.turn_bytes = 0;
	if (!state.ready && !state.complete)
		ustream_set_read_blocked(&state.stream.stream, false);
}

void babel_read_cb(ustream *s, int)
{
	while (!state.complete) {
		int length;
		char *data = ustream_get_read_buf(s, &length);
		if (!data || length <= 0)
			return;
		size_t used;
		int step = babel_lines_feed(&state.lines, data, (size_t)length, &used);
		if (step == BABEL_STEP_LIMIT) {
			if (state.lines.limit == BABEL_LIMIT_NEIGHBOURS)
				syslog(LOG_WARNING, "routing-babel: Dump exceeds the limit of %d neighbours (%s).",
				       state.max_neighbours, OPTION_MAX_NEIGHBOURS);
			else if (state.lines.limit == BABEL_LIMIT_EXPORTED_ROUTES)
				syslog(LOG_WARNING, "routing-babel: Dump exceeds the limit of %d exported routes (%s).",
				       state.max_exported_routes, OPTION_MAX_EXPORTED_ROUTES);
			else
				syslog(LOG_WARNING, "routing-babel: Dump exceeds the limit of %d router ids (%s).",
				       state.max_router_ids, OPTION_MAX_ROUTER_IDS);
			babel_complete(s);
			return;
		}
		if (step == BABEL_STEP_END) {
			babel_complete(s);
			return;
		}
		ustream_consume(s, (int)used);
		state.turn_bytes += used;
		if (step != BABEL_STEP_DUMP) {
			if (state.turn_bytes >= BABEL_READ_TURN_BYTES) {
				ustream_set_read_blocked(s, true);
				state.resume.cb = babel_resume_cb;
				uloop_timeout_set(&state.resume, 0);
			}
			return;
		}
		ustream_write(s, DUMP_REQUEST, sizeof DUMP_REQUEST - 1, false);
	}
}

void babel_state_cb(ustream *s)
{
	if (!s->eof || state.ready)
		return;
	babel_end_acquire(s);
}

/* A peer that sent its lines and closed before we looked still left them to read. */
bool has_waiting_data(int fd)
{
	char byte;
	return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void babel_connect_cb(uloop_fd *fd, unsigned int)
{
	if (fd->error || (fd->eof && !has_waiting_data(fd->fd))) {
		syslog(LOG_WARNING, "routing-babel: Failed to connect to local Babel instance.");
		babel_end_acquire(&state.stream.stream);
		return;
	}

	uloop_fd_delete(fd);
	memset(&state.stream, 0, sizeof state.stream);
	state.stream.stream.string_data = true;
	state.stream.stream.notify_read = babel_read_cb;
	state.stream.stream.notify_state = babel_state_cb;
	ustream_fd_init(&state.stream, fd->fd);
}

int babel_start_acquire(tl_module_record *record, ubus_context *, uci_context *);

void babel_retry_cb(uloop_timeout *)
{
	babel_start_acquire(state.record, nullptr, nullptr);
}

int babel_init(tl_module_record *record, ubus_context *, uci_context *uci)
{
	state.record = record;
	state.connect_fd.fd = -1;
	state.max_neighbours = collector_limit(uci, "routing-babel: ", OPTION_MAX_NEIGHBOURS, BABEL_DEFAULT_MAX_NEIGHBOURS);
	state.max_exported_routes =
		collector_limit(uci, "routing-babel: ", OPTION_MAX_EXPORTED_ROUTES, BABEL_DEFAULT_MAX_EXPORTED_ROUTES);
	state.max_router_ids = collector_limit(uci, "routing-babel: ", OPTION_MAX_ROUTER_IDS, BABEL_DEFAULT_MAX_ROUTER_IDS);
	state.ready = true;
	return 0;
}

int babel_start_acquire(tl_module_record *record, ubus_context *, uci_context *)
{
	(void)record;
	if (!state.ready)
		return -1;

	/*
	 * Without a data object there is nothing to hand over, and the library starts the
	 * module only after a hand-over: the module starts itself again one interval later.
	 */
	state.result = json_object_new_object();
	if (!state.result) {
		syslog(LOG_WARNING, "routing-babel: Not enough memory to start an acquisition.");
		state.retry.cb = babel_retry_cb;
		uloop_timeout_set(&state.retry, state.record->schedule_interval * 1000);
		return -1;
	}
	json_object *link_local = json_object_new_array();
	if (tl_json_add_literal(link_local, state.result, "link_local") == 0 && babel_link_local_add(link_local) != 0)
		syslog(LOG_WARNING, "routing-babel: Failed to obtain link-local addresses.");
	babel_lines_init(&state.lines, state.result);
	state.lines.max_neighbours = state.max_neighbours;
	state.lines.max_exported_routes = state.max_exported_routes;
	state.lines.max_router_ids = state.max_router_ids;

	state.connect_fd.cb = babel_connect_cb;
	state.connect_fd.fd = usock(USOCK_TCP | USOCK_NONBLOCK | USOCK_NUMERIC, BABEL_HOST, BABEL_SERVICE);
	if (state.connect_fd.fd < 0) {
		syslog(LOG_WARNING, "routing-babel: Failed to connect to local Babel instance.");
		json_object *result = state.result;
		state.result = nullptr;
		return tl_module_finish_acquire_data(state.record, result);
	}

	state.ready = false;
	state.complete = false;
	state.turn_bytes = 0;
	uloop_fd_add(&state.connect_fd, ULOOP_READ);
	state.timeout.cb = babel_timeout_cb;
	uloop_timeout_set(&state.timeout, BABEL_TIME_LIMIT_MS);
	return 0;
}

} // namespace

TL_MODULE("core.routing.babel", "tarnlet developers", 1, babel_init, babel_start_acquire, 30);

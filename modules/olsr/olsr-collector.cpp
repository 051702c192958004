// olsr-collector.cpp - the core.routing.olsr module: its record and one jsoninfo conversation per acquisition
#include <string.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
#include <libubox/usock.h>
#include <libubox/ustream.h>
}

#include <json-c/json.h>

#include "collector-limit.h"
#include "olsr-answer.h"
#include "tarnlet-agent.h"

namespace olsr {
namespace {

constexpr const char *OLSR_HOST = "127.0.0.1";
constexpr const char *OLSR_SERVICE = "9090";
constexpr int OLSR_SOCKET_FLAGS = USOCK_TCP | USOCK_NONBLOCK | USOCK_NUMERIC;
constexpr const char *OLSR_REQUEST = "/config/interfaces/links\n";
constexpr int OLSR_TIME_LIMIT_MS = 5000;
// Answer bytes parsed before the event loop gets its turn again (see olsr_resume_cb).
constexpr int OLSR_READ_TURN_BYTES = 64 * 1024;

constexpr const char *MSG_CONNECT_FAILED = "routing-olsr: Failed to connect to local OLSR instance.";
constexpr const char *MSG_TIMED_OUT = "routing-olsr: Connection with local OLSR instance timed out.";
constexpr const char *MSG_PARSE_ERROR = "routing-olsr: Parse error while processing jsoninfo output.";
constexpr const char *MSG_NO_MEMORY = "routing-olsr: Not enough memory to start an acquisition.";

// The options of the agent section that override the limits, read once at start-up.
constexpr const char *OPTION_ANSWER_BYTES = "olsr_max_answer_bytes";
constexpr const char *OPTION_ANSWER_VALUES = "olsr_max_answer_values";

// The running acquisition; the module runs at most one at a time.
struct olsr_state {
	bool ready;          // no acquisition running (once initialised)
	bool settled;        // the answer is complete or invalid; the acquisition ends on the next timer pass
	tl_module_record *record;
	uloop_fd connect_fd;  // its fd is the acquisition's socket until the acquisition ends
	ustream_fd stream;
	uloop_timeout timeout;  // the time limit, then the deferred end of a settled answer
	json_tokener *tokener;
	json_object *result;
	int turn_bytes;         // answer bytes parsed since the event loop last had its turn
	uloop_timeout resume;   // hands the loop its turn during a long answer
	olsr_limits limits;
	olsr_tally tally;       // what the running acquisition has received
	uloop_timeout retry;    // a start that could not begin tries again one interval later
};

olsr_state state;

// Ends the running acquisition: releases everything it holds, then hands the data object over.
void olsr_end_acquire(ustream *s)
{
	if (state.ready)
		return;
	ustream_free(s);
	uloop_fd_delete(&state.connect_fd);
	if (state.connect_fd.fd >= 0)
		close(state.connect_fd.fd);
	state.connect_fd.fd = -1;
	json_tokener_free(state.tokener);
	state.tokener = nullptr;
	uloop_timeout_cancel(&state.timeout);
	uloop_timeout_cancel(&state.resume);
	state.turn_bytes = 0;
	state.settled = false;
	state.ready = true;
	json_object *result = state.result;
	state.result = nullptr;
	tl_module_finish_acquire_data(state.record, result);
}

void olsr_timeout_cb(uloop_timeout *)
{
	syslog(LOG_WARNING, "%s", MSG_TIMED_OUT);
	olsr_end_acquire(&state.stream.stream);
}

void olsr_settled_cb(uloop_timeout *)
{
	olsr_end_acquire(&state.stream.stream);
}

// The stream goes on reading after its notify_read returns, so an answer that has
// settled is not ended from there: reading stops and the end follows from the loop.
void olsr_settle(ustream *s)
{
	state.settled = true;
	ustream_set_read_blocked(s, true);
	state.timeout.cb = olsr_settled_cb;
	uloop_timeout_set(&state.timeout, 0);
}

// The stream reads on for as long as the socket has data, so a peer that sends faster than
// the answer is parsed would keep every other callback (the time limit, the bus) waiting.
// Reading pauses after OLSR_READ_TURN_BYTES and goes on from the loop's next pass.
void olsr_resume_cb(uloop_timeout *)
{
	state.turn_bytes = 0;
	if (!state.ready && !state.settled)
		ustream_set_read_blocked(&state.stream.stream, false);
}

void olsr_read_cb(ustream *s, int)
{
	if (state.settled)
		return;
	for (;;) {
		int length = 0;
		char *chunk = ustream_get_read_buf(s, &length);
		if (!chunk || length <= 0)
			return;
		olsr_limit over = olsr_tally_chunk(&state.tally, state.limits, chunk, static_cast<size_t>(length));
		if (over != OLSR_WITHIN_LIMITS) {
			ustream_consume(s, length);
			if (over == OLSR_OVER_BYTES)
				syslog(LOG_WARNING, "routing-olsr: Answer exceeds the limit of %zu bytes (%s).",
				       state.limits.answer_bytes, OPTION_ANSWER_BYTES);
			else
				syslog(LOG_WARNING, "routing-olsr: Answer exceeds the limit of %zu values (%s).",
				       state.limits.answer_values, OPTION_ANSWER_VALUES);
			olsr_settle(s);
			return;
		}
		olsr_feed fed = olsr_feed_answer(state.tokener, chunk, length, state.result);
		ustream_consume(s, length);
		if (fed == OLSR_FEED_MORE) {
			state.turn_bytes += length;
			if (state.turn_bytes >= OLSR_READ_TURN_BYTES) {
				ustream_set_read_blocked(s, true);
				state.resume.cb = olsr_resume_cb;
				uloop_timeout_set(&state.resume, 0);
				return;
			}
			continue;
		}
		if (fed == OLSR_FEED_INVALID)
			syslog(LOG_WARNING, "%s", MSG_PARSE_ERROR);
		olsr_settle(s);
		return;
	}
}

void olsr_state_cb(ustream *s)
{
	if (s->eof)
		olsr_end_acquire(s);
}

void olsr_connect_cb(uloop_fd *fd, unsigned int)
{
	if (fd->eof || fd->error) {
		syslog(LOG_WARNING, "%s", MSG_CONNECT_FAILED);
		olsr_end_acquire(&state.stream.stream);
		return;
	}
	uloop_fd_delete(&state.connect_fd);
	ustream *s = &state.stream.stream;
	s->string_data = true;
	s->notify_read = olsr_read_cb;
	s->notify_state = olsr_state_cb;
	ustream_fd_init(&state.stream, state.connect_fd.fd);
	ustream_printf(s, "%s", OLSR_REQUEST);
}

int olsr_start_acquire(tl_module_record *, ubus_context *, uci_context *);

void olsr_retry_cb(uloop_timeout *)
{
	olsr_start_acquire(state.record, nullptr, nullptr);
}

int olsr_init(tl_module_record *record, ubus_context *, uci_context *uci)
{
	state.record = record;
	state.limits.answer_bytes = static_cast<size_t>(
		collector_limit(uci, "routing-olsr: ", OPTION_ANSWER_BYTES, static_cast<int>(OLSR_DEFAULT_LIMITS.answer_bytes)));
	state.limits.answer_values = static_cast<size_t>(
		collector_limit(uci, "routing-olsr: ", OPTION_ANSWER_VALUES, static_cast<int>(OLSR_DEFAULT_LIMITS.answer_values)));
	state.ready = true;
	return 0;
}

int olsr_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	if (!state.ready)
		return -1;
	// Without a data object there is nothing to hand over, and the library starts the
	// module only after a hand-over: the module starts itself again one interval later.
	state.result = json_object_new_object();
	if (!state.result) {
		syslog(LOG_WARNING, "%s", MSG_NO_MEMORY);
		state.retry.cb = olsr_retry_cb;
		uloop_timeout_set(&state.retry, state.record->schedule_interval * 1000);
		return -1;
	}
	// Without a tokener the acquisition fails at once and hands over its empty object.
	state.tokener = json_tokener_new();
	if (!state.tokener) {
		syslog(LOG_WARNING, "%s", MSG_NO_MEMORY);
		json_object *result = state.result;
		state.result = nullptr;
		return tl_module_finish_acquire_data(state.record, result);
	}
	memset(&state.connect_fd, 0, sizeof state.connect_fd);
	memset(&state.stream, 0, sizeof state.stream);
	state.connect_fd.cb = olsr_connect_cb;
	state.connect_fd.fd = usock(OLSR_SOCKET_FLAGS, OLSR_HOST, OLSR_SERVICE);
	if (state.connect_fd.fd < 0) {
		syslog(LOG_WARNING, "%s", MSG_CONNECT_FAILED);
		json_tokener_free(state.tokener);
		state.tokener = nullptr;
		json_object *result = state.result;
		state.result = nullptr;
		return tl_module_finish_acquire_data(state.record, result);
	}
	state.ready = false;
	state.settled = false;
	state.turn_bytes = 0;
	state.tally = {};
	uloop_fd_add(&state.connect_fd, ULOOP_WRITE);
	state.timeout.cb = olsr_timeout_cb;
	uloop_timeout_set(&state.timeout, OLSR_TIME_LIMIT_MS);
	return 0;
}

}  // namespace
}  // namespace olsr

TL_MODULE("core.routing.olsr", "tarnlet developers", 1, olsr::olsr_init, olsr::olsr_start_acquire, 30);

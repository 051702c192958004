// olsr-collector.cpp - the core.routing.olsr module: one jsoninfo conversation with the local OLSR daemon per acquisition
#include <syslog.h>

#include <json-c/json.h>

#include "olsr-answer.h"
#include "tarnlet-agent.h"
#include "tarnlet-conversation.h"

namespace olsr {
namespace {

constexpr const char *TAG = "routing-olsr: ";
constexpr const char *MSG_PARSE_ERROR = "routing-olsr: Parse error while processing jsoninfo output.";
constexpr const char *MSG_NO_MEMORY = "routing-olsr: Not enough memory to start an acquisition.";

// The options of the agent section that override the limits, read once at start-up.
constexpr const char *OPTION_ANSWER_BYTES = "olsr_max_answer_bytes";
constexpr const char *OPTION_ANSWER_VALUES = "olsr_max_answer_values";

// The module runs at most one acquisition at a time.
struct olsr_state {
	tl_conversation talk;
	json_tokener *tokener;  // the running acquisition's parser
	olsr_limits limits;
	olsr_tally tally;       // what the running acquisition has received
};

olsr_state state;

// Without a tokener the acquisition ends at once and hands over its empty object.
int olsr_begin(tl_conversation *)
{
	state.tally = {};
	state.tokener = json_tokener_new();
	if (!state.tokener) {
		syslog(LOG_WARNING, "%s", MSG_NO_MEMORY);
		return -1;
	}
	return 0;
}

// The answer is parsed chunk by chunk; the data object is filled once it is complete.
int olsr_read(tl_conversation *c, char *chunk, size_t length, size_t *used)
{
	*used = length;
	olsr_limit over = olsr_tally_chunk(&state.tally, state.limits, chunk, length);
	if (over == OLSR_OVER_BYTES) {
		syslog(LOG_WARNING, "routing-olsr: Answer exceeds the limit of %zu bytes (%s).", state.limits.answer_bytes,
		       OPTION_ANSWER_BYTES);
		return TL_CONVERSATION_OVER;
	}
	if (over == OLSR_OVER_VALUES) {
		syslog(LOG_WARNING, "routing-olsr: Answer exceeds the limit of %zu values (%s).",
		       state.limits.answer_values, OPTION_ANSWER_VALUES);
		return TL_CONVERSATION_OVER;
	}
	olsr_feed fed = olsr_feed_answer(state.tokener, chunk, static_cast<int>(length), c->result);
	if (fed == OLSR_FEED_MORE)
		return TL_CONVERSATION_WAIT;
	if (fed == OLSR_FEED_INVALID)
		syslog(LOG_WARNING, "%s", MSG_PARSE_ERROR);
	return TL_CONVERSATION_OVER;
}

void olsr_end(tl_conversation *)
{
	if (state.tokener)
		json_tokener_free(state.tokener);
	state.tokener = nullptr;
}

// The daemon answers one request line with one JSON object.
constexpr tl_daemon OLSR_DAEMON = {
	TAG, "OLSR", "127.0.0.1", "9090", "/config/interfaces/links\n", false, olsr_begin, olsr_read, olsr_end,
};

int olsr_init(tl_module_record *record, ubus_context *, uci_context *uci)
{
	state.limits.answer_bytes = static_cast<size_t>(
		tl_uci_get_limit(uci, TAG, OPTION_ANSWER_BYTES, static_cast<int>(OLSR_DEFAULT_LIMITS.answer_bytes)));
	state.limits.answer_values = static_cast<size_t>(
		tl_uci_get_limit(uci, TAG, OPTION_ANSWER_VALUES, static_cast<int>(OLSR_DEFAULT_LIMITS.answer_values)));
	state.talk.record = record;
	state.talk.daemon = &OLSR_DAEMON;
	return 0;
}

int olsr_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	return tl_conversation_start(&state.talk, json_object_new_object());
}

}  // namespace
}  // namespace olsr

TL_MODULE("core.routing.olsr", "tarnlet developers", 1, olsr::olsr_init, olsr::olsr_start_acquire, 30);

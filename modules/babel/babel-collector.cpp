// babel-collector.cpp - module "core.routing.babel": reads the local Babel daemon's state dump into the agent
#include <syslog.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"
#include "tarnlet-conversation.h"
#include "tarnlet-json.h"

#include "babel-link-local.h"
#include "babel-lines.h"

namespace {

constexpr const char TAG[] = "routing-babel: ";
constexpr char DUMP_REQUEST[] = "dump\n";

/* The options of the agent section that override the limits, read once at start-up. */
constexpr const char OPTION_MAX_NEIGHBOURS[] = "babel_max_neighbours";
constexpr const char OPTION_MAX_EXPORTED_ROUTES[] = "babel_max_exported_routes";
constexpr const char OPTION_MAX_ROUTER_IDS[] = "babel_max_router_ids";

/* One acquisition at a time; this is its whole state. */
struct babel_state {
	tl_conversation talk;
	babel_lines lines;
	int max_neighbours;	/* the limits of every conversation */
	int max_exported_routes;
	int max_router_ids;
};

babel_state state;

/* The node's link-local addresses come first; the daemon's lines fill the rest. */
int babel_begin(tl_conversation *c)
{
	json_object *link_local = json_object_new_array();
	if (tl_json_add_literal(link_local, c->result, "link_local") == 0 && babel_link_local_add(link_local) != 0)
		syslog(LOG_WARNING, "routing-babel: Failed to obtain link-local addresses.");
	babel_lines_init(&state.lines, c->result);
	state.lines.max_neighbours = state.max_neighbours;
	state.lines.max_exported_routes = state.max_exported_routes;
	state.lines.max_router_ids = state.max_router_ids;
	return 0;
}

/* Complete lines are handled; an incomplete last one waits for the rest. */
int babel_read(tl_conversation *c, char *data, size_t length, size_t *used)
{
	int step = babel_lines_feed(&state.lines, data, length, used);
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
		return TL_CONVERSATION_OVER;
	}
	if (step == BABEL_STEP_END)
		return TL_CONVERSATION_OVER;
	if (step == BABEL_STEP_DUMP) {
		tl_conversation_send(c, DUMP_REQUEST);
		return TL_CONVERSATION_AGAIN;
	}
	return TL_CONVERSATION_WAIT;
}

void babel_end(tl_conversation *)
{
	babel_lines_add_counts(&state.lines);
	babel_lines_release(&state.lines);
}

/* The daemon talks first: a header (then "dump" is asked for), or the dump itself. */
constexpr tl_daemon BABEL_DAEMON = {TAG, "Babel", "::1", "33123", nullptr, true, babel_begin, babel_read, babel_end};

int babel_init(tl_module_record *record, ubus_context *, uci_context *uci)
{
	state.max_neighbours = tl_uci_get_limit(uci, TAG, OPTION_MAX_NEIGHBOURS, BABEL_DEFAULT_MAX_NEIGHBOURS);
	state.max_exported_routes =
		tl_uci_get_limit(uci, TAG, OPTION_MAX_EXPORTED_ROUTES, BABEL_DEFAULT_MAX_EXPORTED_ROUTES);
	state.max_router_ids = tl_uci_get_limit(uci, TAG, OPTION_MAX_ROUTER_IDS, BABEL_DEFAULT_MAX_ROUTER_IDS);
	state.talk.record = record;
	state.talk.daemon = &BABEL_DAEMON;
	return 0;
}

int babel_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	return tl_conversation_start(&state.talk, json_object_new_object());
}

} // namespace

TL_MODULE("core.routing.babel", "tarnlet developers", 1, babel_init, babel_start_acquire, 30);

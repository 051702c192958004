// system-board.cpp - the board and firmware facts of "ubus call system board", asked without blocking the loop
#include "system-board.h"

#include <string.h>
#include <syslog.h>

#include <json-c/json.h>
#include <libubus.h>

#include "tarnlet-agent.h"
#include "tarnlet-json.h"

namespace {

// Fetches the board facts with one asynchronous ubus call and copies selected strings of the
// answer into a result object. system_board_ask fills the static request and starts its timer;
// either board_complete_cb or board_limit_cb then ends it, and both go through board_finish, which
// calls done. system_board_add uses none of that state and works only on the reply it is given.
constexpr const char BOARD_OBJECT[] = "system";
constexpr const char BOARD_METHOD[] = "board";

/* Copied from the reply when they are strings; everything else in it is left out. */
constexpr const char *BOARD_MEMBERS[] = {"model", "board_name"};
constexpr const char *RELEASE_MEMBERS[] = {"distribution", "version", "revision", "target"};

// libubus and uloop keep pointers to request and limit after system_board_ask has returned, so
// they must not live on its stack.
struct board_request {
	bool pending;
	ubus_context *bus;
	ubus_request request;
	uloop_timeout limit;
	json_object *reply;
	system_board_done done;
};

board_request board;

/* Once for the life of the agent: the bus keeps the board facts from this user (no ACL grants them). */
void tell_not_permitted()
{
	static bool told;
	if (told)
		return;
	told = true;
	syslog(LOG_WARNING, "system: Not permitted to call '%s' '%s' on ubus; the board facts are left out.",
	       BOARD_OBJECT, BOARD_METHOD);
}

void board_finish(json_object *reply)
{
	// The request is marked as ended before done runs, so done may ask again at once.
	system_board_done done = board.done;
	board.pending = false;
	board.done = nullptr;
	done(reply);
}

void board_complete_cb(ubus_request *, int status)
{
	uloop_timeout_cancel(&board.limit);
	json_object *reply = board.reply;
	board.reply = nullptr;
	if (status == UBUS_STATUS_PERMISSION_DENIED)
		tell_not_permitted();
	if (status != UBUS_STATUS_OK && reply) {
		json_object_put(reply);
		reply = nullptr;
	}
	board_finish(reply);
}

void board_limit_cb(uloop_timeout *)
{
	// Aborted first, so that no late answer completes the request after done has been called.
	ubus_abort_request(board.bus, &board.request);
	json_object_put(board.reply);
	board.reply = nullptr;
	board_finish(nullptr);
}

void copy_strings(json_object *from, json_object *to, const char *const *names, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		json_object *value;
		if (!json_object_object_get_ex(from, names[i], &value) || !json_object_is_type(value, json_type_string))
			continue;
		tl_json_add_literal(json_object_new_string(json_object_get_string(value)), to, names[i]);
	}
}

/* Adds member, an object, unless it is empty. */
void add_object(json_object *member, json_object *target, const char *name)
{
	if (json_object_object_length(member) == 0)
		json_object_put(member);
	else
		tl_json_add_literal(member, target, name);
}

} // namespace

extern "C" {

bool system_board_ask(ubus_context *bus, int limit_ms, system_board_done done)
{
	if (!bus || board.pending)
		return false;
	uint32_t id = 0;
	/* Answered by the bus daemon itself; the object's owner is asked only asynchronously below.
	 * An object that is found without its id is there, but the ACL shows this user none of its
	 * methods. */
	if (ubus_lookup_id(bus, BOARD_OBJECT, &id) != UBUS_STATUS_OK)
		return false;
	if (id == 0) {
		tell_not_permitted();
		return false;
	}
	/* An argument table, empty: the owner's library refuses a call that carries none. */
	blob_buf args;
	memset(&args, 0, sizeof args);
	blob_buf_init(&args, 0);
	memset(&board.request, 0, sizeof board.request);
	int sent = ubus_invoke_async(bus, id, BOARD_METHOD, args.head, &board.request);
	blob_buf_free(&args);
	if (sent != UBUS_STATUS_OK)
		return false;
	board.pending = true;
	board.bus = bus;
	board.reply = nullptr;
	board.done = done;
	board.request.data_cb = tl_json_from_ubus;
	board.request.priv = &board.reply;
	board.request.complete_cb = board_complete_cb;
	board.limit.cb = board_limit_cb;
	uloop_timeout_set(&board.limit, limit_ms);
	ubus_complete_request_async(bus, &board.request);
	return true;
}

void system_board_add(json_object *reply, json_object *target)
{
	if (!json_object_is_type(reply, json_type_object))
		return;
	json_object *out = json_object_new_object();
	if (!out)
		return;
	copy_strings(reply, out, BOARD_MEMBERS, sizeof BOARD_MEMBERS / sizeof *BOARD_MEMBERS);
	json_object *release;
	if (json_object_object_get_ex(reply, "release", &release) && json_object_is_type(release, json_type_object)) {
		json_object *copy = json_object_new_object();
		if (copy) {
			copy_strings(release, copy, RELEASE_MEMBERS, sizeof RELEASE_MEMBERS / sizeof *RELEASE_MEMBERS);
			add_object(copy, out, "release");
		}
	}
	add_object(out, target, "board");
}

} // extern "C"

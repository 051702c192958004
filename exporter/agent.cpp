// agent.cpp - calls to bus objects (the agent's get_data and others): one on the bus at a time, every waiter of a call answered from its one reply
#include "agent.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace tl::exporter {

// One distinct call (object, method, argument) and those who wait for it.
struct agent_call {
	struct list_head list;		// in link->calls until it ends
	struct list_head waiters;	// agent_waiter.list
	agent_link *link;
	struct ubus_request req;
	struct uloop_timeout timer;	// the time limit; then the deferred end
	const char *module;		// null, or the argument (stored after the record)
	char object[AGENT_PATH_MAX];
	char method[AGENT_METHOD_MAX];
	uint32_t object_id;
	int status;
	bool sent;			// it went to the bus: waiters who join get this reply
	bool with_bus;			// libubus holds req
	bool looked_up_again;		// after a "not found", the object was looked up anew
	bool asked_again;		// after a status 0 without the data, the call was made anew
	bool replied;
	void *data;			// copy of the reply's data attribute
};

namespace {

struct blob_buf arguments;

// One link per process; libubus hands its callbacks only the context.
agent_link *the_link;

void schedule(agent_link *link)
{
	if (!link->on_bus && !list_empty(&link->calls))
		uloop_timeout_set(&link->kick, 0);
}

void forget_ids(agent_link *link)
{
	for (agent_known_id &k : link->ids)
		k.path[0] = '\0';
}

void forget_id(agent_link *link, const char *path)
{
	for (agent_known_id &k : link->ids)
		if (!strcmp(k.path, path))
			k.path[0] = '\0';
}

void on_ended(uloop_timeout *t);

// Ends the call from the event loop with the status it has.
void end_soon(agent_call *call, int status)
{
	call->status = status;
	call->timer.cb = on_ended;
	uloop_timeout_set(&call->timer, 0);
}

void leave_bus(agent_call *call)
{
	if (call->with_bus) {
		ubus_abort_request(call->link->ctx, &call->req);
		call->with_bus = false;
	}
}

void free_context(agent_link *link)
{
	// What libubus did not end before the connection went is ended here.
	if (link->on_bus && link->on_bus->with_bus) {
		leave_bus(link->on_bus);
		end_soon(link->on_bus, UBUS_STATUS_CONNECTION_FAILED);
	}
	if (link->ctx)
		ubus_free(link->ctx);
	link->ctx = nullptr;
	link->lost = false;
	forget_ids(link);
}

void on_reap(uloop_timeout *t)
{
	free_context(container_of(t, agent_link, reap));
}

void on_connection_lost(ubus_context *ctx)
{
	agent_link *link = the_link && the_link->ctx == ctx ? the_link : nullptr;
	if (!link)
		return;
	link->lost = true;
	forget_ids(link);
	uloop_timeout_set(&link->reap, 0);
}

bool connect(agent_link *link)
{
	if (link->lost) {
		uloop_timeout_cancel(&link->reap);
		free_context(link);
	}
	if (link->ctx)
		return true;
	link->ctx = ubus_connect(link->socket_path);
	if (!link->ctx)
		return false;
	link->ctx->connection_lost = on_connection_lost;
	ubus_add_uloop(link->ctx);
	return true;
}

// The object's id, looked up once and again only after it went away. libubus looks ids up
// synchronously; no other call is on the bus meanwhile.
bool object_id(agent_link *link, const char *path, uint32_t *id)
{
	for (const agent_known_id &k : link->ids) {
		if (k.path[0] && !strcmp(k.path, path)) {
			*id = k.id;
			return true;
		}
	}
	uint32_t found = 0;
	if (ubus_lookup_id(link->ctx, path, &found) != 0 || found == 0)
		return false;
	agent_known_id &slot = link->ids[link->next_id++ % AGENT_KNOWN_IDS];
	memcpy(slot.path, path, strlen(path) + 1);
	slot.id = found;
	*id = found;
	return true;
}

void free_call(agent_call *call)
{
	uloop_timeout_cancel(&call->timer);
	free(call->data);
	free(call);
}

// Hands the answer to every waiter, then lets the next call go to the bus.
void finish(agent_call *call, bool replied, int status)
{
	agent_link *link = call->link;
	uloop_timeout_cancel(&call->timer);
	list_del_init(&call->list);
	if (link->on_bus == call)
		link->on_bus = nullptr;
	agent_answer answer{replied, status, nullptr};
	if (replied && status == UBUS_STATUS_OK)
		answer.data = static_cast<const blob_attr *>(call->data);
	// A waiter's callback may cancel other waiters or ask for new calls.
	while (!list_empty(&call->waiters)) {
		agent_waiter *w = list_first_entry(&call->waiters, agent_waiter, list);
		list_del_init(&w->list);
		w->call = nullptr;
		w->done(w, &answer);
	}
	free_call(call);
	schedule(link);
}

void on_time_limit(uloop_timeout *t);

void send_call(agent_call *call)
{
	agent_link *link = call->link;
	call->sent = true;
	link->on_bus = call;
	if (!connect(link))
		return end_soon(call, UBUS_STATUS_CONNECTION_FAILED);
	if (!object_id(link, call->object, &call->object_id))
		return end_soon(call, link->lost ? UBUS_STATUS_CONNECTION_FAILED : UBUS_STATUS_NOT_FOUND);
	blob_buf_init(&arguments, 0);
	if (call->module)
		blobmsg_add_string(&arguments, "module", call->module);
	free(call->data);
	call->data = nullptr;
	call->replied = false;
	if (ubus_invoke_async(link->ctx, call->object_id, call->method, arguments.head, &call->req) != 0) {
		forget_id(link, call->object);
		return end_soon(call, UBUS_STATUS_CONNECTION_FAILED);
	}
	call->req.data_cb = [](ubus_request *req, int, blob_attr *msg) {
		agent_call *c = static_cast<agent_call *>(req->priv);
		if (c->data)
			return;			// one is expected; anything more is not looked at
		size_t len = blob_raw_len(msg);
		c->data = malloc(len);
		if (c->data)
			memcpy(c->data, msg, len);
	};
	call->req.complete_cb = [](ubus_request *req, int status) {
		agent_call *c = static_cast<agent_call *>(req->priv);
		if (!c->with_bus)
			return;
		c->with_bus = false;
		// libubus ends a call itself when the connection goes: that is no reply.
		c->replied = status != UBUS_STATUS_TIMEOUT && status != UBUS_STATUS_CONNECTION_FAILED;
		end_soon(c, status);
	};
	call->req.priv = call;
	call->with_bus = true;
	ubus_complete_request_async(link->ctx, &call->req);
	call->timer.cb = on_time_limit;
	uloop_timeout_set(&call->timer, AGENT_CALL_TIMEOUT_MS);
}

void on_time_limit(uloop_timeout *t)
{
	agent_call *call = container_of(t, agent_call, timer);
	leave_bus(call);
	call->replied = false;
	finish(call, false, UBUS_STATUS_TIMEOUT);
}

void on_ended(uloop_timeout *t)
{
	agent_call *call = container_of(t, agent_call, timer);
	int status = call->status;
	if (!call->replied)
		return finish(call, false, status);
	if (status == UBUS_STATUS_OK && !call->data) {
		// The reply's data was lost on the way (dropped by a full queue, or no memory for
		// it): asked once more, now that nothing else is queued for us; a second loss fails.
		if (call->asked_again)
			return finish(call, false, UBUS_STATUS_NO_DATA);
		call->asked_again = true;
		return send_call(call);
	}
	if (status == UBUS_STATUS_NOT_FOUND && !call->looked_up_again) {
		// Either the object is gone (its id changed with a restart) or it found nothing
		// for the argument: asked once more with a fresh look-up, the second is meant.
		call->looked_up_again = true;
		forget_id(call->link, call->object);
		return send_call(call);
	}
	finish(call, true, status);
}

void on_kick(uloop_timeout *t)
{
	agent_link *link = container_of(t, agent_link, kick);
	if (link->on_bus || list_empty(&link->calls))
		return;
	send_call(list_first_entry(&link->calls, agent_call, list));
}

bool same_call(const agent_call *c, const char *object, const char *method, const char *module)
{
	if (strcmp(c->object, object) || strcmp(c->method, method))
		return false;
	if (!c->module || !module)
		return !c->module && !module;
	return !strcmp(c->module, module);
}

} // namespace

void agent_link_init(agent_link *link, const char *socket_path)
{
	memset(link, 0, sizeof *link);
	link->socket_path = socket_path;
	INIT_LIST_HEAD(&link->calls);
	link->kick.cb = on_kick;
	link->reap.cb = on_reap;
	the_link = link;
}

void agent_link_close(agent_link *link)
{
	uloop_timeout_cancel(&link->kick);
	uloop_timeout_cancel(&link->reap);
	if (link->on_bus)
		leave_bus(link->on_bus);
	while (!list_empty(&link->calls)) {
		agent_call *call = list_first_entry(&link->calls, agent_call, list);
		list_del(&call->list);
		while (!list_empty(&call->waiters)) {
			agent_waiter *w = list_first_entry(&call->waiters, agent_waiter, list);
			list_del_init(&w->list);
			w->call = nullptr;
		}
		free_call(call);
	}
	link->on_bus = nullptr;
	free_context(link);
	blob_buf_free(&arguments);
	if (the_link == link)
		the_link = nullptr;
}

bool agent_ask(agent_waiter *waiter, agent_link *link, const char *object, const char *method,
	       const char *module, agent_done_cb done)
{
	INIT_LIST_HEAD(&waiter->list);
	waiter->call = nullptr;
	waiter->done = done;
	agent_call *call = nullptr, *c;
	list_for_each_entry(c, &link->calls, list) {
		if (same_call(c, object, method, module)) {
			call = c;
			break;
		}
	}
	if (!call) {
		size_t object_len = strlen(object), method_len = strlen(method);
		size_t module_len = module ? strlen(module) + 1 : 0;
		if (object_len >= AGENT_PATH_MAX || method_len >= AGENT_METHOD_MAX)
			return false;
		call = static_cast<agent_call *>(calloc(1, sizeof *call + module_len));
		if (!call)
			return false;
		INIT_LIST_HEAD(&call->waiters);
		call->link = link;
		memcpy(call->object, object, object_len);
		memcpy(call->method, method, method_len);
		if (module) {
			char *arg = reinterpret_cast<char *>(call + 1);
			memcpy(arg, module, module_len);
			call->module = arg;
		}
		list_add_tail(&call->list, &link->calls);
		schedule(link);
	}
	waiter->call = call;
	list_add_tail(&waiter->list, &call->waiters);
	return true;
}

void agent_ask_cancel(agent_waiter *waiter)
{
	agent_call *call = waiter->call;
	if (!call)
		return;
	list_del_init(&waiter->list);
	waiter->call = nullptr;
	// A call nobody waits for any more is dropped unless it went to the bus already.
	if (list_empty(&call->waiters) && !call->sent) {
		list_del(&call->list);
		free_call(call);
	}
}

data_answer get_data_result(const agent_answer *answer, bool one_module)
{
	if (!answer->replied)
		return data_answer::down;
	if (answer->status == UBUS_STATUS_OK)
		return answer->data ? data_answer::data : data_answer::down;
	if (one_module && answer->status == UBUS_STATUS_NOT_FOUND)
		return data_answer::no_module;
	if (one_module && (answer->status == UBUS_STATUS_NOT_SUPPORTED || answer->status == UBUS_STATUS_NO_MEMORY))
		return data_answer::left_out;
	return data_answer::down;
}

} // namespace tl::exporter

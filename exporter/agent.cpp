// agent.cpp - get_data calls to the agent over the bus: asynchronous, one at a time per caller, with a time limit
#include "agent.h"

#include <string.h>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace tl::exporter {

namespace {

struct blob_buf arguments;

void on_completed(uloop_timeout *t);

void free_context(agent_link *link)
{
	// What libubus did not complete before the connection went is ended here.
	agent_call *call, *tmp;
	list_for_each_entry_safe(call, tmp, &link->calls, list) {
		ubus_abort_request(link->ctx, &call->req);
		list_del_init(&call->list);
		call->with_bus = false;
		call->status = UBUS_STATUS_CONNECTION_FAILED;
		call->timer.cb = on_completed;
		uloop_timeout_set(&call->timer, 0);
	}
	if (link->ctx)
		ubus_free(link->ctx);
	link->ctx = nullptr;
	link->object_id = 0;
	link->lost = false;
}

void on_reap(uloop_timeout *t)
{
	free_context(container_of(t, agent_link, reap));
}

agent_link *link_of(ubus_context *ctx);

void on_connection_lost(ubus_context *ctx)
{
	agent_link *link = link_of(ctx);
	if (!link)
		return;
	link->lost = true;
	link->object_id = 0;
	uloop_timeout_set(&link->reap, 0);
}

// One link per process; libubus hands its callback only the context.
agent_link *the_link;

agent_link *link_of(ubus_context *ctx)
{
	return the_link && the_link->ctx == ctx ? the_link : nullptr;
}

bool connect(agent_link *link)
{
	if (link->lost) {
		uloop_timeout_cancel(&link->reap);
		free_context(link);
	}
	if (!link->ctx) {
		link->ctx = ubus_connect(link->socket_path);
		if (!link->ctx)
			return false;
		link->ctx->connection_lost = on_connection_lost;
		ubus_add_uloop(link->ctx);
	}
	if (!link->object_id) {
		uint32_t id = 0;
		// libubus looks ids up synchronously; it is done once and again only when
		// the agent's object went away.
		if (ubus_lookup_id(link->ctx, AGENT_OBJECT, &id) != 0 || id == 0)
			return false;
		link->object_id = id;
	}
	return true;
}

void finish(agent_call *call, bool answered)
{
	call->active = false;
	uloop_timeout_cancel(&call->timer);
	call->on_done(call, answered);
}

void invoke(agent_call *call);

void on_completed(uloop_timeout *t)
{
	agent_call *call = container_of(t, agent_call, timer);
	int status = call->status;
	if (status == UBUS_STATUS_OK || call->got_data || agent_call_left_out(call))
		return finish(call, true);
	if (status == UBUS_STATUS_NOT_FOUND) {
		// Either the agent's object is gone (its id changed with a restart) or the agent
		// knows no such module: asked once more with a fresh look-up, the second is meant.
		if (!call->retried) {
			call->retried = true;
			call->link->object_id = 0;
			return invoke(call);
		}
		return finish(call, call->module != nullptr);
	}
	finish(call, false);
}

void on_data(ubus_request *req, int, blob_attr *msg)
{
	agent_call *call = static_cast<agent_call *>(req->priv);
	if (call->got_data)
		return;			// the agent sends one; anything more is not looked at
	call->got_data = true;
	call->on_data(call, msg);
}

void on_complete(ubus_request *req, int status)
{
	agent_call *call = static_cast<agent_call *>(req->priv);
	if (!call->with_bus)
		return;
	list_del_init(&call->list);
	call->with_bus = false;
	call->status = status;
	call->timer.cb = on_completed;
	uloop_timeout_set(&call->timer, 0);
}

void on_time_limit(uloop_timeout *t)
{
	agent_call *call = container_of(t, agent_call, timer);
	if (call->with_bus) {
		ubus_abort_request(call->link->ctx, &call->req);
		list_del_init(&call->list);
		call->with_bus = false;
	}
	call->status = UBUS_STATUS_TIMEOUT;
	on_completed(t);
}

void fail_soon(agent_call *call)
{
	call->status = UBUS_STATUS_CONNECTION_FAILED;
	call->timer.cb = on_completed;
	uloop_timeout_set(&call->timer, 0);
}

void invoke(agent_call *call)
{
	agent_link *link = call->link;
	if (!connect(link))
		return fail_soon(call);
	blob_buf_init(&arguments, 0);
	if (call->module)
		blobmsg_add_string(&arguments, "module", call->module);
	if (ubus_invoke_async(link->ctx, link->object_id, AGENT_METHOD, arguments.head, &call->req) != 0) {
		link->object_id = 0;
		return fail_soon(call);
	}
	call->req.data_cb = on_data;
	call->req.complete_cb = on_complete;
	call->req.priv = call;
	call->with_bus = true;
	list_add_tail(&call->list, &link->calls);
	ubus_complete_request_async(link->ctx, &call->req);
	call->timer.cb = on_time_limit;
	uloop_timeout_set(&call->timer, AGENT_CALL_TIMEOUT_MS);
}

} // namespace

void agent_link_init(agent_link *link, const char *socket_path)
{
	memset(link, 0, sizeof *link);
	link->socket_path = socket_path;
	INIT_LIST_HEAD(&link->calls);
	link->reap.cb = on_reap;
	the_link = link;
}

void agent_link_close(agent_link *link)
{
	uloop_timeout_cancel(&link->reap);
	free_context(link);
	blob_buf_free(&arguments);
	if (the_link == link)
		the_link = nullptr;
}

void agent_call_start(agent_call *call, agent_link *link, const char *module,
		      agent_data_cb on_data_cb, agent_done_cb on_done_cb)
{
	memset(call, 0, sizeof *call);
	INIT_LIST_HEAD(&call->list);
	call->link = link;
	call->module = module;
	call->on_data = on_data_cb;
	call->on_done = on_done_cb;
	call->active = true;
	invoke(call);
}

bool agent_call_left_out(const agent_call *call)
{
	return call->module && !call->got_data &&
	       (call->status == UBUS_STATUS_NOT_SUPPORTED || call->status == UBUS_STATUS_NO_MEMORY);
}

void agent_call_cancel(agent_call *call)
{
	if (call->with_bus) {
		ubus_abort_request(call->link->ctx, &call->req);
		list_del_init(&call->list);
		call->with_bus = false;
	}
	uloop_timeout_cancel(&call->timer);
	call->active = false;
}

} // namespace tl::exporter

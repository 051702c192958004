// agent.h - get_data calls to the agent over the bus: asynchronous, one at a time per caller, with a time limit
#ifndef TARNLET_EXPORTER_AGENT_H
#define TARNLET_EXPORTER_AGENT_H

#include <stdint.h>

extern "C" {
#include <libubus.h>
}

namespace tl::exporter {

constexpr const char AGENT_OBJECT[] = "tarnlet.agent";
constexpr const char AGENT_METHOD[] = "get_data";
// A call the agent has not answered by then counts as no answer.
constexpr int AGENT_CALL_TIMEOUT_MS = 5000;

// The bus connection, made when a call needs it and dropped when the bus goes away.
struct agent_link {
	const char *socket_path;	// null: the bus's default socket
	struct ubus_context *ctx;
	uint32_t object_id;		// 0: not looked up yet
	struct list_head calls;		// calls with libubus
	struct uloop_timeout reap;	// frees a lost connection outside libubus's own callbacks
	bool lost;
};

struct agent_call;
// The reply's data attribute (its children are the modules), valid during the callback only.
typedef void (*agent_data_cb)(agent_call *call, struct blob_attr *data);
// answered: the agent replied (an unknown module included); false: no bus, no agent or no
// answer in time. Called exactly once per started call, from the event loop.
typedef void (*agent_done_cb)(agent_call *call, bool answered);

struct agent_call {
	agent_link *link;
	struct ubus_request req;
	struct uloop_timeout timer;	// the time limit; then the deferred completion
	struct list_head list;		// in link->calls while libubus holds req
	const char *module;		// null: every module
	agent_data_cb on_data;
	agent_done_cb on_done;
	int status;
	bool with_bus;			// req belongs to libubus
	bool got_data;
	bool retried;
	bool active;			// started, on_done not yet called
};

void agent_link_init(agent_link *link, const char *socket_path);
void agent_link_close(agent_link *link);

// Starts one get_data call (module: null for all, or one module's name, which must stay
// valid until on_done). The callbacks never run inside this function.
void agent_call_start(agent_call *call, agent_link *link, const char *module,
		      agent_data_cb on_data, agent_done_cb on_done);
// Drops a call: none of its callbacks follows.
void agent_call_cancel(agent_call *call);
// Whether the agent answered a call for one module without its data because the module's
// data did not fit into a bus message (or into the agent's memory).
bool agent_call_left_out(const agent_call *call);

} // namespace tl::exporter

#endif

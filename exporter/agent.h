// agent.h - calls to bus objects (the agent's get_data and others): one on the bus at a time, every waiter of a call answered from its one reply
#ifndef TARNLET_EXPORTER_AGENT_H
#define TARNLET_EXPORTER_AGENT_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubus.h>
}

namespace tl::exporter {

constexpr const char AGENT_OBJECT[] = "tarnlet.agent";
constexpr const char AGENT_METHOD[] = "get_data";
// A call the object has not answered by then counts as no answer.
constexpr int AGENT_CALL_TIMEOUT_MS = 5000;
// Longest object path and method name a call may name.
constexpr size_t AGENT_PATH_MAX = 64;
constexpr size_t AGENT_METHOD_MAX = 32;
// Object ids kept from their look-ups (the agent's and a few interfaces').
constexpr size_t AGENT_KNOWN_IDS = 8;

// Why one call at a time: the bus daemon queues at most 1 MiB for a client and silently drops
// a message that does not fit, while the small status behind it still arrives. Two large
// replies on their way at once would lose one of them; one call after the other never do.

struct agent_call;

struct agent_known_id {
	char path[AGENT_PATH_MAX];
	uint32_t id;
};

// The bus connection, made when a call needs it and dropped when the bus goes away, with the
// calls waiting for their turn.
struct agent_link {
	const char *socket_path;	// null: the bus's default socket
	struct ubus_context *ctx;
	struct list_head calls;		// agent_call.list, in the order they were asked for
	agent_call *on_bus;		// the one call libubus holds, or null
	struct uloop_timeout kick;	// starts the next call from the event loop
	struct uloop_timeout reap;	// frees a lost connection outside libubus's own callbacks
	agent_known_id ids[AGENT_KNOWN_IDS];
	size_t next_id;			// the slot a new look-up takes
	bool lost;
};

// What a call brought. status is the object's own answer when replied, else why there was none
// (UBUS_STATUS_TIMEOUT: no answer in time; UBUS_STATUS_CONNECTION_FAILED: no bus;
// UBUS_STATUS_NOT_FOUND: no such object; UBUS_STATUS_NO_DATA: status 0 twice without the data).
struct agent_answer {
	bool replied;
	int status;
	const struct blob_attr *data;	// the reply's data attribute (status 0 only), valid during the callback
};

struct agent_waiter;
// Called exactly once per agent_ask that was not cancelled, from the event loop.
typedef void (*agent_done_cb)(agent_waiter *waiter, const agent_answer *answer);

// One who waits for a call's answer (a connection's scrape, the -1 run, an interface's poll).
struct agent_waiter {
	struct list_head list;		// in the call's waiters
	agent_call *call;		// null: not waiting
	agent_done_cb done;
};

void agent_link_init(agent_link *link, const char *socket_path);
// Drops the connection and every call; no waiter hears of it.
void agent_link_close(agent_link *link);

// Asks object for method, with the string argument "module" unless module is null. A call of the
// same object, method and argument that is still waiting or on the bus is joined: its one reply
// answers all of its waiters. The callback never runs inside this function. False (and no
// callback) when the call cannot be made at all: a name too long, or no memory.
bool agent_ask(agent_waiter *waiter, agent_link *link, const char *object, const char *method,
	       const char *module, agent_done_cb done);
// Stops waiting: the callback does not follow. A call on the bus stays there until it ends, so
// that its late reply never meets the next call's in the bus daemon's queue.
void agent_ask_cancel(agent_waiter *waiter);
inline bool agent_waiting(const agent_waiter *waiter)
{
	return waiter->call != nullptr;
}
// A get_data answer as the exposition needs it.
enum class data_answer : uint8_t {
	data,		// the modules' data
	no_module,	// the one module asked for is not registered
	left_out,	// the one module asked for is too large for a reply
	down,		// no agent, no answer, or an answer without its data
};
data_answer get_data_result(const agent_answer *answer, bool one_module);

} // namespace tl::exporter

#endif

// netdev-collector.cpp - module "core.netdev": every network interface, its addresses and 64-bit counters
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <linux/rtnetlink.h>

#include <json-c/json.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "tarnlet-agent.h"

#include "netdev-dump.h"

namespace {

constexpr int NETDEV_TIME_LIMIT_MS = 2000;
constexpr size_t RECEIVE_BYTES = 32 * 1024;	/* the kernel's largest dump datagram */
constexpr int DATAGRAMS_PER_TURN = 16;		/* then the event loop has its turn */
constexpr size_t LINK_LIMIT = 1024;
constexpr unsigned ADDRESS_LIMIT = 64;
constexpr uint32_t SEQ_LINKS = 1;
constexpr uint32_t SEQ_ADDRESSES = 2;

constexpr const char *COUNTER_MEMBERS[NETDEV_COUNTERS] = {
	"rx_bytes", "rx_packets", "rx_errors", "rx_dropped",
	"tx_bytes", "tx_packets", "tx_errors", "tx_dropped",
};

/* A link as the dump gave it, and how many of its addresses are kept. */
struct link_entry {
	netdev_link link;
	unsigned ipv4;
	unsigned ipv6;
};

enum dump_phase { PHASE_IDLE, PHASE_LINKS, PHASE_ADDRESSES };

/* One acquisition at a time; this is its whole state. */
struct netdev_state {
	bool ready;			/* no acquisition running (after netdev_init) */
	dump_phase phase;
	tl_module_record *record;
	uloop_fd socket;		/* its fd is the acquisition's netlink socket until the end */
	uloop_timeout timeout;
	void *buffer;			/* RECEIVE_BYTES, for the acquisition only */
	link_entry *links;
	size_t link_count, link_room;
	netdev_address *addresses;
	size_t address_count, address_room;
	bool links_done;
	bool addresses_done;
};

netdev_state state;

int netdev_init(tl_module_record *record, ubus_context *, uci_context *);
int netdev_start_acquire(tl_module_record *record, ubus_context *, uci_context *);

} // namespace

extern "C" {
TL_API tl_module_record tl_module = {
	.name = "core.netdev",
	.author = "tarnlet developers",
	.version = 1,
	.init_hook = netdev_init,
	.start_acquire_hook = netdev_start_acquire,
	.schedule_interval = 30,
	.avl = {},
	.status = 0,
	.timer = {},
	.data = nullptr,
};
}

namespace {

/* Grows an array of records by doubling; false when memory is short. */
template <typename T> bool grow(T **items, size_t *room, size_t count)
{
	if (count < *room)
		return true;
	size_t more = *room ? *room * 2 : 16;
	T *grown = static_cast<T *>(realloc(*items, more * sizeof(T)));
	if (!grown)
		return false;
	*items = grown;
	*room = more;
	return true;
}

void keep_link(void *, const netdev_link *link)
{
	if (state.link_count >= LINK_LIMIT || !grow(&state.links, &state.link_room, state.link_count))
		return;
	link_entry *entry = &state.links[state.link_count++];
	entry->link = *link;
	entry->ipv4 = entry->ipv6 = 0;
}

link_entry *find_link(int index)
{
	for (size_t i = 0; i < state.link_count; i++)
		if (state.links[i].link.index == index)
			return &state.links[i];
	return nullptr;
}

void keep_address(void *, const netdev_address *address)
{
	link_entry *entry = find_link(address->index);
	if (!entry)
		return;
	unsigned *kept = address->family == AF_INET ? &entry->ipv4 : &entry->ipv6;
	if (*kept >= ADDRESS_LIMIT ||
	    !grow(&state.addresses, &state.address_room, state.address_count))
		return;
	state.addresses[state.address_count++] = *address;
	(*kept)++;
}

constexpr netdev_sink SINK = {keep_link, keep_address, nullptr};

/*
 * Adds value under name, or drops it: json-c's add takes the reference only on success.
 * Every name is a literal of this module, added once to a new object, and modules stay
 * loaded for the life of the process: json-c keeps the pointer instead of a copy.
 */
void add(json_object *target, const char *name, json_object *value)
{
	if (value && json_object_object_add_ex(target, name, value,
					       JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT) != 0)
		json_object_put(value);
}

void append(json_object *array, json_object *value)
{
	if (value && json_object_array_add(array, value) != 0)
		json_object_put(value);
}

json_object *address_list(int index, int family)
{
	json_object *list = json_object_new_array();
	if (!list)
		return nullptr;
	for (size_t i = 0; i < state.address_count; i++) {
		const netdev_address *a = &state.addresses[i];
		char text[INET6_ADDRSTRLEN];
		if (a->index != index || a->family != family || !inet_ntop(family, a->bytes, text, sizeof text))
			continue;
		json_object *o = json_object_new_object();
		if (!o)
			continue;
		add(o, "address", json_object_new_string(text));
		add(o, "prefix_length", json_object_new_int((int)a->prefix_length));
		append(list, o);
	}
	return list;
}

json_object *link_object(const netdev_link *link)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	add(o, "name", json_object_new_string(link->name));
	add(o, "index", json_object_new_int(link->index));
	add(o, "up", json_object_new_boolean(link->up));
	add(o, "carrier", json_object_new_boolean(link->carrier));
	if (link->has_mtu)
		add(o, "mtu", json_object_new_int64(link->mtu));
	if (link->has_mac) {
		char mac[18];
		const uint8_t *m = link->mac;
		snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
		add(o, "mac", json_object_new_string(mac));
	}
	if (state.addresses_done) {
		add(o, "ipv4", address_list(link->index, AF_INET));
		add(o, "ipv6", address_list(link->index, AF_INET6));
	}
	if (link->has_counters)
		for (int i = 0; i < NETDEV_COUNTERS; i++) {
			uint64_t v = link->counters[i];
			add(o, COUNTER_MEMBERS[i], json_object_new_int64(v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v));
		}
	return o;
}

json_object *data_object()
{
	json_object *result = json_object_new_object();
	if (!result || !state.links_done)
		return result;
	json_object *interfaces = json_object_new_array();
	if (!interfaces)
		return result;
	for (size_t i = 0; i < state.link_count; i++)
		append(interfaces, link_object(&state.links[i].link));
	add(result, "interfaces", interfaces);
	return result;
}

void netdev_end_acquire()
{
	uloop_fd_delete(&state.socket);
	if (state.socket.fd >= 0)
		close(state.socket.fd);
	state.socket.fd = -1;
	uloop_timeout_cancel(&state.timeout);

	json_object *result = data_object();
	free(state.buffer);
	free(state.links);
	free(state.addresses);
	state.buffer = nullptr;
	state.links = nullptr;
	state.addresses = nullptr;
	state.link_count = state.link_room = state.address_count = state.address_room = 0;
	state.phase = PHASE_IDLE;
	state.ready = true;
	if (!result)
		result = json_object_new_object();
	if (result)
		tl_module_finish_acquire_data(state.record, result);
}

void netdev_timeout_cb(uloop_timeout *)
{
	syslog(LOG_WARNING, "netdev: The kernel's interface dump timed out.");
	netdev_end_acquire();
}

void netdev_read_cb(uloop_fd *fd, unsigned int)
{
	for (int turn = 0; turn < DATAGRAMS_PER_TURN; turn++) {
		uint32_t seq = state.phase == PHASE_LINKS ? SEQ_LINKS : SEQ_ADDRESSES;
		int step = netdev_dump_receive(fd->fd, state.buffer, RECEIVE_BYTES, seq, &SINK);
		if (step < 0)
			return;		/* nothing more waiting: the loop calls again */
		if (step == NETDEV_DUMP_MORE)
			continue;
		if (step == NETDEV_DUMP_FAILED || state.phase == PHASE_ADDRESSES) {
			state.addresses_done = step == NETDEV_DUMP_DONE;
			if (state.phase == PHASE_LINKS)
				syslog(LOG_WARNING, "netdev: The kernel refused its interface list.");
			netdev_end_acquire();
			return;
		}
		state.links_done = true;
		state.phase = PHASE_ADDRESSES;
		if (netdev_dump_request(fd->fd, RTM_GETADDR, SEQ_ADDRESSES) != 0) {
			netdev_end_acquire();
			return;
		}
	}
}

int netdev_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	state.socket.fd = -1;
	state.ready = true;
	return 0;
}

int netdev_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	if (!state.ready)
		return -1;
	state.ready = false;
	state.links_done = state.addresses_done = false;
	state.phase = PHASE_LINKS;
	state.buffer = malloc(RECEIVE_BYTES);
	state.socket.fd = state.buffer ? netdev_dump_open() : -1;
	state.socket.cb = netdev_read_cb;
	if (state.socket.fd < 0 || netdev_dump_request(state.socket.fd, RTM_GETLINK, SEQ_LINKS) != 0) {
		syslog(LOG_WARNING, "netdev: Unable to ask the kernel for its interfaces.");
		netdev_end_acquire();
		return 0;
	}
	state.timeout.cb = netdev_timeout_cb;
	uloop_timeout_set(&state.timeout, NETDEV_TIME_LIMIT_MS);

	/*
	 * The kernel mostly has the answer waiting by now: read what is there without waiting,
	 * and watch the socket from the loop only for the rest. (The socket is non-blocking
	 * already; the loop need not make it so.)
	 */
	netdev_read_cb(&state.socket, ULOOP_READ);
	if (!state.ready && uloop_fd_add(&state.socket, ULOOP_READ | ULOOP_BLOCKING) != 0) {
		syslog(LOG_WARNING, "netdev: Unable to ask the kernel for its interfaces.");
		netdev_end_acquire();
	}
	return 0;
}

} // namespace

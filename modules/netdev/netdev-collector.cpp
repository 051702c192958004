// netdev-collector.cpp - module "core.netdev": every network interface, its addresses, 64-bit counters, state and link settings
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "tarnlet-json.h"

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

/* An address as the dump gave it, chained to the next one of its link and family. */
struct address_entry {
	netdev_address address;
	int next;		/* index in the address array, or -1 */
};

/* Families in the order they are reported. */
enum { FAMILY_IPV4, FAMILY_IPV6, FAMILIES };

/* A link as the dump gave it, and its addresses of each family in the order of the dump. */
struct link_entry {
	netdev_link link;
	netdev_settings settings;	/* asked of the drivers of links that are up */
	unsigned count[FAMILIES];
	int first[FAMILIES];
	int last[FAMILIES];
};

enum dump_phase { PHASE_IDLE, PHASE_LINKS, PHASE_ADDRESSES };

/* One acquisition at a time; this is its whole state. */
struct netdev_state {
	bool ready;			/* no acquisition running (after netdev_init) */
	dump_phase phase;
	tl_module_record *record;
	uloop_fd socket;		/* its fd is the acquisition's netlink socket until the end */
	uloop_timeout timeout;
	/*
	 * The records grow to the largest dump seen and are kept from one acquisition to the
	 * next: allocating them afresh right after the previous data object was released made
	 * the allocator sort all of its small blocks every time.
	 */
	link_entry *links;
	size_t link_count, link_room;
	address_entry *addresses;
	size_t address_count, address_room;
	size_t last_found;		/* the link of the latest address: the dump groups them by link */
	/*
	 * The datagram being read (messages in it are 4-byte aligned); only while an
	 * acquisition runs, so that the pages the kernel's answers touched go back after it.
	 */
	uint8_t *receive_buffer;
	bool links_done;
	bool addresses_done;
};

netdev_state state;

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
	/* A link that is down has no speed of its own; the socket of the dumps asks for it. */
	if (!link->up || !netdev_link_settings(state.socket.fd, link->name, &entry->settings))
		memset(&entry->settings, 0, sizeof entry->settings);
	for (int f = 0; f < FAMILIES; f++) {
		entry->count[f] = 0;
		entry->first[f] = entry->last[f] = -1;
	}
}

link_entry *find_link(int index)
{
	if (state.last_found < state.link_count && state.links[state.last_found].link.index == index)
		return &state.links[state.last_found];
	for (size_t i = 0; i < state.link_count; i++)
		if (state.links[i].link.index == index) {
			state.last_found = i;
			return &state.links[i];
		}
	return nullptr;
}

void keep_address(void *, const netdev_address *address)
{
	link_entry *entry = find_link(address->index);
	if (!entry)
		return;
	int f = address->family == AF_INET ? FAMILY_IPV4 : FAMILY_IPV6;
	if (entry->count[f] >= ADDRESS_LIMIT || !grow(&state.addresses, &state.address_room, state.address_count))
		return;
	int at = (int)state.address_count++;
	state.addresses[at].address = *address;
	state.addresses[at].next = -1;
	if (entry->last[f] >= 0)
		state.addresses[entry->last[f]].next = at;
	else
		entry->first[f] = at;
	entry->last[f] = at;
	entry->count[f]++;
}

constexpr netdev_sink SINK = {keep_link, keep_address, nullptr};

json_object *address_list(const link_entry *entry, int f)
{
	json_object *list = tl_json_new_array(entry->count[f]);
	if (!list)
		return nullptr;
	for (int i = entry->first[f]; i >= 0; i = state.addresses[i].next) {
		const netdev_address *a = &state.addresses[i].address;
		char text[INET6_ADDRSTRLEN];
		if (!inet_ntop(a->family, a->bytes, text, sizeof text))
			continue;
		json_object *o = json_object_new_object();
		if (tl_json_append(o, list) != 0)
			continue;
		tl_json_add_new(json_object_new_string(text), o, "address");
		tl_json_add_new(json_object_new_int((int)a->prefix_length), o, "prefix_length");
	}
	return list;
}

json_object *link_object(const link_entry *entry)
{
	const netdev_link *link = &entry->link;
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	tl_json_add_new(json_object_new_string(link->name), o, "name");
	tl_json_add_new(json_object_new_int(link->index), o, "index");
	tl_json_add_new(json_object_new_boolean(link->up), o, "up");
	tl_json_add_new(json_object_new_boolean(link->carrier), o, "carrier");
	if (link->has_mtu)
		tl_json_add_new(json_object_new_int64(link->mtu), o, "mtu");
	if (link->has_mac) {
		/* "aa:bb:cc:dd:ee:ff" */
		static constexpr char HEX[] = "0123456789abcdef";
		char mac[3 * NETDEV_MAC_SIZE];
		for (int i = 0; i < NETDEV_MAC_SIZE; i++) {
			mac[3 * i] = HEX[link->mac[i] >> 4];
			mac[3 * i + 1] = HEX[link->mac[i] & 15];
			mac[3 * i + 2] = i + 1 < NETDEV_MAC_SIZE ? ':' : '\0';
		}
		tl_json_add_new(json_object_new_string(mac), o, "mac");
	}
	if (state.addresses_done) {
		tl_json_add_new(address_list(entry, FAMILY_IPV4), o, "ipv4");
		tl_json_add_new(address_list(entry, FAMILY_IPV6), o, "ipv6");
	}
	if (link->has_counters)
		for (int i = 0; i < NETDEV_COUNTERS; i++) {
			uint64_t v = link->counters[i];
			tl_json_add_new(json_object_new_int64(v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v), o,
					COUNTER_MEMBERS[i]);
		}
	if (link->has_operstate)
		tl_json_add_new(json_object_new_string(netdev_operstate_name(link->operstate)), o, "operstate");
	if (link->has_carrier_changes)
		tl_json_add_new(json_object_new_int64(link->carrier_changes), o, "carrier_changes");
	if (entry->settings.has_speed)
		tl_json_add_new(json_object_new_int64(entry->settings.speed_mbps), o, "speed");
	if (entry->settings.has_duplex)
		tl_json_add_new(json_object_new_string(entry->settings.full_duplex ? "full" : "half"), o, "duplex");
	return o;
}

json_object *data_object()
{
	json_object *result = json_object_new_object();
	if (!result || !state.links_done)
		return result;
	json_object *interfaces = tl_json_new_array(state.link_count);
	if (tl_json_add_new(interfaces, result, "interfaces") != 0)
		return result;
	for (size_t i = 0; i < state.link_count; i++)
		tl_json_append(link_object(&state.links[i]), interfaces);
	return result;
}

void netdev_end_acquire()
{
	uloop_fd_delete(&state.socket);
	if (state.socket.fd >= 0)
		close(state.socket.fd);
	state.socket.fd = -1;
	uloop_timeout_cancel(&state.timeout);
	free(state.receive_buffer);
	state.receive_buffer = nullptr;

	json_object *result = data_object();
	state.link_count = state.address_count = state.last_found = 0;
	state.phase = PHASE_IDLE;
	state.ready = true;
	if (!result)
		result = json_object_new_object();
	if (result) {
		tl_module_finish_acquire_data(state.record, result);
	} else {
		syslog(LOG_WARNING, "netdev: Not enough memory to hand over an acquisition.");
		tl_scheduler_retry_module(state.record);
	}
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
		int step = netdev_dump_receive(fd->fd, state.receive_buffer, RECEIVE_BYTES, seq, &SINK);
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
	state.receive_buffer = static_cast<uint8_t *>(malloc(RECEIVE_BYTES));
	state.socket.fd = state.receive_buffer ? netdev_dump_open() : -1;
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

TL_MODULE("core.netdev", "tarnlet developers", 1, netdev_init, netdev_start_acquire, 30);

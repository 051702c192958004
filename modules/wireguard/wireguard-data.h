// wireguard-data.h: the data object of core.wireguard, built from the link dump and the device dumps of one acquisition
#pragma once

#include <stdint.h>

#include "wireguard-reply.h"

struct json_object;
struct nl_msg;

namespace wireguard {

constexpr int MAX_INTERFACES = 64;  // WireGuard interfaces listed
constexpr int MAX_PEERS = 512;      // peers listed per interface (all are counted)
constexpr int MAX_LISTED = 1024;    // peers listed in all

// One listed interface; its objects belong to wg_data::interfaces.
struct wg_slot {
	uint32_t ifindex;
	struct json_object *obj;
	struct json_object *peers;  // the running device dump's peers, owned until it ends
	int peer_count;
	bool interrupted;           // the running dump was marked inconsistent
	// The latest peer of the running dump, which the next message may continue.
	bool has_last;
	uint8_t last_key[KEY_SIZE];
	struct json_object *last_peer;  // null when it was not listed
	int last_allowed_ips;
};

struct wg_data {
	struct json_object *interfaces;  // owned until wg_data_finish
	wg_slot slots[MAX_INTERFACES];
	int count;
	int listed;   // peers listed so far
	int current;  // the slot whose device dump runs
};

// Starts an empty list of interfaces. Returns 0, or -1 without memory.
int wg_data_init(wg_data *d);

// Reply handlers (libnl valid-message callbacks, arg the wg_data; each returns NL_SKIP):
// the link dump's entries, then the device dump of slot current.
int wg_data_link(struct nl_msg *msg, void *arg);
int wg_data_device(struct nl_msg *msg, void *arg);

// Before and after the device dump of slot current: the device's peers ("peer_count",
// "peers") are added only when the dump ended normally and was not interrupted (complete).
void wg_data_device_begin(wg_data *d);
void wg_data_device_end(wg_data *d, bool complete);

// Adds "interfaces" to target and releases the rest; d holds nothing afterwards.
void wg_data_finish(wg_data *d, struct json_object *target);

// Releases everything without a result.
void wg_data_free(wg_data *d);

}  // namespace wireguard

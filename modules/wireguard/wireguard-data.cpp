// wireguard-data.cpp: the data object of core.wireguard, built from the link dump and the device dumps of one acquisition
#include "wireguard-data.h"

#include <string.h>

#include <json-c/json.h>
#include <netlink/handlers.h>

#include "tarnlet-agent.h"
#include "tarnlet-json.h"

namespace wireguard {

namespace {

// Member names are constant strings: json-c does not copy them. A member that one reply
// adds to an object made for it (NEW) is not looked for first; one that a later message
// may add again (AGAIN) replaces its earlier value in place.
constexpr unsigned NEW = JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT;
constexpr unsigned AGAIN = JSON_C_OBJECT_KEY_IS_CONSTANT;
constexpr size_t KEY_TEXT_SIZE = (KEY_SIZE + 2) / 3 * 4 + 1;

void add(json_object *obj, const char *name, json_object *value, unsigned how)
{
	tl_json_add_how(value, obj, name, how);
}

void add_int(json_object *obj, const char *name, int64_t value, unsigned how = NEW)
{
	add(obj, name, json_object_new_int64(value), how);
}

void add_u64(json_object *obj, const char *name, uint64_t value)
{
	add_int(obj, name, value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value));
}

void add_key(json_object *obj, const uint8_t *key, unsigned how = NEW)
{
	char text[KEY_TEXT_SIZE];
	if (tl_base64_encode(key, KEY_SIZE, text, sizeof(text)) == 0)
		add(obj, "public_key", json_object_new_string(text), how);
}

wg_slot *current_slot(wg_data *d)
{
	return d->current >= 0 && d->current < d->count ? &d->slots[d->current] : nullptr;
}

json_object *peer_object(const peer_reply &p)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	add_key(o, p.public_key);
	char endpoint[ENDPOINT_SIZE];
	if (p.endpoint && format_endpoint(p.endpoint, p.endpoint_size, endpoint, sizeof(endpoint)))
		add(o, "endpoint", json_object_new_string(endpoint), NEW);
	if (p.has_handshake)
		add_int(o, "latest_handshake", p.handshake_seconds);
	if (p.has_rx_bytes)
		add_u64(o, "rx_bytes", p.rx_bytes);
	if (p.has_tx_bytes)
		add_u64(o, "tx_bytes", p.tx_bytes);
	add_int(o, "allowed_ips", p.allowed_ips);
	if (p.has_keepalive)
		add_int(o, "persistent_keepalive", p.keepalive);
	return o;
}

void take_peer(wg_data *d, wg_slot *slot, const peer_reply &p)
{
	// The head of a message may continue the latest peer of the one before.
	if (slot->has_last && memcmp(slot->last_key, p.public_key, KEY_SIZE) == 0) {
		slot->last_allowed_ips += p.allowed_ips;
		if (slot->last_peer && p.allowed_ips > 0)
			add_int(slot->last_peer, "allowed_ips", slot->last_allowed_ips, AGAIN);
		return;
	}
	slot->peer_count++;
	slot->has_last = true;
	memcpy(slot->last_key, p.public_key, KEY_SIZE);
	slot->last_allowed_ips = p.allowed_ips;
	slot->last_peer = nullptr;
	if (json_object_array_length(slot->peers) >= static_cast<size_t>(MAX_PEERS) || d->listed >= MAX_LISTED)
		return;
	json_object *o = peer_object(p);
	if (tl_json_append(o, slot->peers) != 0)
		return;
	slot->last_peer = o;
	d->listed++;
}

}  // namespace

int wg_data_init(wg_data *d)
{
	memset(d, 0, sizeof(*d));
	d->current = -1;
	d->interfaces = json_object_new_array();
	return d->interfaces ? 0 : -1;
}

int wg_data_link(struct nl_msg *msg, void *arg)
{
	wg_data *d = static_cast<wg_data *>(arg);
	link_reply r;
	if (decode_link(msg, &r) != 1 || d->count >= MAX_INTERFACES)
		return NL_SKIP;
	json_object *obj = json_object_new_object();
	if (tl_json_append(obj, d->interfaces) != 0)
		return NL_SKIP;
	wg_slot *slot = &d->slots[d->count++];
	memset(slot, 0, sizeof(*slot));
	slot->obj = obj;
	slot->ifindex = r.ifindex;
	add(obj, "name", json_object_new_string(r.name), NEW);
	add_int(obj, "ifindex", r.ifindex);
	return NL_SKIP;
}

void wg_data_device_begin(wg_data *d)
{
	if (wg_slot *slot = current_slot(d)) {
		json_object_put(slot->peers);
		slot->peers = json_object_new_array();
		slot->peer_count = 0;
		slot->interrupted = false;
		slot->has_last = false;
		slot->last_peer = nullptr;
	}
}

int wg_data_device(struct nl_msg *msg, void *arg)
{
	wg_data *d = static_cast<wg_data *>(arg);
	wg_slot *slot = current_slot(d);
	device_reply r;
	if (!slot || !slot->peers || decode_device(msg, &r) < 0)
		return NL_SKIP;
	if (r.interrupted)
		slot->interrupted = true;
	// A reply about another device is none of this dump's.
	if (r.has_ifindex && r.ifindex != slot->ifindex)
		return NL_SKIP;
	if (r.public_key)
		add_key(slot->obj, r.public_key, AGAIN);
	if (r.has_listen_port)
		add_int(slot->obj, "listen_port", r.listen_port, AGAIN);
	peer_walk walk;
	peer_reply p;
	peers_begin(&r, &walk);
	while (next_peer(&walk, &p))
		take_peer(d, slot, p);
	return NL_SKIP;
}

void wg_data_device_end(wg_data *d, bool complete)
{
	wg_slot *slot = current_slot(d);
	if (!slot || !slot->peers)
		return;
	if (complete && !slot->interrupted) {
		add_int(slot->obj, "peer_count", slot->peer_count, AGAIN);
		add(slot->obj, "peers", slot->peers, AGAIN);
	} else {
		d->listed -= static_cast<int>(json_object_array_length(slot->peers));
		json_object_put(slot->peers);
	}
	slot->peers = nullptr;
	slot->last_peer = nullptr;
}

void wg_data_finish(wg_data *d, struct json_object *target)
{
	if (d->interfaces) {
		add(target, "interfaces", d->interfaces, AGAIN);
		d->interfaces = nullptr;
	}
	wg_data_free(d);
}

void wg_data_free(wg_data *d)
{
	for (int i = 0; i < d->count; i++)
		json_object_put(d->slots[i].peers);
	json_object_put(d->interfaces);
	memset(d, 0, sizeof(*d));
	d->current = -1;
}

}  // namespace wireguard

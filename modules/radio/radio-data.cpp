// radio-data.cpp: the data object of core.radio, built from the nl80211 replies of one acquisition
#include "radio-data.h"

#include <string.h>

#include <json-c/json.h>
#include <netlink/handlers.h>

#include "radio-decode.h"
#include "radio-format.h"
#include "tarnlet-json.h"

namespace radio_module {

namespace {

using namespace radio;

// Turns nl80211 replies into JSON members through state kept in radio_data. Each accepted
// interface reply takes a slot; the scan, station and survey handlers then write to the slot at
// d->current, and the wiphy handler to every slot on d->current_wiphy. Slots only borrow their
// interface objects from the d->interfaces array. The scan has to run before the station dump,
// which compares stations with the BSSID the scan stored. radio_data_finish hands the array over,
// while radio_data_free drops it.
constexpr int64_t BITS_PER_RATE_UNIT = 100000;  // nl80211 rates count 100 kbit/s
constexpr int64_t BITS_PER_KBIT = 1000;          // the expected throughput counts kbit/s
constexpr int MBM_PER_DBM = 100;

// Member names are constant strings: json-c does not copy them. A member that
// one reply adds to an object made for it (NEW) is not looked for first; one
// that a later reply adds to an interface (AGAIN) replaces its earlier value.
constexpr unsigned NEW = JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT;
constexpr unsigned AGAIN = JSON_C_OBJECT_KEY_IS_CONSTANT;

void add(json_object *obj, const char *name, json_object *value, unsigned how)
{
	tl_json_add_how(value, obj, name, how);
}

void add_int(json_object *obj, const char *name, int64_t value, unsigned how = NEW)
{
	add(obj, name, json_object_new_int64(value), how);
}

void add_string(json_object *obj, const char *name, const char *value, unsigned how = NEW)
{
	add(obj, name, json_object_new_string(value), how);
}

void add_mac(json_object *obj, const char *name, const uint8_t *addr, unsigned how = NEW)
{
	char mac[18];
	format_mac(mac, addr);
	add_string(obj, name, mac, how);
}

void add_essid(json_object *obj, uint8_t len, const uint8_t *ssid, unsigned how = NEW)
{
	char essid[RADIO_ESSID_SIZE];
	format_essid(essid, len, ssid);
	add_string(obj, "essid", essid, how);
}

// A rate of 0 is left out just like a missing one. Example: 866 units become 86,600,000 bit/s.
void add_rate(json_object *obj, const char *name, const radio_rate &rate, unsigned how = NEW)
{
	if (rate.present && rate.rate > 0)
		add_int(obj, name, rate.rate * BITS_PER_RATE_UNIT, how);
}

// An off threshold is reported as 0, which the help texts of the threshold families rely on ("0:
// off").
void add_threshold(json_object *obj, const char *name, uint32_t value)
{
	add_int(obj, name, value == RADIO_THRESHOLD_OFF ? 0 : static_cast<int32_t>(value), AGAIN);
}

// Gives nullptr while current is -1 or past the last slot, and the per-interface handlers then
// ignore the reply.
radio_slot *current_slot(radio_data *d)
{
	return d->current >= 0 && d->current < d->count ? &d->slots[d->current] : nullptr;
}

// An attribute the reply lacks stays out of the object instead of showing up as 0. The caller owns
// the result, which is nullptr without memory.
json_object *station_object(const radio_station_reply &r)
{
	json_object *st = json_object_new_object();
	if (!st)
		return nullptr;
	if (r.mac)
		add_mac(st, "mac", r.mac);
	if (r.has_signal)
		add_int(st, "signal", r.signal);
	if (r.has_signal_avg)
		add_int(st, "signal_avg", r.signal_avg);
	add_rate(st, "tx_bitrate", r.tx_rate);
	add_rate(st, "rx_bitrate", r.rx_rate);
	if (r.has_inactive_time)
		add_int(st, "inactive_time", r.inactive_time);
	if (r.has_connected_time)
		add_int(st, "connected_time", r.connected_time);
	if (r.has_rx_bytes)
		add_int(st, "rx_bytes", static_cast<int64_t>(r.rx_bytes));
	if (r.has_tx_bytes)
		add_int(st, "tx_bytes", static_cast<int64_t>(r.tx_bytes));
	if (r.has_rx_packets)
		add_int(st, "rx_packets", r.rx_packets);
	if (r.has_tx_packets)
		add_int(st, "tx_packets", r.tx_packets);
	if (r.has_tx_retries)
		add_int(st, "tx_retries", r.tx_retries);
	if (r.has_tx_failed)
		add_int(st, "tx_failed", r.tx_failed);
	if (r.has_plink_state)
		add_string(st, "plink_state", plink_state_name(r.plink_state));
	// Scaled to bit/s like the two bitrates: 54,000 kbit/s becomes 54,000,000.
	if (r.has_expected_throughput)
		add_int(st, "expected_throughput", static_cast<int64_t>(r.expected_throughput) * BITS_PER_KBIT);
	if (r.has_rx_duration)
		add_int(st, "rx_duration", static_cast<int64_t>(r.rx_duration));
	if (r.has_tx_duration)
		add_int(st, "tx_duration", static_cast<int64_t>(r.tx_duration));
	return st;
}

}  // namespace

int radio_data_init(radio_data *d)
{
	// Overwrites the pointers without releasing them, so an earlier acquisition must have ended in
	// radio_data_finish or radio_data_free.
	memset(d, 0, sizeof(*d));
	d->current = -1;
	d->interfaces = json_object_new_array();
	return d->interfaces ? 0 : -1;
}

int radio_data_interface(struct nl_msg *msg, void *arg)
{
	radio_data *d = static_cast<radio_data *>(arg);
	radio_interface_reply r;
	// The index is required because the later dumps are requested by it. The count check keeps
	// slots within its 64 entries; further interfaces are dropped.
	if (decode_interface(msg, &r) < 0 || !r.has_ifindex || d->count >= RADIO_MAX_INTERFACES)
		return NL_SKIP;
	json_object *obj = json_object_new_object();
	// The slot is taken only after the append succeeded, so slots and array entries stay in step.
	if (tl_json_append(obj, d->interfaces) != 0)
		return NL_SKIP;
	radio_slot *slot = &d->slots[d->count++];
	memset(slot, 0, sizeof(*slot));
	slot->obj = obj;
	slot->ifindex = r.ifindex;

	add(obj, "name", json_object_new_string_len(r.name.data(), static_cast<int>(r.name.size())), NEW);
	add_int(obj, "ifindex", r.ifindex);
	if (r.mac)
		add_mac(obj, "mac", r.mac);
	if (r.has_iftype)
		add_string(obj, "mode", iftype_name(r.iftype));
	if (r.has_wiphy) {
		// The longest int32_t text has 11 characters, so "phy", the number and the NUL need at
		// most 15 bytes.
		char phy[16];
		snprintf(phy, sizeof(phy), "phy%d", static_cast<int32_t>(r.wiphy));
		add_string(obj, "phy", phy);
		slot->has_wiphy = true;
		slot->wiphy = r.wiphy;
	}
	if (r.ssid) {
		add_essid(obj, static_cast<uint8_t>(r.ssid_len), r.ssid);
		// Tells radio_data_scan to keep this SSID and not take one from the scan.
		slot->has_essid = true;
	}
	if (r.has_freq) {
		add_int(obj, "channel", freq_to_channel(static_cast<int>(r.freq)));
		add_int(obj, "frequency", r.freq);
		// The channel width attribute wins over the channel type; a width of 0 means unknown and
		// adds no member.
		int width = r.has_chan_width ? chan_width_mhz(r.chan_width)
		            : r.has_chan_type ? chan_type_mhz(r.chan_type) : 0;
		if (width)
			add_int(obj, "channel_width", width);
	}
	// Integer division drops the fraction: 2000 mBm gives 20 dBm, 1950 gives 19.
	if (r.has_txpower)
		add_int(obj, "txpower", r.txpower_mbm / MBM_PER_DBM);
	return NL_SKIP;
}

int radio_data_scan(struct nl_msg *msg, void *arg)
{
	radio_slot *slot = current_slot(static_cast<radio_data *>(arg));
	radio_bss_reply r;
	// nl80211 gives a status only to the BSS the interface is associated with or has joined, so
	// the other networks heard are dropped here.
	if (!slot || decode_bss(msg, &r) < 0 || !r.bssid || !r.has_status)
		return NL_SKIP;
	add_mac(slot->obj, "bssid", r.bssid, AGAIN);
	// Kept in binary form for the comparison with station addresses in radio_data_station.
	memcpy(slot->bssid, r.bssid, sizeof(slot->bssid));
	slot->has_bssid = true;
	if (slot->has_essid)
		return NL_SKIP;
	// Without information elements the length is 0, which leaves the walk nothing to read.
	radio_ie_walk walk = {r.ies, r.ies ? r.ies_len : 0};
	uint8_t id, len;
	const uint8_t *data;
	while (next_ie(&walk, &id, &data, &len)) {
		if (id == IE_SSID) {
			add_essid(slot->obj, len, data, AGAIN);
			break;
		}
	}
	return NL_SKIP;
}

// Runs once the dump request has been sent. If the array cannot be allocated, stations stays null,
// and both the station handler and radio_data_stations_end then skip this interface.
void radio_data_stations_begin(radio_data *d)
{
	if (radio_slot *slot = current_slot(d)) {
		json_object_put(slot->stations);
		slot->stations = json_object_new_array();
		slot->station_count = 0;
	}
}

int radio_data_station(struct nl_msg *msg, void *arg)
{
	radio_data *d = static_cast<radio_data *>(arg);
	radio_slot *slot = current_slot(d);
	radio_station_reply r;
	if (!slot || !slot->stations || decode_station(msg, &r) < 0)
		return NL_SKIP;
	// Counted before the list limits apply: with 600 stations the count is 600 while the list
	// stops at 512.
	slot->station_count++;
	// A station with the BSSID's address is the access point, so its signal and transmit rate also
	// become the interface's own. This comes before the limits and therefore works with a full
	// list too.
	if (slot->has_bssid && r.mac && memcmp(r.mac, slot->bssid, sizeof(slot->bssid)) == 0) {
		if (r.has_signal)
			add_int(slot->obj, "signal", r.signal, AGAIN);
		add_rate(slot->obj, "bitrate", r.tx_rate, AGAIN);
	}
	// The second limit spans all interfaces: two with 512 entries each use up the 1024, and a
	// third gets its count with an empty list.
	if (json_object_array_length(slot->stations) >= static_cast<size_t>(RADIO_MAX_STATIONS) ||
	    d->listed >= RADIO_MAX_LISTED)
		return NL_SKIP;
	if (tl_json_append(station_object(r), slot->stations) == 0)
		d->listed++;
	return NL_SKIP;
}

void radio_data_stations_end(radio_data *d, bool complete)
{
	radio_slot *slot = current_slot(d);
	if (!slot || !slot->stations)
		return;
	if (complete) {
		add_int(slot->obj, "station_count", slot->station_count, AGAIN);
		add(slot->obj, "stations", slot->stations, AGAIN);
	} else {
		// A partial list would look like a full one, so a dump that failed or was cut adds neither
		// member.
		json_object_put(slot->stations);
	}
	// The array now belongs to the interface object or is gone; a pointer left here would make
	// radio_data_free release it again.
	slot->stations = nullptr;
}

int radio_data_survey(struct nl_msg *msg, void *arg)
{
	radio_slot *slot = current_slot(static_cast<radio_data *>(arg));
	radio_survey_reply r;
	// A survey dump has an entry per channel; only the one in use is reported.
	if (!slot || decode_survey(msg, &r) < 0 || !r.in_use)
		return NL_SKIP;
	if (r.has_noise)
		add_int(slot->obj, "noise", r.noise, AGAIN);
	json_object *survey = json_object_new_object();
	if (!survey)
		return NL_SKIP;
	// The order has to match the indexes of radio_survey_reply::time.
	static constexpr const char *names[RADIO_TIMES] = {"time_active", "time_busy", "time_rx", "time_tx"};
	for (int i = 0; i < RADIO_TIMES; i++) {
		if (r.has_time[i])
			add_int(survey, names[i], static_cast<int64_t>(r.time[i]));
	}
	add(slot->obj, "survey", survey, AGAIN);
	return NL_SKIP;
}

int radio_data_wiphy(struct nl_msg *msg, void *arg)
{
	radio_data *d = static_cast<radio_data *>(arg);
	radio_wiphy_reply r;
	decode_wiphy(msg, &r);
	// The radio is asked once, so its reply is copied to each interface on it: with slots 0 and 1
	// both on wiphy 0, both get the thresholds.
	for (int i = 0; i < d->count; i++) {
		radio_slot *slot = &d->slots[i];
		if (!slot->has_wiphy || slot->wiphy != d->current_wiphy)
			continue;
		if (r.has_frag_threshold)
			add_threshold(slot->obj, "frag_threshold", r.frag_threshold);
		if (r.has_rts_threshold)
			add_threshold(slot->obj, "rts_threshold", r.rts_threshold);
	}
	return NL_SKIP;
}

void radio_data_finish(radio_data *d, json_object *target)
{
	if (d->interfaces) {
		add(target, "interfaces", d->interfaces, AGAIN);
		// Cleared because target has the array now and radio_data_free below would release it.
		// After a failed init or an earlier radio_data_free the pointer is already null, and no
		// member is added.
		d->interfaces = nullptr;
	}
	radio_data_free(d);
}

// Can be called repeatedly: the reset leaves no slots and a null array, and json_object_put
// accepts null.
void radio_data_free(radio_data *d)
{
	for (int i = 0; i < d->count; i++)
		json_object_put(d->slots[i].stations);
	json_object_put(d->interfaces);
	memset(d, 0, sizeof(*d));
	d->current = -1;
}

}  // namespace radio_module

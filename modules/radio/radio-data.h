// radio-data.h: the data object of core.radio, built from the nl80211 replies of one acquisition
#pragma once

#include <stdint.h>

struct json_object;
struct nl_msg;

namespace radio_module {

constexpr int RADIO_MAX_INTERFACES = 64;  // interfaces listed
constexpr int RADIO_MAX_STATIONS = 512;   // station entries listed per interface (all are counted)
constexpr int RADIO_MAX_LISTED = 1024;    // station entries listed in all

// One listed interface; its objects belong to radio_data::interfaces.
struct radio_slot {
	uint32_t ifindex;
	bool has_wiphy;
	uint32_t wiphy;
	bool has_essid;           // the interface reply carried the SSID
	bool has_bssid;
	uint8_t bssid[6];
	struct json_object *obj;
	struct json_object *stations;  // the running station dump's entries, owned until it ends
	int station_count;
};

struct radio_data {
	struct json_object *interfaces;  // owned until radio_data_finish
	radio_slot slots[RADIO_MAX_INTERFACES];
	int count;
	int listed;                // station entries listed so far
	int current;               // the slot whose scan, station or survey dump runs
	uint32_t current_wiphy;    // the radio whose wiphy reply runs
};

// Starts an empty list of interfaces. Returns 0, or -1 without memory.
int radio_data_init(radio_data *d);

// Reply handlers (libnl valid-message callbacks, arg the radio_data; each returns NL_SKIP):
// interface dump entries; then for slot current its scan, station and survey dump
// entries; then the wiphy reply of radio current_wiphy, for every slot on it.
int radio_data_interface(struct nl_msg *msg, void *arg);
int radio_data_scan(struct nl_msg *msg, void *arg);
int radio_data_station(struct nl_msg *msg, void *arg);
int radio_data_survey(struct nl_msg *msg, void *arg);
int radio_data_wiphy(struct nl_msg *msg, void *arg);

// Before and after the station dump of slot current: "stations" and
// "station_count" are added only when the dump ended normally (complete).
void radio_data_stations_begin(radio_data *d);
void radio_data_stations_end(radio_data *d, bool complete);

// Adds "interfaces" to target and releases the rest; d holds nothing afterwards.
void radio_data_finish(radio_data *d, struct json_object *target);

// Releases everything without a result.
void radio_data_free(radio_data *d);

}  // namespace radio_module

// radio-collector.cpp: the core.radio module: its record and one run of nl80211 dumps per acquisition, on the event loop
#include <string.h>
#include <syslog.h>

#include <json-c/json.h>
#include <linux/nl80211.h>
#include <netlink/netlink.h>

#include "radio-acquisition.h"
#include "radio-data.h"
#include "radio-link.h"
#include "tarnlet-agent.h"

namespace radio_module {
namespace {

using namespace radio;

constexpr int RADIO_TIME_LIMIT_MS = 5000;  // the whole acquisition
constexpr int RADIO_RESOLVE_WAIT_MS = 1000;  // the family lookup, the one exchange that waits

constexpr const char *MSG_NO_SOCKET = "radio: Failed to open a generic netlink socket.";
constexpr const char *MSG_TIMED_OUT = "radio: nl80211 did not answer in time.";
constexpr const char *MSG_NO_MEMORY = "radio: Not enough memory to start an acquisition.";

// The steps of an acquisition, in order; the per-interface steps run for every
// listed interface, the wiphy step for every radio that one of them is on.
enum radio_step {
	STEP_INTERFACES,
	STEP_SCAN,
	STEP_STATIONS,
	STEP_SURVEY,
	STEP_WIPHY,
	STEP_DONE,
};

struct radio_state {
	tl_module_record *record;
	radio_acquisition acquisition;
	radio_link link;  // nl80211, open from one acquisition to the next
	radio_step step;
	int wiphy_slot;  // the slot whose radio the wiphy step asks for
	json_object *result;
	radio_data data;
};

radio_state state;

// The acquisition is over: the data object is finished and handed over.
void radio_ended(radio_acquisition *, bool cut)
{
	if (cut && state.step == STEP_STATIONS)
		radio_data_stations_end(&state.data, false);
	radio_data_finish(&state.data, state.result);
	json_object *result = state.result;
	state.result = nullptr;
	tl_module_finish_acquire_data(state.record, result);
}

// The next radio that no earlier slot is on, from slot `from`; -1 when there is none.
int next_wiphy_slot(int from)
{
	const radio_data &d = state.data;
	for (int i = from; i < d.count; i++) {
		if (!d.slots[i].has_wiphy)
			continue;
		bool seen = false;
		for (int j = 0; j < i && !seen; j++)
			seen = d.slots[j].has_wiphy && d.slots[j].wiphy == d.slots[i].wiphy;
		if (!seen)
			return i;
	}
	return -1;
}

// Moves to the step after the one that just ended.
void radio_next_step()
{
	radio_data &d = state.data;
	switch (state.step) {
	case STEP_INTERFACES:
		d.current = 0;
		state.step = d.count > 0 ? STEP_SCAN : STEP_DONE;
		break;
	case STEP_SCAN:
		state.step = STEP_STATIONS;
		break;
	case STEP_STATIONS:
		state.step = STEP_SURVEY;
		break;
	case STEP_SURVEY:
		if (++d.current < d.count) {
			state.step = STEP_SCAN;
		} else {
			state.wiphy_slot = next_wiphy_slot(0);
			state.step = state.wiphy_slot < 0 ? STEP_DONE : STEP_WIPHY;
		}
		break;
	case STEP_WIPHY:
		state.wiphy_slot = next_wiphy_slot(state.wiphy_slot + 1);
		state.step = state.wiphy_slot < 0 ? STEP_DONE : STEP_WIPHY;
		break;
	case STEP_DONE:
		break;
	}
}

// Sends the request of the current step; a step whose request cannot go out is passed over.
void radio_start_step()
{
	radio_acquisition *a = &state.acquisition;
	for (; state.step != STEP_DONE; radio_next_step()) {
		radio_data &d = state.data;
		uint32_t ifindex = d.current >= 0 && d.current < d.count ? d.slots[d.current].ifindex : 0;
		int id = state.link.family_id;
		int err;
		switch (state.step) {
		case STEP_INTERFACES:
			err = radio_acquisition_send(a, &state.link, radio_request_new(id, NL80211_CMD_GET_INTERFACE,
			                             NLM_F_DUMP, 0, 0), radio_data_interface, &d);
			break;
		case STEP_SCAN:
			err = radio_acquisition_send(a, &state.link, radio_request_new(id, NL80211_CMD_GET_SCAN, NLM_F_DUMP,
			                             NL80211_ATTR_IFINDEX, ifindex), radio_data_scan, &d);
			break;
		case STEP_STATIONS:
			err = radio_acquisition_send(a, &state.link, radio_request_new(id, NL80211_CMD_GET_STATION,
			                             NLM_F_DUMP, NL80211_ATTR_IFINDEX, ifindex), radio_data_station, &d);
			if (err == 0)
				radio_data_stations_begin(&d);
			break;
		case STEP_SURVEY:
			err = radio_acquisition_send(a, &state.link, radio_request_new(id, NL80211_CMD_GET_SURVEY,
			                             NLM_F_DUMP, NL80211_ATTR_IFINDEX, ifindex), radio_data_survey, &d);
			break;
		case STEP_WIPHY:
			d.current_wiphy = d.slots[state.wiphy_slot].wiphy;
			err = radio_acquisition_send(a, &state.link, radio_request_new(id, NL80211_CMD_GET_WIPHY, 0,
			                             NL80211_ATTR_WIPHY, d.current_wiphy), radio_data_wiphy, &d);
			break;
		default:
			err = -1;
			break;
		}
		if (err == 0 || !a->running)
			return;
	}
	radio_acquisition_end(a);
}

void radio_exchange_ended(radio_acquisition *a, int status)
{
	// A refused interface dump may mean that the family went away with its module.
	if (state.step == STEP_INTERFACES && status < 0)
		a->drop_link = true;
	if (state.step == STEP_STATIONS)
		radio_data_stations_end(&state.data, status == 0);
	radio_next_step();
	radio_start_step();
}

constexpr radio_acquisition_steps RADIO_STEPS = {
	radio_exchange_ended, radio_ended, RADIO_TIME_LIMIT_MS, MSG_TIMED_OUT, MSG_NO_SOCKET,
};

int radio_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	state.acquisition.steps = &RADIO_STEPS;
	return 0;
}

int radio_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	if (state.acquisition.running)
		return -1;
	state.result = json_object_new_object();
	if (!state.result) {
		syslog(LOG_WARNING, "%s", MSG_NO_MEMORY);
		tl_scheduler_retry_module(state.record);
		return -1;
	}
	radio_acquisition_start(&state.acquisition);
	state.step = STEP_INTERFACES;
	if (radio_data_init(&state.data) < 0) {
		radio_acquisition_end(&state.acquisition);
		return 0;
	}

	if (!state.link.sock) {
		int opened = radio_link_open(&state.link, RADIO_RESOLVE_WAIT_MS);
		if (opened != RADIO_LINK_OK) {
			// Without nl80211 there is no wireless to report: no members, no complaint.
			if (opened == RADIO_LINK_NO_SOCKET)
				syslog(LOG_WARNING, "%s", MSG_NO_SOCKET);
			radio_data_free(&state.data);
			radio_acquisition_end(&state.acquisition);
			return 0;
		}
	}
	radio_start_step();
	return 0;
}

}  // namespace
}  // namespace radio_module

TL_MODULE("core.radio", "tarnlet developers", 1, radio_module::radio_init, radio_module::radio_start_acquire, 30);

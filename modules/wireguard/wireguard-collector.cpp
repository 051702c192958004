// wireguard-collector.cpp: the core.wireguard module: a link dump, then one device dump per WireGuard interface, on the event loop
#include <errno.h>
#include <syslog.h>

#include <json-c/json.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include "radio-acquisition.h"
#include "radio-link.h"
#include "tarnlet-agent.h"
#include "wireguard-data.h"
#include "wireguard-reply.h"

namespace wireguard_module {
namespace {

using namespace radio;
using namespace wireguard;

constexpr int TIME_LIMIT_MS = 5000;      // the whole acquisition
constexpr int RESOLVE_WAIT_MS = 1000;    // the family lookup, the one exchange that waits

constexpr const char *MSG_NO_SOCKET = "wireguard: Failed to open a netlink socket.";
constexpr const char *MSG_TIMED_OUT = "wireguard: The kernel did not answer in time.";
constexpr const char *MSG_NO_MEMORY = "wireguard: Not enough memory to start an acquisition.";
constexpr const char *MSG_NOT_PERMITTED =
	"wireguard: Not permitted to read the WireGuard devices (CAP_NET_ADMIN is needed); only their names are reported.";

enum wg_step { STEP_LINKS, STEP_DEVICES, STEP_DONE };

struct wg_state {
	tl_module_record *record;
	radio_acquisition acquisition;
	// Both links stay open from one acquisition to the next (the acquisition closes one that failed).
	radio_link route;     // rtnetlink: the link dump
	radio_link family;    // generic netlink, "wireguard": the device dumps
	wg_step step;
	bool links_done;      // the link dump ended normally
	bool told_not_permitted;
	json_object *result;
	wg_data data;
};

wg_state state;

// The acquisition is over: the data object is finished and handed over.
void wg_ended(radio_acquisition *, bool cut)
{
	if (cut && state.step == STEP_DEVICES)
		wg_data_device_end(&state.data, false);
	if (state.links_done)
		wg_data_finish(&state.data, state.result);
	else
		wg_data_free(&state.data);
	json_object *result = state.result;
	state.result = nullptr;
	tl_module_finish_acquire_data(state.record, result);
}

// Sends the request of the current step; an interface whose request cannot go out is passed over.
void wg_start_step()
{
	radio_acquisition *a = &state.acquisition;
	if (state.step == STEP_LINKS) {
		if (radio_acquisition_send(a, &state.route, link_request(), wg_data_link, &state.data) == 0 || !a->running)
			return;
		a->drop_link = true;
		radio_acquisition_end(a);
		return;
	}
	wg_data &d = state.data;
	for (; state.step == STEP_DEVICES && d.current < d.count; d.current++) {
		struct nl_msg *msg = device_request(state.family.family_id, d.slots[d.current].ifindex);
		if (radio_acquisition_send(a, &state.family, msg, wg_data_device, &d) == 0) {
			wg_data_device_begin(&d);
			return;
		}
		if (!a->running)
			return;
	}
	radio_acquisition_end(a);
}

// After the link dump: the device dumps need the "wireguard" family, looked up once.
void wg_begin_devices()
{
	state.step = STEP_DEVICES;
	state.data.current = 0;
	if (state.data.count == 0) {
		radio_acquisition_end(&state.acquisition);
		return;
	}
	if (!state.family.sock) {
		int opened = radio_link_open_family(&state.family, FAMILY, RESOLVE_WAIT_MS);
		if (opened != RADIO_LINK_OK) {
			// Interfaces of the kind without the family: a kernel this module cannot read.
			if (opened == RADIO_LINK_NO_SOCKET)
				syslog(LOG_WARNING, "%s", MSG_NO_SOCKET);
			radio_acquisition_end(&state.acquisition);
			return;
		}
	}
	wg_start_step();
}

void wg_exchange_ended(radio_acquisition *a, int status)
{
	if (state.step == STEP_LINKS) {
		state.links_done = status == 0;
		if (!state.links_done) {
			a->drop_link = true;
			radio_acquisition_end(a);
			return;
		}
		wg_begin_devices();
		return;
	}
	wg_data_device_end(&state.data, status == 0);
	if (status == -EPERM) {
		// Every device asks for the same permission: the rest would be refused as well.
		if (!state.told_not_permitted)
			syslog(LOG_WARNING, "%s", MSG_NOT_PERMITTED);
		state.told_not_permitted = true;
		radio_acquisition_end(a);
		return;
	}
	state.data.current++;
	wg_start_step();
}

constexpr radio_acquisition_steps WG_STEPS = {
	wg_exchange_ended, wg_ended, TIME_LIMIT_MS, MSG_TIMED_OUT, MSG_NO_SOCKET,
};

int wg_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	state.acquisition.steps = &WG_STEPS;
	return 0;
}

int wg_start_acquire(tl_module_record *, ubus_context *, uci_context *)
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
	state.links_done = false;
	state.step = STEP_LINKS;
	if (wg_data_init(&state.data) < 0) {
		radio_acquisition_end(&state.acquisition);
		return 0;
	}
	if (!state.route.sock && radio_link_open_route(&state.route) != RADIO_LINK_OK) {
		syslog(LOG_WARNING, "%s", MSG_NO_SOCKET);
		radio_acquisition_end(&state.acquisition);
		return 0;
	}
	wg_start_step();
	return 0;
}

}  // namespace
}  // namespace wireguard_module

TL_MODULE("core.wireguard", "tarnlet developers", 1, wireguard_module::wg_init, wireguard_module::wg_start_acquire, 30);

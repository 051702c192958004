// wireguard-collector.cpp: the core.wireguard module: a link dump, then one device dump per WireGuard interface, on the event loop
#include <errno.h>
#include <string.h>
#include <syslog.h>

extern "C" {
#include <libubox/uloop.h>
}

#include <json-c/json.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include "radio-link.h"
#include "radio-request.h"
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
	bool running;
	tl_module_record *record;
	// Both links stay open from one acquisition to the next; one that failed or was left
	// in the middle of an exchange is closed, and the next acquisition opens it anew.
	radio_link route;     // rtnetlink: the link dump
	radio_link family;    // generic netlink, "wireguard": the device dumps
	radio_link *active;   // the link of the running exchange
	bool drop_active;
	uloop_fd fd;
	uloop_timeout timeout;
	radio_exchange exchange;
	bool exchanging;
	wg_step step;
	bool links_done;      // the link dump ended normally
	bool told_not_permitted;
	json_object *result;
	wg_data data;
};

wg_state state;

void close_link(radio_link *link)
{
	if (link->sock)
		radio_link_close(link);
}

void wg_end_acquire()
{
	if (!state.running)
		return;
	uloop_timeout_cancel(&state.timeout);
	uloop_fd_delete(&state.fd);
	if (state.exchanging) {
		radio_exchange_end(&state.exchange);
		if (state.step == STEP_DEVICES)
			wg_data_device_end(&state.data, false);
		state.drop_active = true;
	}
	state.exchanging = false;
	if (state.drop_active && state.active)
		close_link(state.active);
	state.active = nullptr;
	if (state.links_done)
		wg_data_finish(&state.data, state.result);
	else
		wg_data_free(&state.data);
	json_object *result = state.result;
	state.result = nullptr;
	state.running = false;
	tl_module_finish_acquire_data(state.record, result);
}

// Watches the descriptor of link from the loop (it becomes non-blocking as it joins).
bool watch(radio_link *link)
{
	if (state.active == link && state.fd.registered)
		return true;
	uloop_fd_delete(&state.fd);
	state.active = link;
	state.drop_active = false;
	state.fd.fd = radio_link_fd(link);
	return uloop_fd_add(&state.fd, ULOOP_READ) == 0;
}

// Sends the request of the current step; an interface whose request cannot go out is passed over.
void wg_start_step()
{
	if (state.step == STEP_LINKS) {
		if (watch(&state.route) &&
		    radio_exchange_send(&state.exchange, &state.route, link_request(), wg_data_link, &state.data) == 0) {
			state.exchanging = true;
			return;
		}
		state.drop_active = true;
		wg_end_acquire();
		return;
	}
	wg_data &d = state.data;
	for (; state.step == STEP_DEVICES && d.current < d.count; d.current++) {
		if (!watch(&state.family)) {
			state.drop_active = true;
			break;
		}
		wg_data_device_begin(&d);
		struct nl_msg *msg = device_request(state.family.family_id, d.slots[d.current].ifindex);
		if (radio_exchange_send(&state.exchange, &state.family, msg, wg_data_device, &d) == 0) {
			state.exchanging = true;
			return;
		}
		wg_data_device_end(&d, false);
	}
	wg_end_acquire();
}

// After the link dump: the device dumps need the "wireguard" family, looked up once.
void wg_begin_devices()
{
	state.step = STEP_DEVICES;
	state.data.current = 0;
	if (state.data.count == 0) {
		wg_end_acquire();
		return;
	}
	if (!state.family.sock) {
		int opened = radio_link_open_family(&state.family, FAMILY, RESOLVE_WAIT_MS);
		if (opened != RADIO_LINK_OK) {
			// Interfaces of the kind without the family: a kernel this module cannot read.
			if (opened == RADIO_LINK_NO_SOCKET)
				syslog(LOG_WARNING, "%s", MSG_NO_SOCKET);
			wg_end_acquire();
			return;
		}
	}
	wg_start_step();
}

void wg_fd_cb(uloop_fd *, unsigned int)
{
	if (!state.exchanging)
		return;
	int status = radio_exchange_receive(&state.exchange, state.active);
	// A socket error takes the descriptor out of the loop: nothing more would come.
	if (status > 0 && state.fd.registered)
		return;
	if (state.exchange.receive_failed || !state.fd.registered)
		state.drop_active = true;
	radio_exchange_end(&state.exchange);
	state.exchanging = false;
	if (!state.fd.registered) {
		if (state.step == STEP_DEVICES)
			wg_data_device_end(&state.data, false);
		wg_end_acquire();
		return;
	}
	if (state.step == STEP_LINKS) {
		state.links_done = status == 0;
		if (!state.links_done) {
			state.drop_active = true;
			wg_end_acquire();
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
		wg_end_acquire();
		return;
	}
	state.data.current++;
	wg_start_step();
}

void wg_timeout_cb(uloop_timeout *)
{
	syslog(LOG_WARNING, "%s", MSG_TIMED_OUT);
	wg_end_acquire();
}

int wg_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	return 0;
}

int wg_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	if (state.running)
		return -1;
	state.result = json_object_new_object();
	if (!state.result) {
		syslog(LOG_WARNING, "%s", MSG_NO_MEMORY);
		tl_scheduler_retry_module(state.record);
		return -1;
	}
	state.running = true;
	state.exchanging = false;
	state.links_done = false;
	state.active = nullptr;
	state.drop_active = false;
	state.step = STEP_LINKS;
	memset(&state.fd, 0, sizeof(state.fd));
	memset(&state.timeout, 0, sizeof(state.timeout));
	state.fd.cb = wg_fd_cb;
	if (wg_data_init(&state.data) < 0) {
		wg_end_acquire();
		return 0;
	}
	if (!state.route.sock && radio_link_open_route(&state.route) != RADIO_LINK_OK) {
		syslog(LOG_WARNING, "%s", MSG_NO_SOCKET);
		wg_end_acquire();
		return 0;
	}
	state.timeout.cb = wg_timeout_cb;
	uloop_timeout_set(&state.timeout, TIME_LIMIT_MS);
	wg_start_step();
	return 0;
}

}  // namespace
}  // namespace wireguard_module

TL_MODULE("core.wireguard", "tarnlet developers", 1, wireguard_module::wg_init, wireguard_module::wg_start_acquire, 30);

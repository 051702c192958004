// radio-acquisition.h: one acquisition of a collector module made of netlink exchanges, run on the event loop: the exchange on its way, the link it runs on, one time limit
#pragma once

extern "C" {
#include <libubox/uloop.h>
}

#include <netlink/handlers.h>

#include "radio-context.h"
#include "radio-request.h"

struct nl_msg;

namespace radio {

struct radio_acquisition;

// What a module's acquisition does at its turns, and what it says: a constant of the module.
struct radio_acquisition_steps {
	// The exchange sent last has ended: status 0 when the kernel ended it normally, else the
	// kernel's or libnl's negative error. Sends the next (radio_acquisition_send) or ends.
	void (*exchange_ended)(radio_acquisition *a, int status);
	// The acquisition is over, its descriptor, time limit and exchange released and a link that
	// failed closed; cut when an exchange was cut short (the time limit, a lost socket). Finishes
	// the module's data and hands it over.
	void (*ended)(radio_acquisition *a, bool cut);
	int time_limit_ms;       // the whole acquisition
	const char *timed_out;   // logged (LOG_WARNING) when the time limit passes
	const char *no_socket;   // logged when the loop cannot watch a link's socket
};

// A link stays open from one acquisition to the next; one that failed or was left in the middle
// of an exchange is closed at the end, and the module opens it anew next time.
struct radio_acquisition {
	const radio_acquisition_steps *steps;  // set by the module before its first start

	bool running;
	bool exchanging;
	radio_link *link;  // the link of the latest exchange, watched from the loop
	bool drop_link;    // close it at the end
	struct uloop_fd fd;
	struct uloop_timeout timeout;
	radio_exchange exchange;
};

// Starts an acquisition: its time limit runs from now. -1 while one runs.
int radio_acquisition_start(radio_acquisition *a);

// Sends msg (taken over) on link, watched from the loop from now on; its replies go to handler
// with arg, and its end to the steps' exchange_ended. 0, or -1 when nothing was sent; when the
// loop cannot watch the link, the acquisition has ended too (a->running is false).
int radio_acquisition_send(radio_acquisition *a, radio_link *link, struct nl_msg *msg, nl_recvmsg_msg_cb_t handler,
                           void *arg);

// Ends the running acquisition now (an exchange on its way is cut short); the steps' ended follows.
void radio_acquisition_end(radio_acquisition *a);

}  // namespace radio

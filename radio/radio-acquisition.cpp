// radio-acquisition.cpp: one acquisition of a collector module made of netlink exchanges, run on the event loop: the exchange on its way, the link it runs on, one time limit
#include "radio-acquisition.h"

#include <string.h>
#include <syslog.h>

#include <netlink/msg.h>

#include "radio-link.h"

namespace radio {

namespace {

void finish(radio_acquisition *a, bool cut)
{
	uloop_timeout_cancel(&a->timeout);
	uloop_fd_delete(&a->fd);
	if (a->exchanging) {
		radio_exchange_end(&a->exchange);
		a->drop_link = true;
	}
	a->exchanging = false;
	if (a->drop_link && a->link && a->link->sock)
		radio_link_close(a->link);
	a->link = nullptr;
	a->running = false;
	a->steps->ended(a, cut);
}

void on_timeout(struct uloop_timeout *t)
{
	radio_acquisition *a = container_of(t, radio_acquisition, timeout);
	syslog(LOG_WARNING, "%s", a->steps->timed_out);
	finish(a, a->exchanging);
}

void on_readable(struct uloop_fd *fd, unsigned int)
{
	radio_acquisition *a = container_of(fd, radio_acquisition, fd);
	if (!a->exchanging)
		return;
	int status = radio_exchange_receive(&a->exchange, a->link);
	// A socket error takes the descriptor out of the loop: nothing more would come.
	if (status > 0 && a->fd.registered)
		return;
	if (a->exchange.receive_failed || !a->fd.registered)
		a->drop_link = true;
	radio_exchange_end(&a->exchange);
	a->exchanging = false;
	if (!a->fd.registered) {
		finish(a, true);
		return;
	}
	a->steps->exchange_ended(a, status);
}

// Watches the descriptor of link from the loop (it becomes non-blocking as it joins).
bool watch(radio_acquisition *a, radio_link *link)
{
	if (a->link == link && a->fd.registered)
		return true;
	uloop_fd_delete(&a->fd);
	a->link = link;
	a->drop_link = false;
	a->fd.cb = on_readable;
	a->fd.fd = radio_link_fd(link);
	return uloop_fd_add(&a->fd, ULOOP_READ) == 0;
}

}  // namespace

int radio_acquisition_start(radio_acquisition *a)
{
	if (a->running)
		return -1;
	a->running = true;
	a->exchanging = false;
	a->link = nullptr;
	a->drop_link = false;
	memset(&a->fd, 0, sizeof(a->fd));
	memset(&a->timeout, 0, sizeof(a->timeout));
	a->timeout.cb = on_timeout;
	uloop_timeout_set(&a->timeout, a->steps->time_limit_ms);
	return 0;
}

int radio_acquisition_send(radio_acquisition *a, radio_link *link, struct nl_msg *msg, nl_recvmsg_msg_cb_t handler,
                           void *arg)
{
	if (!watch(a, link)) {
		nlmsg_free(msg);
		syslog(LOG_WARNING, "%s", a->steps->no_socket);
		a->drop_link = true;
		finish(a, false);
		return -1;
	}
	if (radio_exchange_send(&a->exchange, link, msg, handler, arg) != 0)
		return -1;
	a->exchanging = true;
	return 0;
}

void radio_acquisition_end(radio_acquisition *a)
{
	if (a->running)
		finish(a, a->exchanging);
}

}  // namespace radio

// radio-link.cpp: the connection to nl80211 (or another generic netlink family) for a program that must not wait long
#include "radio-link.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <linux/netlink.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

namespace radio {

int radio_link_open(radio_link *link, int wait_ms)
{
	return radio_link_open_family(link, "nl80211", wait_ms);
}

int radio_link_open_family(radio_link *link, const char *family, int wait_ms)
{
	// Set before anything can fail, so no failure leaves a stale family id.
	link->family_id = -1;
	link->sock = nl_socket_alloc();
	if (!link->sock)
		return RADIO_LINK_NO_SOCKET;
	if (genl_connect(link->sock) != 0) {
		radio_link_close(link);
		return RADIO_LINK_NO_SOCKET;
	}
	// Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. A wait_ms of 0
	// gives a zero timeval, which the socket takes as no limit.
	struct timeval limit = {wait_ms / 1000, (wait_ms % 1000) * 1000};
	if (setsockopt(nl_socket_get_fd(link->sock), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
		radio_link_close(link);
		return RADIO_LINK_NO_SOCKET;
	}
	// Resolving waits for the kernel's answer, so the receive limit has to be set before it.
	int id = genl_ctrl_resolve(link->sock, family);
	if (id < 0) {
		radio_link_close(link);
		// Only an unknown family gives NO_FAMILY; other errors, a timeout included, come back as
		// NO_SOCKET.
		return id == -NLE_OBJ_NOTFOUND ? RADIO_LINK_NO_FAMILY : RADIO_LINK_NO_SOCKET;
	}
	link->family_id = id;
	return RADIO_LINK_OK;
}

int radio_link_open_route(radio_link *link)
{
	link->family_id = -1;
	link->sock = nl_socket_alloc();
	if (!link->sock)
		return RADIO_LINK_NO_SOCKET;
	// No receive limit is set on this socket.
	if (nl_connect(link->sock, NETLINK_ROUTE) != 0) {
		radio_link_close(link);
		return RADIO_LINK_NO_SOCKET;
	}
	return RADIO_LINK_OK;
}

int radio_link_fd(const radio_link *link)
{
	return nl_socket_get_fd(const_cast<struct nl_sock *>(link->sock));
}

void radio_link_close(radio_link *link)
{
	nl_socket_free(link->sock);
	// finish in radio-acquisition.cpp tests sock before closing, so clearing it prevents a second
	// free.
	link->sock = nullptr;
	link->family_id = -1;
}

}  // namespace radio

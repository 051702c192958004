// radio-report.cpp: the radio tool's main routine: checks its argument, reaches nl80211 and runs the queries
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/socket.h>

#include "radio-context.h"
#include "radio-queries.h"

// Turns its one argument into an interface index, opens a generic netlink socket, resolves the
// nl80211 family id and runs the queries with them. A setup failure prints to stderr and returns
// 1, freeing the socket if it was allocated. Once the queries have run the exit status is 0, even
// if none succeeded.
int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("ERROR: Missing interface name!\n", stderr);
		return 1;
	}

	unsigned int ifindex = if_nametoindex(argv[1]);
	if (ifindex == 0) {
		fprintf(stderr, "ERROR: Interface '%s' does not exist!\n", argv[1]);
		return 1;
	}

	radio::radio_link link;
	link.sock = nl_socket_alloc();
	if (!link.sock) {
		fputs("ERROR: Failed to allocate netlink socket.\n", stderr);
		return 1;
	}
	nl_socket_set_buffer_size(link.sock, 8192, 8192);

	if (genl_connect(link.sock) != 0) {
		fputs("ERROR: Failed to connect to generic netlink.\n", stderr);
		nl_socket_free(link.sock);
		return 1;
	}

	link.family_id = genl_ctrl_resolve(link.sock, "nl80211");
	if (link.family_id < 0) {
		fputs("ERROR: nl80211 not found.\n", stderr);
		nl_socket_free(link.sock);
		return 1;
	}

	radio::radio_context ctx;
	// Zeroed flags hold back the station and wiphy queries until a handler sets them.
	memset(&ctx, 0, sizeof(ctx));
	radio::radio_run_queries(&link, ifindex, &ctx);

	nl_socket_free(link.sock);
	return 0;
}

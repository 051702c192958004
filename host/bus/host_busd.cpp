// host_busd.cpp - the host bus daemon: serves the bus protocol on a Unix socket until SIGTERM/SIGINT
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "bus_listener.h"
#include "bus_message.h"
#include "bus_registry.h"

namespace {

// Starts the event loop, the registry and the listener in that order, then serves until the loop
// ends. Shutdown closes the listener first, so no client can arrive while the registry is emptied,
// and the loop is torn down last because registry_free still cancels a timer on it.
void usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-s SOCKET]\n", prog);
}

} // namespace

int main(int argc, char **argv)
{
	const char *path = UBUS_UNIX_SOCKET;
	int ch;
	while ((ch = getopt(argc, argv, "s:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (optind != argc) {
		usage(argv[0]);
		return 1;
	}

	if (uloop_init() < 0) {
		fprintf(stderr, "Cannot initialise the event loop\n");
		return 1;
	}
	busd::registry_init();
	if (busd::listener_open(path) < 0) {
		uloop_done();
		return 1;
	}
	uloop_run();

	busd::listener_close();
	busd::registry_free();
	uloop_done();
	return 0;
}

// host_busd.cpp - the host bus daemon: serves the bus protocol on a Unix socket until SIGTERM/SIGINT, ACL files reread on SIGHUP
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "bus_acl.h"
#include "bus_listener.h"
#include "bus_message.h"
#include "bus_registry.h"

namespace {

const char *acl_dir = busd::acl_default_dir;

void usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-s SOCKET] [-A ACL_DIR]\n", prog);
}

void reload_acl(uloop_signal *)
{
	busd::acl_load(acl_dir);
}

} // namespace

int main(int argc, char **argv)
{
	const char *path = UBUS_UNIX_SOCKET;
	int ch;
	while ((ch = getopt(argc, argv, "s:A:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'A':
			acl_dir = optarg;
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
	busd::acl_load(acl_dir);
	uloop_signal hangup = {};
	hangup.signo = SIGHUP;
	hangup.cb = reload_acl;
	if (uloop_signal_add(&hangup) < 0 || busd::listener_open(path) < 0) {
		busd::acl_free();
		uloop_done();
		return 1;
	}
	uloop_run();

	busd::listener_close();
	busd::registry_free();
	uloop_signal_delete(&hangup);
	busd::acl_free();
	uloop_done();
	return 0;
}

// main.cpp - tarnlet-agent: process set-up, the bus and UCI connections, the event loop and shut-down
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <libubus.h>
#include <uci.h>

#include "tarnlet-agent.h"

namespace {

constexpr const char LOG_IDENTITY[] = "tl-agent";
constexpr const char RUN_DIR[] = "/var/run/tarnlet-agent";
constexpr unsigned BUS_RETRY_SECONDS = 10;
constexpr int EXIT_STARTUP_FAILURE = -1;

// The daemon owns both contexts; the library borrows them for the life of the process.
struct ubus_context *bus;
struct uci_context *uci;

// SIGINT and SIGTERM are held back from the bus connection until the loop runs: the loop's
// handlers only mark it cancelled, and uloop_run clears that mark when it starts.
void hold_stop_signals(bool hold)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Whether a stop signal came since the loop was set up: a held one is delivered here.
bool stop_requested()
{
	hold_stop_signals(false);
	bool cancelled = uloop_cancelled;
	hold_stop_signals(true);
	return cancelled;
}

// The loop's first pass lets held signals in; they end the loop at the end of that pass.
void on_loop_started(struct uloop_timeout *)
{
	hold_stop_signals(false);
}

// A lost bus ends the loop: the daemon never reconnects after start-up.
void on_connection_lost(struct ubus_context *)
{
	uloop_end();
}

// Waits for the bus; null only when SIGINT or SIGTERM asked the daemon to stop meanwhile.
struct ubus_context *connect_bus(const char *socket_path)
{
	for (;;) {
		struct ubus_context *ctx = ubus_connect(socket_path);
		if (ctx)
			return ctx;
		syslog(LOG_WARNING, "Failed to connect to ubus!");
		// The event loop's signal handlers are in place: SIGINT and SIGTERM cut the
		// sleep short and leave the loop marked as cancelled.
		if (!uloop_cancelled)
			sleep(BUS_RETRY_SECONDS);
		if (uloop_cancelled)
			return nullptr;
	}
}

// Frees the bus and UCI contexts and ends the loop; the exit status of a normal end.
int shut_down()
{
	ubus_free(bus);
	bus = nullptr;
	uci_free_context(uci);
	uci = nullptr;
	uloop_done();
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *socket_path = nullptr;
	int log_options = 0;

	// Operands are ignored wherever they stand. getopt stops at the first one (musl's always,
	// glibc's with the leading '+'), and is started again behind it; "--" ends the options.
	for (;;) {
		int before = optind;
		int opt = getopt(argc, argv, "+s:f");
		if (opt == -1) {
			if (optind != before || optind >= argc)
				break;
			optind++;
			continue;
		}
		switch (opt) {
		case 's':
			socket_path = optarg;
			break;
		case 'f':
			log_options = LOG_PERROR;
			break;
		default:
			break;
		}
	}

	openlog(LOG_IDENTITY, log_options, LOG_DAEMON);

	struct stat st;
	if (stat(RUN_DIR, &st) != 0)
		mkdir(RUN_DIR, 0700);

	umask(077);
	signal(SIGPIPE, SIG_IGN);

	uint32_t seed;
	if (tl_read_random_bytes(&seed, sizeof seed) < 0) {
		fputs("ERROR: Failed to seed random generator!\n", stderr);
		return EXIT_STARTUP_FAILURE;
	}
	srandom(seed);

	if (uloop_init() < 0) {
		syslog(LOG_ERR, "Failed to initialize uloop!");
		return EXIT_STARTUP_FAILURE;
	}

	bus = connect_bus(socket_path);
	if (!bus) {
		uloop_done();
		return 0;
	}
	hold_stop_signals(true);
	bus->connection_lost = on_connection_lost;
	if (uloop_fd_add(&bus->sock, ULOOP_READ | ULOOP_BLOCKING) < 0) {
		syslog(LOG_ERR, "Failed to add ubus connection to uloop!");
		return EXIT_STARTUP_FAILURE;
	}

	uci = uci_alloc_context();
	if (!uci) {
		syslog(LOG_ERR, "Failed to initialize UCI!");
		return EXIT_STARTUP_FAILURE;
	}

	if (tl_module_init(bus, uci) != 0) {
		int refusal = tl_bus_refusal();
		// A bus that will not let this user publish serves it no better than a lost one.
		if (refusal == TL_BUS_NOT_PERMITTED)
			return shut_down();
		// The library has named the cause.
		if (refusal != TL_BUS_NAME_TAKEN)
			syslog(LOG_ERR, "Unable to initialize modules!");
		return EXIT_STARTUP_FAILURE;
	}
	if (tl_scheduler_init() != 0) {
		syslog(LOG_ERR, "Unable to initialize scheduler!");
		return EXIT_STARTUP_FAILURE;
	}
	if (tl_output_init(uci) != 0) {
		syslog(LOG_ERR, "Unable to initialize output exporter!");
		return EXIT_STARTUP_FAILURE;
	}

	if (!stop_requested()) {
		struct uloop_timeout started = {};
		started.cb = on_loop_started;
		uloop_timeout_set(&started, 0);
		uloop_run();
		uloop_timeout_cancel(&started);
	}

	return shut_down();
}

// main.cpp - tarnlet-exporter: serves the agent's data to Prometheus over HTTP, or prints it once with -1
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "agent.h"
#include "config.h"
#include "exposition.h"
#include "listen.h"
#include "privileges.h"
#include "server.h"
#include "target.h"
#include "textbuf.h"

using namespace tl::exporter;

namespace {

constexpr const char LOG_IDENTITY[] = "tl-exporter";
// Kept apart from the 0 and 1 of -1 and from the 2 of a wrong command line.
constexpr int EXIT_STARTUP_FAILURE = 255;

void usage(FILE *to)
{
	fputs("Usage: tarnlet-exporter [-u USER] [-s SOCKET] [-f]\n"
	      "       tarnlet-exporter -1 [-u USER] [-s SOCKET] [-m MODULE]...\n"
	      "Serves the agent's data as Prometheus metrics on the addresses and port of\n"
	      "tarnlet.@exporter[0] (listen_address, listen_port); -1 prints one exposition\n"
	      "instead and exits, 0 when the agent answered, 1 when it did not.\n"
	      "  -u USER    run as USER once /etc/config/tarnlet is read (started as root)\n"
	      "  -s SOCKET  the bus socket    -f  log to standard error too\n"
	      "  -m MODULE  with -1: only this module (repeatable)\n", to);
}

// -1: one get_data call, its exposition on standard output.
struct once {
	selection sel;
	exposition_options options;
	textbuf out;
	bool answered;
	// Set once the answer has come; still false after the loop when something else ended it.
	bool done;
};
// Static, so it starts zeroed with no module selected. main fills sel while it reads the options,
// before run_once sets the rest.
once one;

// Turns the one answer into text and ends the loop. A module left out still counts as answered;
// only data_answer::down does not.
void once_done(agent_waiter *, const agent_answer *answer)
{
	data_answer result = get_data_result(answer, one.sel.count == 1);
	one.answered = result != data_answer::down;
	one.done = true;
	textbuf_clear(&one.out);
	if (result == data_answer::data)
		expose_reply(&one.out, answer->data, &one.sel, &one.options);
	else
		expose_without_data(&one.out, one.answered, result == data_answer::left_out ? 1 : 0);
	uloop_end();
}

// write may take only part of the data, so it goes on from where the last call stopped. With
// SIGPIPE ignored, a reader that has gone shows up here as an error.
bool write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0)
			return false;
		data += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

int run_once(agent_link *agent, const exposition_options *options)
{
	one.options = *options;
	textbuf_init(&one.out, EXPOSITION_TEXT_MAX);
	textbuf_guard guard{&one.out};
	agent_waiter waiter;
	// The call names a module only when exactly one is selected. For none or several it passes
	// null, and once_done hands the selection to expose_reply.
	if (!agent_ask(&waiter, agent, AGENT_OBJECT, AGENT_METHOD,
		       one.sel.count == 1 ? selection_name(&one.sel, 0) : nullptr, once_done))
		return 1;
	uloop_run();
	if (!one.done) {
		agent_ask_cancel(&waiter);	// stopped by a signal
		return 1;
	}
	// Checked before writing, so a text over the limit prints nothing rather than a part.
	if (one.out.failed) {
		fputs("tarnlet-exporter: the exposition exceeds its size limit\n", stderr);
		return 1;
	}
	if (!write_all(STDOUT_FILENO, textbuf_text(&one.out), one.out.len))
		return 1;
	return one.answered ? 0 : 1;
}

// Packs the names one after another, each with its terminator, and keeps their offsets in start.
// After "wifi" and "dsl" the offsets are 0 and 5 and used is 9.
bool add_module(selection *sel, const char *name, size_t *used)
{
	size_t len = strlen(name);
	// used never passes the size of text, so the subtraction cannot wrap.
	if (len == 0 || sel->count == SELECTION_MAX || len + 1 > sizeof sel->text - *used)
		return false;
	if (selection_has(sel, name))
		return true;
	memcpy(sel->text + *used, name, len + 1);
	sel->start[sel->count++] = static_cast<uint16_t>(*used);
	*used += len + 1;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const char *socket_path = nullptr;
	const char *user = nullptr;
	int log_options = 0;
	bool print_once = false;
	size_t used = 0;

	int opt;
	while ((opt = getopt(argc, argv, "s:u:f1m:h")) != -1) {
		switch (opt) {
		case 's':
			socket_path = optarg;
			break;
		case 'u':
			user = optarg;
			break;
		case 'f':
			log_options = LOG_PERROR;
			break;
		case '1':
			print_once = true;
			break;
		case 'm':
			if (!add_module(&one.sel, optarg, &used)) {
				fprintf(stderr, "tarnlet-exporter: too many or empty module names\n");
				return 2;
			}
			break;
		case 'h':
			usage(stdout);
			return 0;
		default:
			usage(stderr);
			return 2;
		}
	}
	// Modules can be chosen only with -1; when serving, -m is refused rather than ignored.
	if (optind < argc || (one.sel.count && !print_once)) {
		usage(stderr);
		return 2;
	}

	openlog(LOG_IDENTITY, log_options, LOG_DAEMON);
	// Writing to a connection its peer has closed then returns an error instead of ending the
	// process.
	signal(SIGPIPE, SIG_IGN);

	// The options first, as root: the file is the system's own (mode 0600) and holds secrets.
	exporter_config config;
	config_error error;
	switch (config_read(&config, &error)) {
	case config_result::ok:
		break;
	case config_result::unreadable:
		syslog(LOG_ERR, "Unable to load '%s' (%s)!", CONFIG_FILE, error.reason);
		return EXIT_STARTUP_FAILURE;
	case config_result::bad_option:
		syslog(LOG_ERR, "Invalid value of option '%s' in section exporter of %s.", error.option, CONFIG_FILE);
		return EXIT_STARTUP_FAILURE;
	}
	exposition_options options = config.exposition;
	// The change of user comes before the bus link and the listening sockets, so both are set up
	// with that user's rights.
	if (user) {
		char why[128];
		if (!run_as_user(user, why, sizeof why)) {
			syslog(LOG_ERR, "Unable to run as user '%s' (%s)!", user, why);
			return EXIT_STARTUP_FAILURE;
		}
	}

	uloop_init();
	agent_link agent;
	agent_link_init(&agent, socket_path);

	int status = 0;
	if (print_once) {
		status = run_once(&agent, &options);
	} else {
		server srv;
		server_access access{config.sources, config.n_sources, auth_config{config.auth_user, config.auth_hash}};
		server_init(&srv, &agent, &options, &access);
		listen_set listening;
		const char *failed = nullptr;
		// On failure listen_start has already closed what it opened, so listen_stop belongs to the
		// other branch only.
		if (!listen_start(&listening, &srv, &agent, &config, &failed)) {
			syslog(LOG_ERR, "Unable to listen on %s port %s!", failed, config.listen_port);
			status = EXIT_STARTUP_FAILURE;
		} else {
			uloop_run();
			// Listening ends before the server does, since on_accept hands it connections; the
			// agent link closes after both, as both were given it.
			listen_stop(&listening);
		}
		server_stop(&srv);
	}
	agent_link_close(&agent);
	uloop_done();
	closelog();
	return status;
}

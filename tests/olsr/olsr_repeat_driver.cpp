// olsr_repeat_driver.cpp - runs the OLSR collector's acquisitions back to back in one process, counting its descriptors
//
// Usage: olsr-repeat-driver -s SOCKET -n COUNT [-x]
// Loads the modules of the module directory as the daemon does, then restarts the OLSR module
// through tl_module_start_acquire_data as soon as each acquisition has finished, COUNT times.
// At every finish it counts /proc/self/fd; a second start while an acquisition runs must be refused.
// With -x it then fills the descriptor table, so that the socket cannot be created: the start
// must finish inside the call (twice in a row), and after the table is freed again one more
// acquisition must run normally. Prints one JSON line of figures; exits 0 when every check held.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>
#include <libubus.h>
#include <uci.h>

#include "tarnlet-agent.h"

namespace {

struct driver_state {
	tl_module_record *record;
	json_object *last_data;
	int wanted;
	int finished;
	int complete;
	int refused;
	int unexpected;  // starts that returned something else than expected
	int fds_first;
	int fds_min;
	int fds_max;
	long rss_early_kb;
	uloop_timeout poll;
	bool failed;
};

driver_state st;

int count_fds()
{
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return -1;
	int n = 0;
	while (struct dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			n++;
	closedir(dir);
	return n - 1;  // the directory's own descriptor
}

long rss_kb()
{
	FILE *f = fopen("/proc/self/status", "r");
	if (!f)
		return -1;
	char line[256];
	long kb = -1;
	while (fgets(line, sizeof line, f))
		if (strncmp(line, "VmRSS:", 6) == 0)
			kb = strtol(line + 6, nullptr, 10);
	fclose(f);
	return kb;
}

bool finished_since_last()
{
	if (st.record->data == st.last_data)
		return false;
	st.last_data = st.record->data;
	return true;
}

void note_finish()
{
	st.finished++;
	if (json_object_object_length(st.record->data) > 1)
		st.complete++;
	int fds = count_fds();
	if (st.finished == 1)
		st.fds_first = st.fds_min = st.fds_max = fds;
	if (fds < st.fds_min)
		st.fds_min = fds;
	if (fds > st.fds_max)
		st.fds_max = fds;
	if (st.finished == 20)
		st.rss_early_kb = rss_kb();
}

void poll_cb(uloop_timeout *t)
{
	if (finished_since_last()) {
		note_finish();
		if (st.finished >= st.wanted) {
			uloop_end();
			return;
		}
		if (tl_module_start_acquire_data(st.record) != 0)
			st.unexpected++;
		// The acquisition is connecting now; another start must leave it alone.
		if (!finished_since_last()) {
			if (tl_module_start_acquire_data(st.record) == -1)
				st.refused++;
			else
				st.unexpected++;
		} else {
			note_finish();
		}
	}
	uloop_timeout_set(t, 1);
}

// With no descriptor left the socket cannot be created: the acquisition ends inside the start.
bool check_finish_inside_start()
{
	struct rlimit old_limit;
	if (getrlimit(RLIMIT_NOFILE, &old_limit) != 0)
		return false;
	struct rlimit limit = old_limit;
	limit.rlim_cur = static_cast<rlim_t>(count_fds() + 16);
	if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
		return false;
	int fillers[64];
	int filled = 0;
	while (filled < 64) {
		int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			break;
		fillers[filled++] = fd;
	}
	bool ok = filled < 64;
	for (int round = 0; round < 2 && ok; round++) {
		json_object *before = st.record->data;
		int rc = tl_module_start_acquire_data(st.record);
		ok = rc == 0 && st.record->data != before && json_object_object_length(st.record->data) == 1;
	}
	while (filled > 0)
		close(fillers[--filled]);
	setrlimit(RLIMIT_NOFILE, &old_limit);
	st.last_data = st.record->data;
	return ok;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *socket_path = nullptr;
	bool exhaust = false;
	st.wanted = 100;
	int opt;
	while ((opt = getopt(argc, argv, "s:n:x")) != -1) {
		switch (opt) {
		case 's':
			socket_path = optarg;
			break;
		case 'n':
			st.wanted = atoi(optarg);
			break;
		case 'x':
			exhaust = true;
			break;
		default:
			return 2;
		}
	}
	openlog("olsr-repeat-driver", LOG_PERROR, LOG_DAEMON);
	uloop_init();
	ubus_context *bus = ubus_connect(socket_path);
	uci_context *uci = uci_alloc_context();
	if (!bus || !uci) {
		fprintf(stderr, "driver: no bus or UCI context\n");
		return 1;
	}
	if (tl_module_init(bus, uci) != 0 || tl_scheduler_init() != 0 || tl_output_init(uci) != 0) {
		fprintf(stderr, "driver: initialisation failed\n");
		return 1;
	}
	st.record = static_cast<tl_module_record *>(dlsym(RTLD_DEFAULT, "tl_module"));
	if (!st.record || strcmp(st.record->name, "core.routing.olsr") != 0) {
		fprintf(stderr, "driver: the OLSR module is not loaded\n");
		return 1;
	}
	// The library's own timer starts the first acquisition.
	st.last_data = st.record->data;
	st.poll.cb = poll_cb;
	uloop_timeout_set(&st.poll, 1);
	uloop_run();
	uloop_timeout_cancel(&st.poll);

	bool inside_start = true;
	if (exhaust) {
		inside_start = check_finish_inside_start();
		// The module is idle again and runs a normal acquisition.
		st.wanted = st.finished + 1;
		if (tl_module_start_acquire_data(st.record) != 0)
			st.unexpected++;
		uloop_timeout_set(&st.poll, 1);
		uloop_run();
		uloop_timeout_cancel(&st.poll);
	}

	int fds_end = count_fds();
	printf("{\"acquisitions\": %d, \"complete\": %d, \"refused\": %d, \"unexpected\": %d, "
	       "\"fds_first\": %d, \"fds_min\": %d, \"fds_max\": %d, \"fds_end\": %d, "
	       "\"rss_early_kb\": %ld, \"rss_end_kb\": %ld, \"finish_inside_start\": %s, \"last\": %s}\n",
	       st.finished, st.complete, st.refused, st.unexpected, st.fds_first, st.fds_min, st.fds_max,
	       fds_end, st.rss_early_kb, rss_kb(), inside_start ? "true" : "false",
	       json_object_to_json_string_ext(st.record->data, JSON_C_TO_STRING_PLAIN));
	fflush(stdout);

	ubus_free(bus);
	uci_free_context(uci);
	uloop_done();
	bool ok = st.unexpected == 0 && inside_start && st.fds_min == st.fds_max && st.fds_max == fds_end;
	return ok ? 0 : 1;
}

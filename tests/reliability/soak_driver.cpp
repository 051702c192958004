// soak_driver.cpp - thousands of acquisitions of one collector back to back, in lock-step with a hostile peer
//
// Usage: soak-driver -s SOCKET -c CONTROL -n MAX [-t SECONDS] [-w WARMUP]
// Initialises the core library as the agent does and loads the one module of the module
// directory. Before every acquisition it reads the peer's next behaviour ("good", "reset", ...)
// from the control socket, starts the acquisition through tl_module_start_acquire_data, and
// once the module has handed its data over (seen through an interposed
// tl_module_finish_acquire_data) writes "done" back. A second start while an acquisition runs
// must be refused. It counts descriptors at every hand-over and the heap in use after the
// warm-up and at the end, and keeps every distinct data object per behaviour with its count.
// Stops after MAX acquisitions or SECONDS, whichever comes first; prints one JSON object.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>
#include <libubus.h>
#include <uci.h>

#include <map>
#include <string>

#include "tarnlet-agent.h"
#include "tlprocess.h"

namespace {

using tltest::heap_in_use;
using tltest::now_ms;
using tltest::open_fds;

using finish_fn = int (*)(tl_module_record *, json_object *);

struct mode_tally {
	int count = 0;
	double slowest_ms = 0;
	std::map<std::string, int> data;  // data object text -> acquisitions that handed it over
};

struct driver {
	int wanted = 1000;
	int warm_up = 50;
	double deadline_ms = 60000;
	int control = -1;
	std::string control_buffer;
	std::string mode;
	tl_module_record *record = nullptr;
	finish_fn real_finish = nullptr;
	bool running = false;
	bool stopping = false;
	int starts = 0;
	int finishes = 0;
	int foreign_finishes = 0;
	int refused_restarts = 0;
	int accepted_restarts = 0;
	int start_failures = 0;
	int fds_warm = -1, fds_min = -1, fds_max = -1, fds_end = -1;
	long long heap_warm = -1, heap_end = -1;
	long rss_warm_kb = -1, rss_end_kb = -1;
	double began_ms = 0, started_ms = 0, ended_ms = 0;
	std::map<std::string, mode_tally> modes;
	uloop_timeout next = {};
	uloop_timeout stop = {};
} d;

long status_kb(const char *key)
{
	FILE *f = fopen("/proc/self/status", "r");
	if (!f)
		return -1;
	char line[256];
	long kb = -1;
	size_t n = strlen(key);
	while (fgets(line, sizeof line, f))
		if (strncmp(line, key, n) == 0)
			kb = strtol(line + n, nullptr, 10);
	fclose(f);
	return kb;
}

// One line from the peer: its behaviour for the next connection. False when it has gone.
bool read_mode()
{
	for (;;) {
		size_t nl = d.control_buffer.find('\n');
		if (nl != std::string::npos) {
			d.mode = d.control_buffer.substr(0, nl);
			d.control_buffer.erase(0, nl + 1);
			return true;
		}
		char buf[256];
		ssize_t n = read(d.control, buf, sizeof buf);
		if (n <= 0)
			return false;
		d.control_buffer.append(buf, static_cast<size_t>(n));
	}
}

void stop_cb(uloop_timeout *)
{
	uloop_end();
}

void finish_run()
{
	d.stopping = true;
	d.ended_ms = now_ms();
	d.fds_end = open_fds();
	d.heap_end = heap_in_use();
	d.rss_end_kb = status_kb("VmRSS:");
	// A while longer: a late callback of an ended acquisition would show now.
	d.stop.cb = stop_cb;
	uloop_timeout_set(&d.stop, 300);
}

void start_next(uloop_timeout *)
{
	if (d.finishes >= d.wanted || now_ms() - d.began_ms > d.deadline_ms || !read_mode()) {
		finish_run();
		return;
	}
	int before = d.finishes;
	d.starts++;
	d.running = true;
	d.started_ms = now_ms();
	if (tl_module_start_acquire_data(d.record) != 0)
		d.start_failures++;
	if (d.finishes == before) {
		// Still running: a second start must be refused and change nothing.
		if (tl_module_start_acquire_data(d.record) == -1)
			d.refused_restarts++;
		else
			d.accepted_restarts++;
	}
}

}  // namespace

// The module's hand-over, seen on its way to the library.
extern "C" __attribute__((visibility("default"))) int tl_module_finish_acquire_data(tl_module_record *record,
										     json_object *data)
{
	if (!d.real_finish)
		d.real_finish = reinterpret_cast<finish_fn>(dlsym(RTLD_NEXT, "tl_module_finish_acquire_data"));
	if (record != d.record || d.stopping)
		return d.real_finish(record, data);

	if (!d.running)
		d.foreign_finishes++;  // a hand-over without a running acquisition
	d.running = false;
	d.finishes++;
	int result = d.real_finish(record, data);
	uloop_timeout_cancel(&record->timer);  // the next start is the driver's

	double took = now_ms() - d.started_ms;
	mode_tally &t = d.modes[d.mode];
	t.count++;
	if (took > t.slowest_ms)
		t.slowest_ms = took;
	t.data[json_object_to_json_string_ext(record->data, JSON_C_TO_STRING_PLAIN)]++;

	int fds = open_fds();
	if (d.fds_min < 0 || fds < d.fds_min)
		d.fds_min = fds;
	if (fds > d.fds_max)
		d.fds_max = fds;
	if (d.finishes == d.warm_up) {
		d.fds_warm = fds;
		d.heap_warm = heap_in_use();
		d.rss_warm_kb = status_kb("VmRSS:");
	}

	if (write(d.control, "done\n", 5) != 5)
		d.wanted = d.finishes;  // the peer has gone: stop
	d.next.cb = start_next;
	uloop_timeout_set(&d.next, 0);
	return result;
}

int main(int argc, char **argv)
{
	const char *socket_path = nullptr;
	const char *control_path = nullptr;
	int opt;
	while ((opt = getopt(argc, argv, "s:c:n:t:w:")) != -1) {
		switch (opt) {
		case 's': socket_path = optarg; break;
		case 'c': control_path = optarg; break;
		case 'n': d.wanted = atoi(optarg); break;
		case 't': d.deadline_ms = atof(optarg) * 1000; break;
		case 'w': d.warm_up = atoi(optarg); break;
		default: return 2;
		}
	}
	if (!control_path) {
		fprintf(stderr, "driver: -c CONTROL is required\n");
		return 2;
	}
	openlog("tl-agent", LOG_PERROR, LOG_DAEMON);
	signal(SIGPIPE, SIG_IGN);

	d.control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_path);
	if (d.control < 0 || connect(d.control, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		fprintf(stderr, "driver: cannot reach the peer's control socket\n");
		return 1;
	}

	uloop_init();
	ubus_context *bus = ubus_connect(socket_path);
	if (!bus) {
		fprintf(stderr, "driver: no bus\n");
		return 1;
	}
	uloop_fd_add(&bus->sock, ULOOP_READ | ULOOP_BLOCKING);
	uci_context *uci = uci_alloc_context();
	if (!uci || tl_module_init(bus, uci) != 0 || tl_scheduler_init() != 0 || tl_output_init(uci) != 0) {
		fprintf(stderr, "driver: library initialisation failed\n");
		return 1;
	}
	d.record = static_cast<tl_module_record *>(dlsym(RTLD_DEFAULT, "tl_module"));
	if (!d.record || !d.record->name) {
		fprintf(stderr, "driver: no module loaded\n");
		return 1;
	}
	// The library armed the first run at once; every run here is the driver's own.
	uloop_timeout_cancel(&d.record->timer);
	d.began_ms = now_ms();
	d.next.cb = start_next;
	uloop_timeout_set(&d.next, 0);
	uloop_run();
	uloop_timeout_cancel(&d.next);
	uloop_timeout_cancel(&d.stop);
	close(d.control);

	json_object *out = json_object_new_object();
	json_object_object_add(out, "module", json_object_new_string(d.record->name));
	json_object_object_add(out, "starts", json_object_new_int(d.starts));
	json_object_object_add(out, "finishes", json_object_new_int(d.finishes));
	json_object_object_add(out, "foreign_finishes", json_object_new_int(d.foreign_finishes));
	json_object_object_add(out, "refused_restarts", json_object_new_int(d.refused_restarts));
	json_object_object_add(out, "accepted_restarts", json_object_new_int(d.accepted_restarts));
	json_object_object_add(out, "start_failures", json_object_new_int(d.start_failures));
	json_object_object_add(out, "fds_warm", json_object_new_int(d.fds_warm));
	json_object_object_add(out, "fds_min", json_object_new_int(d.fds_min));
	json_object_object_add(out, "fds_max", json_object_new_int(d.fds_max));
	json_object_object_add(out, "fds_end", json_object_new_int(d.fds_end));
	json_object_object_add(out, "heap_warm", json_object_new_int64(d.heap_warm));
	json_object_object_add(out, "heap_end", json_object_new_int64(d.heap_end));
	json_object_object_add(out, "rss_warm_kb", json_object_new_int64(d.rss_warm_kb));
	json_object_object_add(out, "rss_end_kb", json_object_new_int64(d.rss_end_kb));
	json_object_object_add(out, "peak_rss_kb", json_object_new_int64(status_kb("VmHWM:")));
	json_object_object_add(out, "seconds", json_object_new_double((d.ended_ms - d.began_ms) / 1000));
	json_object *modes = json_object_new_object();
	for (const auto &[name, t] : d.modes) {
		json_object *m = json_object_new_object();
		json_object_object_add(m, "count", json_object_new_int(t.count));
		json_object_object_add(m, "slowest_ms", json_object_new_double(t.slowest_ms));
		json_object *data = json_object_new_object();
		for (const auto &[text, count] : t.data)
			json_object_object_add(data, text.c_str(), json_object_new_int(count));
		json_object_object_add(m, "data", data);
		json_object_object_add(modes, name.c_str(), m);
	}
	json_object_object_add(out, "modes", modes);
	printf("%s\n", json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN));
	fflush(stdout);
	json_object_put(out);

	ubus_free(bus);
	uci_free_context(uci);
	uloop_done();
	return 0;
}

// babel_repeat_driver.cpp - drives many back-to-back acquisitions of the Babel collector through the core library
//
// Initialises the library as the agent does (event loop, bus, UCI, module load), then
// restarts the module right after each finished acquisition. It counts every hand-over
// through tl_module_finish_acquire_data (interposed here), checks that each start is
// ended exactly once and that a start during an acquisition is refused, and prints the
// descriptors and heap in use after a warm-up and at the end, as one JSON object.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>
#include <libubus.h>
#include <uci.h>

#include "tarnlet-agent.h"
#include "tlprocess.h"

namespace {

using tltest::heap_in_use;
using tltest::now_ms;
using tltest::open_fds;

typedef int (*finish_fn)(tl_module_record *, json_object *);

struct driver {
	int wanted = 300;
	int warm_up = 10;
	int starts = 0;
	int finishes = 0;
	int refused_restarts = 0;
	int accepted_restarts = 0;
	int foreign_finishes = 0;
	int bad_objects = 0;
	int fds_warm = -1, fds_end = -1;
	long long heap_warm = -1, heap_end = -1;
	double slowest_ms = 0;
	double started_at = 0;
	tl_module_record *record = nullptr;
	uloop_timeout restart = {};
	uloop_timeout stop = {};
	finish_fn real_finish = nullptr;
	const char *module = "core.routing.babel";
};

driver d;

void start_one()
{
	int before = d.finishes;
	d.starts++;
	d.started_at = now_ms();
	tl_module_start_acquire_data(d.record);
	if (d.finishes == before) {
		/* Still running: a second start must be refused and change nothing. */
		if (tl_module_start_acquire_data(d.record) == -1)
			d.refused_restarts++;
		else
			d.accepted_restarts++;
	}
}

void restart_cb(uloop_timeout *)
{
	start_one();
}

void stop_cb(uloop_timeout *)
{
	uloop_end();
}

} // namespace

/* The module's hand-over, seen on its way to the library. */
extern "C" __attribute__((visibility("default"))) int tl_module_finish_acquire_data(tl_module_record *record,
										     json_object *data)
{
	if (!d.real_finish)
		d.real_finish = (finish_fn)dlsym(RTLD_NEXT, "tl_module_finish_acquire_data");
	if (strcmp(record->name, d.module) != 0)
		return d.real_finish(record, data);

	if (!d.record)
		d.record = record;
	if (d.finishes >= d.starts)
		d.foreign_finishes++;	/* a hand-over without a running acquisition */
	d.finishes++;
	double took = now_ms() - d.started_at;
	if (took > d.slowest_ms)
		d.slowest_ms = took;
	json_object *first = nullptr;
	if (!json_object_is_type(data, json_type_object) ||
	    !json_object_object_get_ex(data, "link_local", &first) || !json_object_is_type(first, json_type_array))
		d.bad_objects++;

	int result = d.real_finish(record, data);

	if (d.finishes == d.warm_up) {
		d.fds_warm = open_fds();
		d.heap_warm = heap_in_use();
	}
	uloop_timeout_cancel(&record->timer);	/* the library's next run is ours to start */
	if (d.finishes < d.wanted) {
		d.restart.cb = restart_cb;
		uloop_timeout_set(&d.restart, 0);
	} else if (d.finishes == d.wanted) {
		d.fds_end = open_fds();
		d.heap_end = heap_in_use();
		/* Stay a little longer: a late callback of an ended acquisition would show now. */
		d.stop.cb = stop_cb;
		uloop_timeout_set(&d.stop, 300);
	}
	return result;
}

int main(int argc, char **argv)
{
	const char *socket_path = nullptr;
	int opt;
	while ((opt = getopt(argc, argv, "s:n:w:")) != -1) {
		switch (opt) {
		case 's': socket_path = optarg; break;
		case 'n': d.wanted = atoi(optarg); break;
		case 'w': d.warm_up = atoi(optarg); break;
		default: return 2;
		}
	}
	openlog("tl-agent", LOG_PERROR, LOG_DAEMON);
	signal(SIGPIPE, SIG_IGN);
	uloop_init();
	ubus_context *bus = ubus_connect(socket_path);
	if (!bus) {
		fprintf(stderr, "driver: no bus\n");
		return 1;
	}
	uloop_fd_add(&bus->sock, ULOOP_READ | ULOOP_BLOCKING);
	uci_context *uci = uci_alloc_context();
	/* The first acquisition starts from the library's own timer with delay 0. */
	d.starts = 1;
	d.started_at = now_ms();
	if (!uci || tl_module_init(bus, uci) != 0 || tl_scheduler_init() != 0 || tl_output_init(uci) != 0) {
		fprintf(stderr, "driver: library initialisation failed\n");
		return 1;
	}
	uloop_timeout guard = {};
	guard.cb = stop_cb;
	uloop_timeout_set(&guard, 120000);
	uloop_run();

	json_object *out = json_object_new_object();
	json_object_object_add(out, "wanted", json_object_new_int(d.wanted));
	json_object_object_add(out, "starts", json_object_new_int(d.starts));
	json_object_object_add(out, "finishes", json_object_new_int(d.finishes));
	json_object_object_add(out, "foreign_finishes", json_object_new_int(d.foreign_finishes));
	json_object_object_add(out, "bad_objects", json_object_new_int(d.bad_objects));
	json_object_object_add(out, "refused_restarts", json_object_new_int(d.refused_restarts));
	json_object_object_add(out, "accepted_restarts", json_object_new_int(d.accepted_restarts));
	json_object_object_add(out, "fds_warm", json_object_new_int(d.fds_warm));
	json_object_object_add(out, "fds_end", json_object_new_int(d.fds_end));
	json_object_object_add(out, "heap_warm", json_object_new_int64(d.heap_warm));
	json_object_object_add(out, "heap_end", json_object_new_int64(d.heap_end));
	json_object_object_add(out, "slowest_ms", json_object_new_double(d.slowest_ms));
	if (d.record && d.record->data)
		json_object_object_add(out, "last", json_object_get(d.record->data));
	printf("%s\n", json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN));
	fflush(stdout);
	json_object_put(out);

	uloop_timeout_cancel(&guard);
	ubus_free(bus);
	uci_free_context(uci);
	uloop_done();
	return 0;
}

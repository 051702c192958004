// scripted_module.cpp - a collector for the tests whose acquisitions behave as its script file says
//
// Built once per test module with SCRIPTED_NAME (and optionally SCRIPTED_INTERVAL, SCRIPTED_VERSION).
// At init it reads "/run/tl-script/<name>", lines of "key value":
//   init N       value returned by the init hook (default 0)
//   init_ms N    the init hook takes N ms (it sleeps) before it returns
//   mode M       now: finish inside the start hook; later: finish delay_ms after the start;
//                twice: finish at once and again delay_ms later; never: start and never finish;
//                fail: start hook returns -1 without finishing; once: finish the first
//                acquisition at once, never finish later ones (default now)
//   delay_ms N   delay of later/twice (default 200)
//   pad N        add a string member "pad" of N bytes
//   own_meta 1   put a "_meta" member of the module's own first in every data object
// Every start appends its CLOCK_MONOTONIC time (microseconds) to "/run/tl-script/<name>.starts".
// Each data object: {"seq": finishes so far, "init_us": ..., "starts_us": [...], "finishes_us": [...]}.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"

#ifndef SCRIPTED_NAME
#error SCRIPTED_NAME must name the module
#endif
#ifndef SCRIPTED_INTERVAL
#define SCRIPTED_INTERVAL 1
#endif
#ifndef SCRIPTED_VERSION
#define SCRIPTED_VERSION 1
#endif

#define SCRIPT_DIR "/run/tl-script/"

namespace {

enum class mode { now, later, twice, never, fail, once };

struct script {
	int init_result = 0;
	int init_ms = 0;
	mode how = mode::now;
	int delay_ms = 200;
	long pad = 0;
	bool own_meta = false;
};

constexpr int MAX_TIMES = 64;

script config;
tl_module_record *self;
uloop_timeout finish_timer;
long long init_us;
long long starts_us[MAX_TIMES];
long long finishes_us[MAX_TIMES];
int n_starts, n_finishes, n_acquisitions;

long long now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void read_script()
{
	FILE *f = fopen(SCRIPT_DIR SCRIPTED_NAME, "r");
	if (!f)
		return;
	char key[32], value[64];
	while (fscanf(f, "%31s %63s", key, value) == 2) {
		if (!strcmp(key, "init"))
			config.init_result = atoi(value);
		else if (!strcmp(key, "init_ms"))
			config.init_ms = atoi(value);
		else if (!strcmp(key, "delay_ms"))
			config.delay_ms = atoi(value);
		else if (!strcmp(key, "pad"))
			config.pad = atol(value);
		else if (!strcmp(key, "own_meta"))
			config.own_meta = atoi(value) != 0;
		else if (!strcmp(key, "mode")) {
			static const struct { const char *name; mode how; } modes[] = {
				{ "now", mode::now }, { "later", mode::later }, { "twice", mode::twice },
				{ "never", mode::never }, { "fail", mode::fail }, { "once", mode::once },
			};
			for (const auto &m : modes)
				if (!strcmp(value, m.name))
					config.how = m.how;
		}
	}
	fclose(f);
}

void log_start(long long t)
{
	FILE *f = fopen(SCRIPT_DIR SCRIPTED_NAME ".starts", "a");
	if (!f)
		return;
	fprintf(f, "%lld\n", t);
	fclose(f);
}

json_object *times_array(const long long *times, int n)
{
	json_object *array = json_object_new_array();
	for (int i = 0; i < n && i < MAX_TIMES; i++)
		json_object_array_add(array, json_object_new_int64(times[i]));
	return array;
}

void finish()
{
	long long t = now_us();
	if (n_finishes < MAX_TIMES)
		finishes_us[n_finishes] = t;
	n_finishes++;

	json_object *data = json_object_new_object();
	if (config.own_meta)
		json_object_object_add(data, "_meta", json_object_new_string("the module's own"));
	json_object_object_add(data, "seq", json_object_new_int(n_finishes));
	json_object_object_add(data, "init_us", json_object_new_int64(init_us));
	json_object_object_add(data, "starts_us", times_array(starts_us, n_starts));
	json_object_object_add(data, "finishes_us", times_array(finishes_us, n_finishes));
	if (config.pad > 0) {
		char *pad = static_cast<char *>(malloc(config.pad + 1));
		memset(pad, 'x', config.pad);
		pad[config.pad] = 0;
		json_object_object_add(data, "pad", json_object_new_string(pad));
		free(pad);
	}
	tl_module_finish_acquire_data(self, data);
}

void on_finish_timer(uloop_timeout *)
{
	finish();
}

int init(tl_module_record *record, struct ubus_context *, struct uci_context *)
{
	self = record;
	init_us = now_us();
	read_script();
	finish_timer.cb = on_finish_timer;
	if (config.init_ms > 0) {
		struct timespec left = { config.init_ms / 1000, (config.init_ms % 1000) * 1000000L };
		while (nanosleep(&left, &left) != 0)
			;
	}
	return config.init_result;
}

int start(tl_module_record *, struct ubus_context *, struct uci_context *)
{
	long long t = now_us();
	if (n_starts < MAX_TIMES)
		starts_us[n_starts] = t;
	n_starts++;
	log_start(t);
	n_acquisitions++;

	switch (config.how) {
	case mode::now:
		finish();
		break;
	case mode::later:
		uloop_timeout_set(&finish_timer, config.delay_ms);
		break;
	case mode::twice:
		finish();
		uloop_timeout_set(&finish_timer, config.delay_ms);
		break;
	case mode::never:
		break;
	case mode::fail:
		return -1;
	case mode::once:
		if (n_acquisitions == 1)
			finish();
		break;
	}
	return 0;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) tl_module_record tl_module = {
	SCRIPTED_NAME, "tarnlet tests", SCRIPTED_VERSION, init, start, SCRIPTED_INTERVAL,
	{}, 0, {}, nullptr,
};
}

// kernel-collector.cpp - module "core.kernel": CPU times per CPU and mode, the kernel's activity counters and its connection tracking table
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"
#include "tarnlet-json.h"

#include "kernel-counters.h"

namespace {

/* Member names of the times (milliseconds), in the order of KERNEL_CPU_*. */
constexpr const char *MODE_NAMES[KERNEL_CPU_MODES] = {
	"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal",
};

// The one instance below is set up by kernel_init and reused by every acquisition, which
// overwrites counters in place.
struct kernel_state {
	tl_module_record *record;
	uint64_t ticks_per_second;	/* USER_HZ, the unit of /proc/stat's times */
	kernel_counters counters;	/* the latest reading (large: kept out of the stack) */
};

kernel_state state;

// The JSON integer is signed, so a value above INT64_MAX is capped there instead of turning
// negative.
void add_u64(json_object *target, const char *name, uint64_t value)
{
	tl_json_add_new(json_object_new_int64(value > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)value), target, name);
}

/* Clock ticks as milliseconds, without overflowing on the way. */
uint64_t milliseconds(uint64_t ticks)
{
	uint64_t hz = state.ticks_per_second;
	// Whole seconds and the remainder are converted apart: 12345 ticks at 100 per second give 123
	// * 1000 + 45 * 1000 / 100 = 123450. Multiplying ticks by 1000 first could pass 64 bits.
	return ticks / hz * 1000 + ticks % hz * 1000 / hz;
}

// Returns null when memory runs out. Modes that the CPU's line did not give are left out, not
// reported as 0.
json_object *cpu_object(const kernel_cpu *cpu)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	char name[16];
	snprintf(name, sizeof name, "cpu%u", cpu->index);
	tl_json_add_new(json_object_new_string(name), o, "name");
	for (int m = 0; m < cpu->modes; m++)
		add_u64(o, MODE_NAMES[m], milliseconds(cpu->ticks[m]));
	return o;
}

void add_counters(const kernel_counters *c, json_object *result)
{
	// has_stat is set only when the read reached the end of the file, so figures parsed before a
	// read error are dropped here, while the conntrack figures are still reported.
	if (c->has_stat) {
		json_object *cpus = tl_json_new_array((size_t)c->cpu_count);
		if (cpus) {
			for (int i = 0; i < c->cpu_count; i++)
				tl_json_append(cpu_object(&c->cpus[i]), cpus);
			tl_json_add_new(cpus, result, "cpus");
		}
		if (c->has_context_switches)
			add_u64(result, "context_switches", c->context_switches);
		if (c->has_interrupts)
			add_u64(result, "interrupts", c->interrupts);
		if (c->has_forks)
			add_u64(result, "forks", c->forks);
		if (c->has_running)
			add_u64(result, "processes_running", c->running);
		if (c->has_blocked)
			add_u64(result, "processes_blocked", c->blocked);
	}
	// Either figure alone is enough for the object; with neither, the member is absent.
	if (c->has_conntrack || c->has_conntrack_limit) {
		json_object *conntrack = json_object_new_object();
		if (conntrack) {
			if (c->has_conntrack)
				add_u64(conntrack, "entries", c->conntrack_entries);
			if (c->has_conntrack_limit)
				add_u64(conntrack, "limit", c->conntrack_limit);
		}
		tl_json_add_new(conntrack, result, "conntrack");
	}
}

int kernel_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	long hz = sysconf(_SC_CLK_TCK);
	// The fallback also keeps milliseconds from dividing by zero.
	state.ticks_per_second = hz > 0 ? (uint64_t)hz : 100;
	return 0;
}

// Reads and reports within this one call, with no later callback. Without memory for the result it
// asks the scheduler for a retry and returns -1; a figure that could not be read only leaves its
// member out.
int kernel_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	json_object *result = json_object_new_object();
	if (!result) {
		syslog(LOG_WARNING, "kernel: Not enough memory to start an acquisition.");
		tl_scheduler_retry_module(state.record);
		return -1;
	}
	kernel_counters_read(&state.counters);
	add_counters(&state.counters, result);
	tl_module_finish_acquire_data(state.record, result);
	return 0;
}

} // namespace

TL_MODULE("core.kernel", "tarnlet developers", 1, kernel_init, kernel_start_acquire, 30);

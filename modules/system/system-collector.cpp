// system-collector.cpp - module "core.system": the node's own figures and board facts as a data object
#include <syslog.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"
#include "tarnlet-json.h"

#include "system-board.h"
#include "system-facts.h"

namespace {

// Builds the data object of module core.system in two stages. system_start_acquire fills
// state.result with the host name, kernel release and the figures system_facts_read gathers, then
// asks the bus for the board facts. If the request starts, system_board_cb adds the reply later
// from the event loop; if not, the object is finished at once without them. Both paths end in
// system_end_acquire, which hands the object over, and state.ready keeps a second acquisition from
// starting in between.
constexpr int BOARD_LIMIT_MS = 2000;

/* Member names of the memory figures, in the order of SYSTEM_MEM_*. */
constexpr const char *MEMORY_MEMBERS[SYSTEM_MEM_COUNT] = {
	"total_bytes", "free_bytes", "available_bytes", "buffers_bytes", "cached_bytes",
};
constexpr const char *LOAD_MEMBERS[3] = {"load_1m", "load_5m", "load_15m"};

struct system_state {
	bool ready;		/* no acquisition running (after system_init) */
	tl_module_record *record;
	json_object *result;
};

system_state state;

// json-c integers are signed here, so a value above INT64_MAX is held at 9223372036854775807; a
// plain cast would turn 2^63 into a negative number.
json_object *new_u64(uint64_t value)
{
	return json_object_new_int64(value > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)value);
}

json_object *fs_object(const system_fs *fs)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	tl_json_add_literal(new_u64(fs->size_bytes), o, "size_bytes");
	tl_json_add_literal(new_u64(fs->used_bytes), o, "used_bytes");
	tl_json_add_literal(new_u64(fs->available_bytes), o, "available_bytes");
	return o;
}

/* The figures as members of the data object. */
void add_facts(const system_facts *facts, json_object *result)
{
	if (facts->has_uptime)
		tl_json_add_literal(json_object_new_int64(facts->uptime_seconds), result, "uptime_seconds");
	// json-c prints the text given with a double, so a load the kernel wrote as 0.10 is reported
	// as 0.10.
	if (facts->has_load)
		for (int i = 0; i < 3; i++)
			tl_json_add_literal(json_object_new_double_s(facts->load[i], facts->load_text[i]), result,
					    LOAD_MEMBERS[i]);

	// Created at the first figure present, so a node with none read gets no empty object.
	json_object *memory = nullptr;
	for (int i = 0; i < SYSTEM_MEM_COUNT; i++) {
		if (!facts->has_mem[i])
			continue;
		if (!memory && !(memory = json_object_new_object()))
			break;
		tl_json_add_literal(new_u64(facts->mem_bytes[i]), memory, MEMORY_MEMBERS[i]);
	}
	tl_json_add_literal(memory, result, "memory");

	if (facts->has_processes)
		tl_json_add_literal(json_object_new_int(facts->processes), result, "processes");

	if (facts->root.present || facts->overlay.present) {
		json_object *filesystems = json_object_new_object();
		if (filesystems) {
			if (facts->root.present)
				tl_json_add_literal(fs_object(&facts->root), filesystems, "root");
			if (facts->overlay.present)
				tl_json_add_literal(fs_object(&facts->overlay), filesystems, "overlay");
		}
		tl_json_add_literal(filesystems, result, "filesystems");
	}
}

void system_end_acquire()
{
	json_object *result = state.result;
	// State is reset before the hand-over, so an acquisition started from within that call would
	// be accepted and its new result not overwritten.
	state.result = nullptr;
	state.ready = true;
	tl_module_finish_acquire_data(state.record, result);
}

void system_board_cb(json_object *reply)
{
	if (reply) {
		system_board_add(reply, state.result);
		// This callback owns the reply; system_board_add copied the strings it needed, so nothing
		// in the result points into it.
		json_object_put(reply);
	}
	system_end_acquire();
}

int system_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	state.ready = true;
	return 0;
}

int system_start_acquire(tl_module_record *, ubus_context *bus, uci_context *)
{
	if (!state.ready)
		return -1;
	state.result = json_object_new_object();
	if (!state.result) {
		syslog(LOG_WARNING, "system: Not enough memory to start an acquisition.");
		tl_scheduler_retry_module(state.record);
		return -1;
	}
	// Must precede the board request: system_end_acquire sets the flag again, and clearing it
	// afterwards would refuse every later acquisition.
	state.ready = false;

	tl_json_from_file("/proc/sys/kernel/hostname", state.result, "hostname", false);
	tl_json_from_file("/proc/sys/kernel/osrelease", state.result, "kernel_release", false);
	system_facts facts;
	system_facts_read(&facts);
	add_facts(&facts, state.result);

	/* Without a "system" object on the bus the board facts are simply not there. */
	if (!system_board_ask(bus, BOARD_LIMIT_MS, system_board_cb))
		system_end_acquire();
	return 0;
}

} // namespace

TL_MODULE("core.system", "tarnlet developers", 1, system_init, system_start_acquire, 30);

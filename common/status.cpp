// status.cpp - each module's acquisition figures and its configured period, kept beside the registry
#include "status.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <uci.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/blobmsg.h>
}

namespace tl {
namespace {

constexpr const char UCI_PACKAGE[] = "tarnlet";
constexpr const char MODULE_SECTION[] = "module";

// One registered module's figures, keyed by its name (the record's string).
struct module_status {
	struct avl_node avl;
	const tl_module_record *record;
	int interval;			// seconds from a finish to the next start
	uint64_t finished;		// acquisitions handed over since the module loaded
	int64_t started_us;		// CLOCK_MONOTONIC of the latest start; -1 before the first
	int64_t last_finish_ms;		// CLOCK_REALTIME of the latest hand-over
	int64_t last_duration_us;	// from the latest start to that hand-over
};

struct avl_tree figures;

struct avl_tree *figures_tree()
{
	if (!figures.comp)
		avl_init(&figures, avl_strcmp, false, nullptr);
	return &figures;
}

module_status *find(const char *name)
{
	module_status *entry;
	return avl_find_element(figures_tree(), name, entry, avl);
}

// The figures of this record (not of another one of the same name), or null.
module_status *find_of(const tl_module_record *record)
{
	module_status *entry = find(record->name);
	return entry && entry->record == record ? entry : nullptr;
}

int64_t clock_us(clockid_t clock)
{
	struct timespec now;
	clock_gettime(clock, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A whole number of seconds within the bounds, written as digits alone; -1 for anything else.
int parse_interval(const char *text)
{
	if (*text < '0' || *text > '9')
		return -1;
	long value = 0;
	for (const char *p = text; *p; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		value = value * 10 + (*p - '0');
		if (value > INTERVAL_MAX)
			return -1;
	}
	return value >= INTERVAL_MIN ? static_cast<int>(value) : -1;
}

void configure_section(struct uci_context *uci, struct uci_section *section)
{
	const char *name = uci_lookup_option_string(uci, section, "name");
	const char *text = uci_lookup_option_string(uci, section, "interval");
	if (!name) {
		syslog(LOG_WARNING, "A module section without a name is not used.");
		return;
	}
	module_status *entry = find(name);
	if (!entry) {
		syslog(LOG_WARNING, "No module '%s' is loaded; its module section is not used.", name);
		return;
	}
	if (!text)
		return;
	int seconds = parse_interval(text);
	if (seconds < 0) {
		syslog(LOG_WARNING, "Invalid interval '%s' of module '%s' (whole seconds from %d to %d); it stays %d.",
		       text, name, INTERVAL_MIN, INTERVAL_MAX, entry->interval);
		return;
	}
	entry->interval = seconds;
}

}  // namespace

void module_status_add(const tl_module_record *record)
{
	module_status *entry = find(record->name);
	if (!entry) {
		entry = static_cast<module_status *>(calloc(1, sizeof *entry));
		if (!entry)
			return;
		entry->avl.key = record->name;
		avl_insert(figures_tree(), &entry->avl);
	}
	entry->record = record;
	entry->interval = record->schedule_interval;
	entry->finished = 0;
	entry->started_us = -1;
}

void module_status_drop(const tl_module_record *record)
{
	module_status *entry = find_of(record);
	if (!entry)
		return;
	avl_delete(figures_tree(), &entry->avl);
	free(entry);
}

void module_status_configure(struct uci_context *uci)
{
	if (!uci)
		return;
	// The lookup writes into the string it parses.
	char package[sizeof UCI_PACKAGE];
	memcpy(package, UCI_PACKAGE, sizeof package);
	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof ptr);
	if (uci_lookup_ptr(uci, &ptr, package, false) != UCI_OK || !ptr.p)
		return;
	struct uci_element *element;
	uci_foreach_element(&ptr.p->sections, element) {
		struct uci_section *section = uci_to_section(element);
		if (section->type && strcmp(section->type, MODULE_SECTION) == 0)
			configure_section(uci, section);
	}
}

int module_interval(const tl_module_record *record)
{
	const module_status *entry = find_of(record);
	return entry ? entry->interval : record->schedule_interval;
}

void module_status_started(const tl_module_record *record)
{
	if (module_status *entry = find_of(record))
		entry->started_us = clock_us(CLOCK_MONOTONIC);
}

void module_status_finished(const tl_module_record *record)
{
	module_status *entry = find_of(record);
	if (!entry)
		return;
	entry->finished++;
	entry->last_finish_ms = clock_us(CLOCK_REALTIME) / 1000;
	entry->last_duration_us = entry->started_us < 0 ? 0 : clock_us(CLOCK_MONOTONIC) - entry->started_us;
}

int module_status_put(struct blob_buf *buf, const tl_module_record *record)
{
	const module_status *entry = find_of(record);
	void *table = blobmsg_open_table(buf, record->name);
	if (!table)
		return -1;
	int failed = blobmsg_add_u32(buf, "interval_seconds", static_cast<uint32_t>(module_interval(record)));
	failed |= blobmsg_add_u64(buf, "acquisitions", entry ? entry->finished : 0);
	if (entry && entry->finished > 0) {
		failed |= blobmsg_add_u64(buf, "last_finish_ms",
					  static_cast<uint64_t>(entry->last_finish_ms > 0 ? entry->last_finish_ms : 0));
		failed |= blobmsg_add_u64(buf, "last_duration_us", static_cast<uint64_t>(entry->last_duration_us));
	}
	blobmsg_close_table(buf, table);
	return failed ? -1 : 0;
}

}  // namespace tl

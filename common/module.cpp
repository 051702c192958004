// module.cpp - module loading, the module registry, finishing an acquisition and the combined output document
#include "module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#if defined(__GLIBC__) && !defined(__UCLIBC__)
#include <malloc.h>
#define TL_HEAP_KEEPS_FREED_PAGES 1
#endif

#include <json-c/json.h>

extern "C" {
#include <libubox/avl-cmp.h>
}

#include "bus.h"
#include "output.h"
#include "reply.h"
#include "status.h"

namespace tl {

namespace {

struct avl_tree registry;

// The directory, a slash and the longest entry name that readdir gives, with the NUL.
constexpr size_t MODULE_PATH_SIZE = sizeof(TL_MODULE_DIR "/") + NAME_MAX;
constexpr const char MODULE_SYMBOL[] = "tl_module";

// The daemon's contexts, borrowed for the life of the process and handed to every hook.
struct ubus_context *bus_context;
struct uci_context *uci_context;

#ifdef TL_HEAP_KEEPS_FREED_PAGES
// glibc's allocator hands back only the free top of its heap by itself. What an acquisition
// freed below data that stays (the parse of an answer, the previous data object) it keeps
// until the next use, resident: once the loop has finished the pass in which acquisitions
// ended, the free pages go back to the system, with one trim for all of them, when more than
// TRIM_FREE_BYTES lie free. Less is what an ordinary acquisition frees and the next one takes
// again: handed back, each of its pages would be faulted in and zeroed afresh by the kernel at
// every acquisition (on a node of 200 interfaces a sixth of the agent's time per cycle).
// musl's allocator returns freed memory by itself.
constexpr size_t TRIM_FREE_BYTES = 1 << 20;

struct uloop_timeout heap_trim;

void on_heap_trim(struct uloop_timeout *)
{
	if (mallinfo2().fordblks >= TRIM_FREE_BYTES)
		malloc_trim(0);
}
#endif

void give_back_freed_memory()
{
#ifdef TL_HEAP_KEEPS_FREED_PAGES
	if (!heap_trim.pending) {
		heap_trim.cb = on_heap_trim;
		uloop_timeout_set(&heap_trim, 0);
	}
#endif
}

// The "_meta" of a loaded module that carries this version, or null. It never changes once
// made, so modules of one version share it: each json-c object costs some 800 bytes.
json_object *loaded_meta(int32_t version)
{
	tl_module_record *record;
	avl_for_each_element(module_registry(), record, avl) {
		json_object *meta = nullptr;
		json_object *number = nullptr;
		if (record->data && json_object_object_get_ex(record->data, "_meta", &meta) &&
		    json_object_object_get_ex(meta, "version", &number) && json_object_is_type(number, json_type_int) &&
		    json_object_get_int64(number) == version)
			return meta;
	}
	return nullptr;
}

// A module's first data object: nothing but "_meta" with the record's version.
json_object *new_data_object(int32_t version)
{
	json_object *data = json_object_new_object();
	json_object *meta = json_object_get(loaded_meta(version));
	if (!meta) {
		meta = json_object_new_object();
		json_object_object_add(meta, "version", json_object_new_int(version));
	}
	json_object_object_add(data, "_meta", meta);
	return data;
}

// Loads one directory entry; 0 when it loaded or is no regular file, else the failure.
int load_entry(const char *entry_name)
{
	char path[MODULE_PATH_SIZE];
	snprintf(path, sizeof path, TL_MODULE_DIR "/%s", entry_name);

	struct stat st;
	if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;

	// Opened modules stay open for the life of the process, loaded or not.
	void *handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
	if (!handle) {
		syslog(LOG_WARNING, "Unable to open module '%s'!", path);
		return -1;
	}

	auto *record = static_cast<tl_module_record *>(dlsym(handle, MODULE_SYMBOL));
	if (!record) {
		syslog(LOG_WARNING, "Module '%s' is not a valid tarnlet agent module!", path);
		return -1;
	}

	// Looked up first: the same object reached through a second name (a link) is
	// already in the tree, and a refused insert would clobber its links.
	if (avl_find(&registry, record->name)) {
		syslog(LOG_WARNING, "Not loading module '%s' (%s) because of name conflict!",
		       record->name, path);
		return -1;
	}
	record->avl.key = record->name;
	avl_insert(&registry, &record->avl);
	module_status_add(record);

	record->data = new_data_object(record->version);
	record->status = TL_MODULE_STATUS_INITIALIZING;
	int result = record->init_hook(record, bus_context, uci_context);
	if (result != 0) {
		avl_delete(&registry, &record->avl);
		reply_part_drop(record->name);
		feed_member_drop(record->name);
		module_status_drop(record);
		json_object_put(record->data);
		record->data = nullptr;
		syslog(LOG_WARNING, "Loading of module '%s' (%s) has failed!", record->name, path);
		return result;
	}

	syslog(LOG_INFO, "Loaded module '%s' (%s).", record->name, path);
	reply_part_keep(record->name, record->data);
	tl_scheduler_schedule_module(record);
	return 0;
}

}  // namespace

// Empty and usable before the modules load, too.
struct avl_tree *module_registry()
{
	if (!registry.comp)
		avl_init(&registry, avl_strcmp, false, nullptr);
	return &registry;
}

tl_module_record *module_find(const char *name)
{
	struct avl_node *node = avl_find(module_registry(), name);
	return node ? container_of(node, tl_module_record, avl) : nullptr;
}

}  // namespace tl

int tl_module_init(struct ubus_context *bus, struct uci_context *uci)
{
	tl::bus_context = bus;
	tl::uci_context = uci;
	avl_init(&tl::registry, avl_strcmp, false, nullptr);

	syslog(LOG_INFO, "Loading modules from '%s'.", TL_MODULE_DIR);

	if (DIR *dir = opendir(TL_MODULE_DIR)) {
		int result = 0;
		while (struct dirent *entry = readdir(dir))
			result |= tl::load_entry(entry->d_name);
		closedir(dir);
		if (result != 0)
			return result;
	}
	tl::module_status_configure(uci);

	return tl::bus_register(bus);
}

int tl_module_start_acquire_data(tl_module_record *record)
{
	tl::module_status_started(record);
	return record->start_acquire_hook(record, tl::bus_context, tl::uci_context);
}

int tl_module_finish_acquire_data(tl_module_record *record, struct json_object *data)
{
	// The "_meta" made at load travels from each data object to the next.
	json_object *meta = nullptr;
	json_object_object_get_ex(record->data, "_meta", &meta);
	json_object_object_add(data, "_meta", json_object_get(meta));

	bool registered = tl::module_find(record->name) == record;
	if (registered)
		tl::feed_member_drop(record->name);
	json_object_put(record->data);
	record->data = data;
	// Its part of the bus replies is built now, once for all the calls until the next finish.
	if (registered)
		tl::reply_part_keep(record->name, record->data);
	tl::module_status_finished(record);

	record->status = TL_MODULE_STATUS_IDLE;
	tl_scheduler_schedule_module(record);

	tl::feed_export();
	tl::give_back_freed_memory();
	return 0;
}

struct json_object *tl_module_get_output(void)
{
	json_object *document = json_object_new_object();
	tl_module_record *record;
	avl_for_each_element(tl::module_registry(), record, avl)
		json_object_object_add(document, record->name, json_object_get(record->data));
	return document;
}

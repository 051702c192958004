/* tarnlet-agent.h - public interface of libtarnlet-agent-common: the module record and exported functions */
#ifndef TARNLET_AGENT_H
#define TARNLET_AGENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libubox headers carry no linkage guards of their own. */
#include <libubox/avl.h>
#include <libubox/uloop.h>

#define TL_API __attribute__((visibility("default")))

struct json_object;
struct blob_attr;
struct ubus_context;
struct ubus_request;
struct uci_context;

/* Scheduling status of a module (field status). No operation assigns 2. */
enum {
	TL_MODULE_STATUS_IDLE = 0,
	TL_MODULE_STATUS_SCHEDULED = 1,
	TL_MODULE_STATUS_INITIALIZING = 3,
};

/* Directory from which the agent loads its modules. */
#define TL_MODULE_DIR "/usr/lib/tarnlet-agent"

typedef struct tl_module_record tl_module_record;

typedef int (*tl_module_hook)(tl_module_record *record, struct ubus_context *bus,
			      struct uci_context *uci);

/*
 * Every module exports one record of this type under the name tl_module.
 * The module fills in the first six fields; the last four belong to the library.
 */
struct tl_module_record {
	const char *name;
	const char *author;
	int32_t version;
	tl_module_hook init_hook;
	tl_module_hook start_acquire_hook;
	int schedule_interval;

	struct avl_node avl;
	int status;
	struct uloop_timeout timer;
	struct json_object *data;
};

/*
 * Declares the module: its record tl_module with the six fields a module fills in, the
 * library's four left zero. Once per module, at file scope, in C or C++:
 *
 *     TL_MODULE("core.example", "tarnlet developers", 1, example_init, example_start_acquire, 30);
 */
#ifdef __cplusplus
#define TL_MODULE(module_name, module_author, module_version, init, start_acquire, interval)	\
	extern "C" TL_API tl_module_record tl_module;						\
	TL_API tl_module_record tl_module = {							\
		(module_name), (module_author), (module_version), (init), (start_acquire), (interval),	\
		{}, TL_MODULE_STATUS_IDLE, {}, nullptr,						\
	}
#else
#define TL_MODULE(module_name, module_author, module_version, init, start_acquire, interval)	\
	TL_API tl_module_record tl_module = {							\
		.name = (module_name), .author = (module_author), .version = (module_version),	\
		.init_hook = (init), .start_acquire_hook = (start_acquire), .schedule_interval = (interval), \
	}
#endif

/* Module registry, scheduler and exporter. */
TL_API int tl_module_init(struct ubus_context *bus, struct uci_context *uci);
TL_API int tl_scheduler_init(void);
TL_API int tl_output_init(struct uci_context *uci);
TL_API int tl_scheduler_schedule_module(tl_module_record *record);
/*
 * For a module that started no acquisition it could hand over (no memory for its data object):
 * the module is started again one period after now, as it would be after a hand-over, with its
 * data and figures as they are. Called from the start hook (or later, while the module has not
 * handed over): 0 when the timer was armed; -1, changing nothing, for a module that is not
 * started (status other than SCHEDULED) or whose start is due already (its timer is pending).
 */
TL_API int tl_scheduler_retry_module(tl_module_record *record);
TL_API int tl_module_start_acquire_data(tl_module_record *record);
TL_API int tl_module_finish_acquire_data(tl_module_record *record, struct json_object *data);
TL_API struct json_object *tl_module_get_output(void);
TL_API int tl_output_is_exporting(void);
TL_API void tl_output_export(struct json_object *document);

/*
 * After tl_module_init failed: why the bus refused the object "tarnlet.agent" once every
 * module had loaded (the library has logged it at LOG_ERR), or 0 when it did not come to that.
 */
enum {
	TL_BUS_NAME_TAKEN = 1,		/* another client holds the name: a second agent */
	TL_BUS_NOT_PERMITTED = 2,	/* this user may not publish it: no ACL grants it */
};
TL_API int tl_bus_refusal(void);

/* General helpers. */
TL_API char *tl_string_trim(char *text);
TL_API int tl_file_line_count(const char *path);
TL_API int tl_base64_encode(const void *data, size_t length, char *out, size_t out_size);
TL_API int tl_read_random_bytes(void *buffer, size_t length);
TL_API int tl_roughly(int value);
TL_API char *tl_uci_get_string(struct uci_context *uci, const char *path);
TL_API int tl_uci_get_int(struct uci_context *uci, const char *path);
/*
 * A module's limit: option "tarnlet.@agent[0].<option>", a whole number from 1 to INT_MAX,
 * read once at start-up. fallback when the option is absent; when it holds anything else,
 * fallback too, logged once as "<tag>Invalid value '...' of option <option>; the limit stays <fallback>.".
 */
TL_API int tl_uci_get_limit(struct uci_context *uci, const char *tag, const char *option, int fallback);

/* JSON conversions. */
TL_API int tl_json_from_uci(struct uci_context *uci, const char *path,
			    struct json_object *target, const char *name);
TL_API int tl_json_from_file(const char *path, struct json_object *target,
			     const char *name, bool integer);
/*
 * Tables and arrays nested deeper than this in the result convert as null, as attributes that
 * fail validation do: the conversion is bounded whatever a bus peer sends.
 */
#define TL_JSON_BLOB_DEPTH_MAX 256
TL_API void tl_json_from_blob(struct blob_attr *attr, bool whole_message,
			      struct json_object **result);
TL_API void tl_json_from_ubus(struct ubus_request *req, int type, struct blob_attr *msg);

#ifdef __cplusplus
}
#endif

#endif

// fuzz_babel_lines.cpp - libFuzzer target: arbitrary daemon output through the Babel line handling
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "babel-lines.h"

namespace {

/* Every member the line handling may create has its one type. */
void check_shape(json_object *result)
{
	json_object_object_foreach(result, key, value) {
		if (!strcmp(key, "router_id")) {
			if (!json_object_is_type(value, json_type_string))
				abort();
		} else if (!strcmp(key, "neighbours") || !strcmp(key, "exported_routes")) {
			if (!json_object_is_type(value, json_type_array))
				abort();
			size_t n = json_object_array_length(value);
			for (size_t i = 0; i < n; i++)
				if (!json_object_is_type(json_object_array_get_idx(value, i), json_type_object))
					abort();
		} else if (!strcmp(key, "installed_routes") || !strcmp(key, "installed_router_ids")) {
			if (!json_object_is_type(value, json_type_int) || json_object_get_int(value) < 0)
				abort();
		} else {
			abort();
		}
	}
}

} // namespace

/*
 * The first byte sets the size of the reads (1..256 bytes); the rest is what the
 * daemon sends. Data is handled as the collector's stream holds it: accumulated,
 * complete lines consumed, an incomplete line kept until more arrives.
 */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	size_t chunk = (size_t)data[0] + 1;
	data++;
	size--;

	char *buffer = static_cast<char *>(malloc(size + 1));
	if (!buffer)
		return 0;
	json_object *result = json_object_new_object();
	babel_lines lines;
	babel_lines_init(&lines, result);

	size_t held = 0, offset = 0;
	bool ended = false;
	while (!ended && offset < size) {
		size_t take = size - offset < chunk ? size - offset : chunk;
		memcpy(buffer + held, data + offset, take);
		held += take;
		offset += take;
		buffer[held] = '\0';
		for (;;) {
			size_t used = 0;
			int step = babel_lines_feed(&lines, buffer, held, &used);
			if (used > held)
				abort();
			if (step == BABEL_STEP_END) {
				ended = true;
				break;
			}
			memmove(buffer, buffer + used, held - used);
			held -= used;
			buffer[held] = '\0';
			if (step != BABEL_STEP_DUMP)
				break;
		}
	}

	babel_lines_add_counts(&lines);
	babel_lines_release(&lines);
	check_shape(result);
	json_object_to_json_string(result);
	json_object_put(result);
	free(buffer);
	return 0;
}

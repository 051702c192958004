// babel-lines.cpp - the Babel daemon's local protocol, read line by line into the collector's data object
#include "babel-lines.h"

#include <stdint.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <string_view>

namespace {

enum class conversion : uint8_t { word, hex, decimal, rtt };

struct key_rule {
	std::string_view key;	/* key word in the line */
	const char *member;	/* member of the entry */
	conversion how;
};

constexpr key_rule self_keys[] = {
	{"id", "router_id", conversion::word},
};

constexpr key_rule neighbour_keys[] = {
	{"address", "address", conversion::word},
	{"if", "interface", conversion::word},
	{"reach", "reachability", conversion::hex},
	{"rxcost", "rxcost", conversion::decimal},
	{"txcost", "txcost", conversion::decimal},
	{"rtt", "rtt", conversion::rtt},
	{"rttcost", "rttcost", conversion::decimal},
	{"cost", "cost", conversion::decimal},
};

constexpr key_rule xroute_keys[] = {
	{"prefix", "dst_prefix", conversion::word},
	{"from", "src_prefix", conversion::word},
	{"metric", "metric", conversion::decimal},
};

struct key_table {
	const key_rule *rules;
	size_t count;
};

constexpr const char SEPARATORS[] = " ";

int32_t clamp32(long long value)
{
	if (value > INT32_MAX)
		return INT32_MAX;
	if (value < INT32_MIN)
		return INT32_MIN;
	return (int32_t)value;
}

/* A leading number as strtol reads it, limited to 32 bits; 0 when there is none. */
int32_t leading_number(const char *word, int base)
{
	return clamp32(strtol(word, nullptr, base));
}

/* "%d.%d": a whole and a fraction part, both required; gives whole * 1000 + fraction. */
bool rtt_value(const char *word, int32_t *out)
{
	char *end;
	long long whole = clamp32(strtol(word, &end, 10));
	if (end == word || *end != '.')
		return false;
	const char *rest = end + 1;
	long long fraction = clamp32(strtol(rest, &end, 10));
	if (end == rest)
		return false;
	*out = clamp32(whole * 1000 + fraction);
	return true;
}

/* member is always a literal of this file: the object keeps the pointer instead of a copy. */
void set_member(json_object *target, const char *member, json_object *value)
{
	if (!value)
		return;
	if (json_object_object_add_ex(target, member, value, JSON_C_OBJECT_ADD_CONSTANT_KEY) != 0)
		json_object_put(value);
}

void apply_pair(json_object *target, const key_table &table, const char *key, const char *value)
{
	std::string_view k(key);
	for (size_t i = 0; i < table.count; i++) {
		const key_rule &rule = table.rules[i];
		if (rule.key != k)
			continue;
		switch (rule.how) {
		case conversion::word:
			set_member(target, rule.member, json_object_new_string(value));
			break;
		case conversion::hex:
			set_member(target, rule.member, json_object_new_int(leading_number(value, 16)));
			break;
		case conversion::decimal:
			set_member(target, rule.member, json_object_new_int(leading_number(value, 10)));
			break;
		case conversion::rtt: {
			int32_t rtt;
			if (rtt_value(value, &rtt))
				set_member(target, rule.member, json_object_new_int(rtt));
			break;
		}
		}
		return;
	}
}

/* Entries in the array member name of the result. */
int entries(const babel_lines *lines, const char *name)
{
	json_object *array;
	if (!json_object_object_get_ex(lines->result, name, &array) || !json_object_is_type(array, json_type_array))
		return 0;
	return (int)json_object_array_length(array);
}

/* BABEL_STEP_LIMIT, and the conversation ends, when the array holds max entries already. */
int check_limit(babel_lines *lines, const char *name, int max, int limit)
{
	if (entries(lines, name) < max)
		return BABEL_STEP_MORE;
	lines->limit = limit;
	lines->phase = BABEL_PHASE_END;
	return BABEL_STEP_LIMIT;
}

/* "add KIND WORD KEY VALUE ...": the words after "add" are still in strtok. */
int handle_add(babel_lines *lines)
{
	const char *kind = strtok(nullptr, SEPARATORS);
	if (!kind)
		return BABEL_STEP_MORE;
	bool pairs = strtok(nullptr, SEPARATORS) != nullptr;	/* the third word is skipped */

	std::string_view k(kind);
	json_object *target;
	key_table table;
	if (k == "self") {
		target = lines->result;
		table = {self_keys, sizeof self_keys / sizeof self_keys[0]};
	} else if (k == "neighbour") {
		if (check_limit(lines, "neighbours", lines->max_neighbours, BABEL_LIMIT_NEIGHBOURS) != BABEL_STEP_MORE)
			return BABEL_STEP_LIMIT;
		target = babel_new_entry(lines, "neighbours");
		table = {neighbour_keys, sizeof neighbour_keys / sizeof neighbour_keys[0]};
	} else if (k == "xroute") {
		if (check_limit(lines, "exported_routes", lines->max_exported_routes, BABEL_LIMIT_EXPORTED_ROUTES) !=
		    BABEL_STEP_MORE)
			return BABEL_STEP_LIMIT;
		target = babel_new_entry(lines, "exported_routes");
		table = {xroute_keys, sizeof xroute_keys / sizeof xroute_keys[0]};
	} else {
		return BABEL_STEP_MORE;
	}
	if (!target)
		return BABEL_STEP_MORE;

	while (pairs) {
		const char *key = strtok(nullptr, SEPARATORS);
		if (!key)
			break;
		const char *value = strtok(nullptr, SEPARATORS);
		if (!value)
			break;
		apply_pair(target, table, key, value);
	}
	return BABEL_STEP_MORE;
}

/* The header line "BABEL <major>.<minor>": true for major version 1 and later. */
bool asks_for_dump(void)
{
	const char *version = strtok(nullptr, SEPARATORS);
	if (!version)
		return false;
	char *end;
	long major = strtol(version, &end, 10);
	return end != version && major >= 1;
}

} // namespace

extern "C" {

void babel_lines_init(babel_lines *lines, json_object *result)
{
	lines->result = result;
	lines->phase = BABEL_PHASE_START;
	lines->max_neighbours = BABEL_DEFAULT_MAX_NEIGHBOURS;
	lines->max_exported_routes = BABEL_DEFAULT_MAX_EXPORTED_ROUTES;
	lines->limit = BABEL_LIMIT_NONE;
}

json_object *babel_new_entry(babel_lines *lines, const char *name)
{
	json_object *array;
	if (!json_object_object_get_ex(lines->result, name, &array)) {
		array = json_object_new_array();
		if (!array)
			return nullptr;
		if (json_object_object_add(lines->result, name, array) != 0) {
			json_object_put(array);
			return nullptr;
		}
	} else if (!json_object_is_type(array, json_type_array)) {
		return nullptr;
	}
	json_object *entry = json_object_new_object();
	if (!entry)
		return nullptr;
	if (json_object_array_add(array, entry) != 0) {
		json_object_put(entry);
		return nullptr;
	}
	return entry;
}

int babel_lines_handle(babel_lines *lines, char *line)
{
	if (lines->phase == BABEL_PHASE_END)
		return BABEL_STEP_END;

	const char *first = strtok(line, SEPARATORS);
	std::string_view word(first ? first : "");

	if (lines->phase == BABEL_PHASE_START) {
		if (word == "BABEL") {
			lines->phase = asks_for_dump() ? BABEL_PHASE_HEADER : BABEL_PHASE_STREAM;
			return BABEL_STEP_MORE;
		}
		/* No header: read as the unasked dump, from this line on. */
		lines->phase = BABEL_PHASE_STREAM;
	}

	if (word == "add")
		return handle_add(lines);
	if (word == "done") {
		lines->phase = BABEL_PHASE_END;
		return BABEL_STEP_END;
	}
	if (lines->phase == BABEL_PHASE_STREAM)
		return BABEL_STEP_MORE;

	if (word == "ok") {
		if (lines->phase == BABEL_PHASE_HEADER) {
			lines->phase = BABEL_PHASE_DUMP;
			return BABEL_STEP_DUMP;
		}
		lines->phase = BABEL_PHASE_END;
		return BABEL_STEP_END;
	}
	if (word == "bad" || word == "no") {
		lines->phase = BABEL_PHASE_END;
		return BABEL_STEP_END;
	}
	if (word == "my-id") {
		const char *id = strtok(nullptr, SEPARATORS);
		if (id)
			set_member(lines->result, "router_id", json_object_new_string(id));
	}
	return BABEL_STEP_MORE;
}

int babel_lines_feed(babel_lines *lines, char *data, size_t length, size_t *used)
{
	size_t done = 0;
	int step = BABEL_STEP_MORE;
	while (done < length) {
		char *line = data + done;
		char *newline = static_cast<char *>(memchr(line, '\n', length - done));
		if (!newline)
			break;
		*newline = '\0';
		done = (size_t)(newline - data) + 1;
		step = babel_lines_handle(lines, line);
		if (step != BABEL_STEP_MORE)
			break;
	}
	*used = done;
	return step;
}

} // extern "C"

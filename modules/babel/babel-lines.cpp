// babel-lines.cpp - the Babel daemon's local protocol, read line by line into the collector's data object
#include "babel-lines.h"

#include <stdint.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "tarnlet-json.h"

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

/*
 * The words of one line, split in place as strtok with the separator " " splits them: runs
 * of spaces separate, leading ones are skipped, the space behind a word becomes its NUL,
 * and the line ends at its first NUL. Every other byte (tab, carriage return) is a word's.
 */
struct words {
	char *next;	/* where the next word is looked for */
	char *end;	/* the line's NUL */

	explicit words(char *line) : next(line), end(line + strlen(line)) {}

	/* The next word, or an empty view at the end of the line. */
	std::string_view take()
	{
		while (next < end && *next == ' ')
			next++;
		if (next == end)
			return {};
		char *start = next;
		char *space = static_cast<char *>(memchr(start, ' ', (size_t)(end - start)));
		if (!space) {
			next = end;
			return {start, (size_t)(end - start)};
		}
		*space = '\0';
		next = space + 1;
		return {start, (size_t)(space - start)};
	}
};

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

json_object *new_text(std::string_view word)
{
	return json_object_new_string_len(word.data(), (int)word.size());
}

/* value is a word of the line: NUL-terminated in place. */
void apply_pair(json_object *target, const key_table &table, std::string_view key, std::string_view value)
{
	for (size_t i = 0; i < table.count; i++) {
		const key_rule &rule = table.rules[i];
		if (rule.key != key)
			continue;
		switch (rule.how) {
		case conversion::word:
			tl_json_add_literal(new_text(value), target, rule.member);
			break;
		case conversion::hex:
			tl_json_add_literal(json_object_new_int(leading_number(value.data(), 16)), target, rule.member);
			break;
		case conversion::decimal:
			tl_json_add_literal(json_object_new_int(leading_number(value.data(), 10)), target, rule.member);
			break;
		case conversion::rtt: {
			int32_t rtt;
			if (rtt_value(value.data(), &rtt))
				tl_json_add_literal(json_object_new_int(rtt), target, rule.member);
			break;
		}
		}
		return;
	}
}

/*
 * A new entry of the array *array (member name of the result, made on first use), or null.
 * BABEL_STEP_LIMIT in *step, and the conversation ends, when the array holds max entries already.
 */
json_object *limited_entry(babel_lines *lines, json_object **array, const char *name, int max, int limit, int *step)
{
	if (!*array) {
		json_object *entry = babel_new_entry(lines, name);
		if (entry)
			json_object_object_get_ex(lines->result, name, array);
		return entry;
	}
	if ((int)json_object_array_length(*array) >= max) {
		lines->limit = limit;
		lines->phase = BABEL_PHASE_END;
		*step = BABEL_STEP_LIMIT;
		return nullptr;
	}
	json_object *entry = json_object_new_object();
	return tl_json_append(entry, *array) == 0 ? entry : nullptr;
}

/* FNV-1a of the id's bytes (two ids of one hash, one in 2^64, count once); 0 marks a free slot, so no hash is 0. */
uint64_t id_hash(std::string_view id)
{
	uint64_t h = 14695981039346656037ull;
	for (char ch : id) {
		h ^= (unsigned char)ch;
		h *= 1099511628211ull;
	}
	return h ? h : 1;
}

/* Puts a hash that it does not hold into a table of slots (a power of two) with a free slot. */
void table_put(uint64_t *table, size_t slots, uint64_t hash)
{
	size_t i = hash & (slots - 1);
	while (table[i])
		i = (i + 1) & (slots - 1);
	table[i] = hash;
}

bool table_has(const babel_lines *lines, uint64_t hash)
{
	size_t mask = lines->router_id_slots - 1;
	for (size_t i = hash & mask; lines->router_id_slots && lines->router_id_table[i]; i = (i + 1) & mask)
		if (lines->router_id_table[i] == hash)
			return true;
	return false;
}

/* Room for one more id: the table at least twice as large as its ids, else grown. */
bool table_room(babel_lines *lines)
{
	if (lines->router_id_slots >= 2 * ((size_t)lines->router_ids + 1))
		return true;
	size_t slots = lines->router_id_slots ? lines->router_id_slots * 2 : 64;
	uint64_t *table = static_cast<uint64_t *>(calloc(slots, sizeof *table));
	if (!table)
		return false;
	for (size_t i = 0; i < lines->router_id_slots; i++)
		if (lines->router_id_table[i])
			table_put(table, slots, lines->router_id_table[i]);
	free(lines->router_id_table);
	lines->router_id_table = table;
	lines->router_id_slots = slots;
	return true;
}

/* The metric of a route that leads nowhere: the daemon keeps such a route installed for a while. */
constexpr int32_t BABEL_INFINITY = 65535;

/* A route line: counted when installed with a finite metric, its router id among the distinct ones. */
int handle_route(babel_lines *lines, words &line)
{
	bool installed = false;
	bool reachable = true;
	std::string_view id;
	for (;;) {
		std::string_view key = line.take();
		if (key.empty())
			break;
		std::string_view value = line.take();
		if (value.empty())
			break;
		if (key == "installed")
			installed = value == "yes";
		else if (key == "id")
			id = value;
		else if (key == "metric")
			reachable = leading_number(value.data(), 10) < BABEL_INFINITY;
	}
	if (!installed || !reachable || lines->counts_lost)
		return BABEL_STEP_MORE;
	if (!id.empty()) {
		uint64_t hash = id_hash(id);
		if (!table_has(lines, hash)) {
			if (lines->router_ids >= lines->max_router_ids) {
				lines->limit = BABEL_LIMIT_ROUTER_IDS;
				lines->phase = BABEL_PHASE_END;
				return BABEL_STEP_LIMIT;
			}
			if (!table_room(lines)) {
				lines->counts_lost = true;
				return BABEL_STEP_MORE;
			}
			table_put(lines->router_id_table, lines->router_id_slots, hash);
			lines->router_ids++;
		}
	}
	if (lines->installed_routes < INT32_MAX)
		lines->installed_routes++;
	return BABEL_STEP_MORE;
}

/* "add KIND WORD KEY VALUE ...", with "add" taken. */
int handle_add(babel_lines *lines, words &line)
{
	std::string_view kind = line.take();
	if (kind.empty())
		return BABEL_STEP_MORE;
	bool pairs = !line.take().empty();	/* the third word is skipped */

	int step = BABEL_STEP_MORE;
	json_object *target;
	key_table table;
	if (kind == "self") {
		target = lines->result;
		table = {self_keys, sizeof self_keys / sizeof self_keys[0]};
	} else if (kind == "neighbour") {
		target = limited_entry(lines, &lines->neighbours, "neighbours", lines->max_neighbours,
				       BABEL_LIMIT_NEIGHBOURS, &step);
		table = {neighbour_keys, sizeof neighbour_keys / sizeof neighbour_keys[0]};
	} else if (kind == "xroute") {
		target = limited_entry(lines, &lines->exported_routes, "exported_routes", lines->max_exported_routes,
				       BABEL_LIMIT_EXPORTED_ROUTES, &step);
		table = {xroute_keys, sizeof xroute_keys / sizeof xroute_keys[0]};
	} else if (kind == "route") {
		return pairs ? handle_route(lines, line) : BABEL_STEP_MORE;
	} else {
		return BABEL_STEP_MORE;
	}
	if (!target)
		return step;

	while (pairs) {
		std::string_view key = line.take();
		if (key.empty())
			break;
		std::string_view value = line.take();
		if (value.empty())
			break;
		apply_pair(target, table, key, value);
	}
	return BABEL_STEP_MORE;
}

/* The header line "BABEL <major>.<minor>": true for major version 1 and later. */
bool asks_for_dump(words &line)
{
	std::string_view version = line.take();
	if (version.empty())
		return false;
	char *end;
	long major = strtol(version.data(), &end, 10);
	return end != version.data() && major >= 1;
}

} // namespace

extern "C" {

void babel_lines_init(babel_lines *lines, json_object *result)
{
	lines->result = result;
	lines->phase = BABEL_PHASE_START;
	lines->max_neighbours = BABEL_DEFAULT_MAX_NEIGHBOURS;
	lines->max_exported_routes = BABEL_DEFAULT_MAX_EXPORTED_ROUTES;
	lines->max_router_ids = BABEL_DEFAULT_MAX_ROUTER_IDS;
	lines->limit = BABEL_LIMIT_NONE;
	lines->neighbours = nullptr;
	lines->exported_routes = nullptr;
	lines->installed_routes = 0;
	lines->router_ids = 0;
	lines->router_id_table = nullptr;
	lines->router_id_slots = 0;
	lines->counts_lost = false;
	lines->dump_complete = false;
}

void babel_lines_add_counts(babel_lines *lines)
{
	if (!lines->dump_complete || lines->counts_lost)
		return;
	tl_json_add_literal(json_object_new_int(lines->installed_routes), lines->result, "installed_routes");
	tl_json_add_literal(json_object_new_int(lines->router_ids), lines->result, "installed_router_ids");
}

void babel_lines_release(babel_lines *lines)
{
	free(lines->router_id_table);
	lines->router_id_table = nullptr;
	lines->router_id_slots = 0;
}

json_object *babel_new_entry(babel_lines *lines, const char *name)
{
	json_object *array;
	if (!json_object_object_get_ex(lines->result, name, &array)) {
		array = json_object_new_array();
		if (tl_json_add(array, lines->result, name) != 0)
			return nullptr;
	} else if (!json_object_is_type(array, json_type_array)) {
		return nullptr;
	}
	json_object *entry = json_object_new_object();
	return tl_json_append(entry, array) == 0 ? entry : nullptr;
}

int babel_lines_handle(babel_lines *lines, char *line)
{
	if (lines->phase == BABEL_PHASE_END)
		return BABEL_STEP_END;

	words rest(line);
	std::string_view word = rest.take();

	if (lines->phase == BABEL_PHASE_START) {
		if (word == "BABEL") {
			lines->phase = asks_for_dump(rest) ? BABEL_PHASE_HEADER : BABEL_PHASE_STREAM;
			return BABEL_STEP_MORE;
		}
		/* No header: read as the unasked dump, from this line on. */
		lines->phase = BABEL_PHASE_STREAM;
	}

	if (word == "add")
		return handle_add(lines, rest);
	if (word == "done") {
		lines->dump_complete = lines->phase != BABEL_PHASE_HEADER;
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
		lines->dump_complete = true;
		return BABEL_STEP_END;
	}
	if (word == "bad" || word == "no") {
		lines->phase = BABEL_PHASE_END;
		return BABEL_STEP_END;
	}
	if (word == "my-id") {
		std::string_view id = rest.take();
		if (!id.empty())
			tl_json_add_literal(new_text(id), lines->result, "router_id");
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

// bench-babel.cpp - the Babel collector's line handling over generated dumps, against the least work giving its object and a scan for the line ends
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <json-c/json.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "bench-data.h"
#include "bench-parts.h"

namespace bench {
namespace {

// Lines are handled in place, so every pass works on fresh copies of the dump. Small
// dumps are copied many times over, so that one timed pass is long enough to measure.
constexpr size_t PASS_BYTES = 1 << 21;

struct babel_input {
	std::string dump;
	int lines;
	size_t copies;
	std::string work;  // `copies` copies of the dump, one behind the other
};

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void refresh(babel_input *in)
{
	for (size_t c = 0; c < in->copies; c++)
		memcpy(&in->work[c * in->dump.size()], in->dump.data(), in->dump.size());
}

void report(benchmark::State &state, long faults, const babel_input &in)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.copies) * in.lines);
	state.counters["units"] = static_cast<double>(in.lines) * static_cast<double>(in.copies);
	state.counters["input_bytes"] = static_cast<double>(in.dump.size());
	state.counters["faults_per_unit"] = static_cast<double>(faults) / static_cast<double>(state.iterations()) / state.counters["units"];
}

// The least work on the same buffer: find every line end.
void line_ends(benchmark::State &state, babel_input *in)
{
	size_t total = 0;
	long faults = minor_faults();
	for (auto _ : state) {
		refresh(in);
		double start = now();
		for (size_t c = 0; c < in->copies; c++) {
			const char *p = &in->work[c * in->dump.size()];
			const char *end = p + in->dump.size();
			while (p < end) {
				const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
				if (!nl)
					break;
				total++;
				p = nl + 1;
			}
		}
		benchmark::DoNotOptimize(total);
		state.SetIterationTime(now() - start);
	}
	report(state, minor_faults() - faults, *in);
}

// A word of a line: its bytes in the dump, NUL-terminated in place.
struct word {
	char *text;
	size_t length;
};

bool is(const word &w, const char *literal, size_t length)
{
	return w.length == length && memcmp(w.text, literal, length) == 0;
}
#define IS(w, literal) is((w), literal, sizeof literal - 1)

int32_t clamped(long value)
{
	return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

void add_int(json_object *entry, const char *key, int32_t value)
{
	json_object_object_add_ex(entry, key, json_object_new_int(value), JSON_C_OBJECT_ADD_CONSTANT_KEY);
}

void add_text(json_object *entry, const char *key, const word &w)
{
	json_object_object_add_ex(entry, key, json_object_new_string_len(w.text, static_cast<int>(w.length)),
				  JSON_C_OBJECT_ADD_CONSTANT_KEY);
}

json_object *new_entry(json_object *result, json_object **array, const char *name)
{
	if (!*array) {
		*array = json_object_new_array();
		json_object_object_add_ex(result, name, *array, JSON_C_OBJECT_ADD_CONSTANT_KEY);
	}
	json_object *entry = json_object_new_object();
	json_object_array_add(*array, entry);
	return entry;
}

void neighbour_pair(json_object *entry, const word &key, const word &value)
{
	if (IS(key, "address"))
		add_text(entry, "address", value);
	else if (IS(key, "if"))
		add_text(entry, "interface", value);
	else if (IS(key, "reach"))
		add_int(entry, "reachability", clamped(strtol(value.text, nullptr, 16)));
	else if (IS(key, "rxcost"))
		add_int(entry, "rxcost", clamped(strtol(value.text, nullptr, 10)));
	else if (IS(key, "txcost"))
		add_int(entry, "txcost", clamped(strtol(value.text, nullptr, 10)));
	else if (IS(key, "rttcost"))
		add_int(entry, "rttcost", clamped(strtol(value.text, nullptr, 10)));
	else if (IS(key, "cost"))
		add_int(entry, "cost", clamped(strtol(value.text, nullptr, 10)));
	else if (IS(key, "rtt")) {
		char *end;
		long whole = clamped(strtol(value.text, &end, 10));
		if (end == value.text || *end != '.')
			return;
		char *fraction = end + 1;
		long part = clamped(strtol(fraction, &end, 10));
		if (end != fraction)
			add_int(entry, "rtt", clamped(whole * 1000 + part));
	}
}

void xroute_pair(json_object *entry, const word &key, const word &value)
{
	if (IS(key, "prefix"))
		add_text(entry, "dst_prefix", value);
	else if (IS(key, "from"))
		add_text(entry, "src_prefix", value);
	else if (IS(key, "metric"))
		add_int(entry, "metric", clamped(strtol(value.text, nullptr, 10)));
}

// The installed routes of a finite metric and their distinct router ids, as the data object
// counts them: the ids' FNV-1a hashes in an open-addressing set that doubles at half full.
struct route_counts {
	int32_t routes = 0;
	int32_t ids = 0;
	std::vector<uint64_t> set = std::vector<uint64_t>(64);

	void insert(uint64_t h)
	{
		size_t mask = set.size() - 1;
		size_t i = h & mask;
		while (set[i] && set[i] != h)
			i = (i + 1) & mask;
		if (set[i])
			return;
		set[i] = h;
		if (2 * static_cast<size_t>(++ids) >= set.size()) {
			std::vector<uint64_t> old(set.size() * 2);
			old.swap(set);
			for (uint64_t v : old)
				if (v)
					place(v);
		}
	}

	void place(uint64_t h)
	{
		size_t mask = set.size() - 1, i = h & mask;
		while (set[i])
			i = (i + 1) & mask;
		set[i] = h;
	}
};

uint64_t fnv1a(const word &w)
{
	uint64_t h = 14695981039346656037ull;
	for (size_t i = 0; i < w.length; i++)
		h = (h ^ static_cast<unsigned char>(w.text[i])) * 1099511628211ull;
	return h ? h : 1;
}

// The words of a line, found with memchr one at a time as they are wanted.
struct line_words {
	char *p;
	char *end;

	bool next(word *w)
	{
		while (p < end) {
			char *space = static_cast<char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
			char *stop = space ? space : end;
			char *start = p;
			p = stop + (space ? 1 : 0);
			if (stop > start) {
				*stop = '\0';
				*w = {start, static_cast<size_t>(stop - start)};
				return true;
			}
		}
		return false;
	}
};

template <typename F>
void pairs(line_words &words, json_object *entry, F pair)
{
	word key, value;
	while (words.next(&key) && words.next(&value))
		pair(entry, key, value);
}

void route_line(line_words &words, route_counts *counts)
{
	word key, value, id = {nullptr, 0};
	bool installed = false, finite = true;
	while (words.next(&key) && words.next(&value)) {
		if (IS(key, "installed"))
			installed = IS(value, "yes");
		else if (IS(key, "id"))
			id = value;
		else if (IS(key, "metric"))
			finite = strtol(value.text, nullptr, 10) < 65535;
	}
	if (!installed || !finite)
		return;
	if (id.length)
		counts->insert(fnv1a(id));
	counts->routes++;
}

// The least work that gives the collector's data object from a current daemon's dump: lines
// and the words wanted found with memchr, the same json-c objects built from the same fields,
// and the installed routes counted with their distinct router ids.
void objects_from_dump(char *data, size_t length, json_object *result)
{
	json_object *neighbours = nullptr, *routes = nullptr;
	route_counts counts;
	char *p = data, *end = data + length;
	bool header = true, complete = false;
	while (p < end) {
		char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
		if (!nl)
			break;
		*nl = '\0';
		line_words words = {p, nl};
		p = nl + 1;
		word first, second, third;
		if (!words.next(&first))
			continue;
		if (IS(first, "ok")) {
			if (!header) {
				complete = true;
				break;
			}
			header = false;
		} else if (IS(first, "my-id")) {
			if (words.next(&second))
				add_text(result, "router_id", second);
		} else if (IS(first, "add") && words.next(&second) && words.next(&third)) {
			if (IS(second, "neighbour"))
				pairs(words, new_entry(result, &neighbours, "neighbours"), neighbour_pair);
			else if (IS(second, "xroute"))
				pairs(words, new_entry(result, &routes, "exported_routes"), xroute_pair);
			else if (IS(second, "route"))
				route_line(words, &counts);
		}
	}
	if (complete) {
		add_int(result, "installed_routes", counts.routes);
		add_int(result, "installed_router_ids", counts.ids);
	}
}

int collector_dump(char *data, size_t length, json_object *result)
{
	return babel_handle_dump(data, length, result);
}

int least_work_dump(char *data, size_t length, json_object *result)
{
	objects_from_dump(data, length, result);
	return 0;
}

// Timed passes over fresh copies of the dump, each into a new data object released at once.
void timed_passes(benchmark::State &state, babel_input *in, int (*handle)(char *, size_t, json_object *))
{
	long faults = minor_faults();
	for (auto _ : state) {
		refresh(in);
		double start = now();
		for (size_t c = 0; c < in->copies; c++) {
			json_object *result = json_object_new_object();
			handle(&in->work[c * in->dump.size()], in->dump.size(), result);
			json_object_put(result);
		}
		state.SetIterationTime(now() - start);
	}
	report(state, minor_faults() - faults, *in);
}

// The least work that gives the same object: memchr for lines and words, the same json-c objects.
void objects(benchmark::State &state, babel_input *in)
{
	std::string a = in->dump, b = in->dump;
	json_object *ours = json_object_new_object(), *least = json_object_new_object();
	babel_handle_dump(&a[0], a.size(), ours);
	objects_from_dump(&b[0], b.size(), least);
	bool same = !strcmp(json_object_to_json_string_ext(ours, JSON_C_TO_STRING_PLAIN),
			    json_object_to_json_string_ext(least, JSON_C_TO_STRING_PLAIN));
	json_object_put(ours);
	json_object_put(least);
	if (!same)
		state.SkipWithError("the baseline does not give the collector's data object");
	else
		timed_passes(state, in, least_work_dump);
}

// What one acquisition does with the dump: every line handled, the data object built and released.
void collector(benchmark::State &state, babel_input *in)
{
	std::string copy = in->dump;
	json_object *result = json_object_new_object();
	int entries = babel_handle_dump(&copy[0], copy.size(), result);
	json_object_put(result);
	if (entries < 0 || (in->lines > 12 && entries == 0))
		state.SkipWithError("the dump did not reach the data object");
	else
		timed_passes(state, in, collector_dump);
}

std::deque<babel_input> inputs;

}  // namespace

void register_babel(const int *lines, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		babel_input *in = &inputs.emplace_back();
		in->dump = babel_dump(lines[i]);
		in->lines = lines[i];
		in->copies = in->dump.empty() ? 1 : (PASS_BYTES + in->dump.size() - 1) / in->dump.size();
		in->work.resize(in->copies * in->dump.size());
		std::string size = std::to_string(lines[i]);
		benchmark::RegisterBenchmark(("babel/floor/" + size).c_str(), line_ends, in)->UseManualTime();
		benchmark::RegisterBenchmark(("babel/baseline/" + size).c_str(), objects, in)->UseManualTime();
		benchmark::RegisterBenchmark(("babel/collector/" + size).c_str(), collector, in)->UseManualTime();
	}
}

}  // namespace bench

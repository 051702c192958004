// bench-data.cpp - inputs of the benchmarks, generated from the captured answers: OLSR answers, Babel dumps, combined documents
#include "bench-data.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <json-c/json.h>

#include <iterator>
#include <vector>

#include "babel-lines.h"
#include "olsr-answer.h"

#ifndef TL_FIXTURES
#define TL_FIXTURES ""
#endif

namespace bench {
namespace {

// False only when the file cannot be opened; *out is then left as it was.
bool read_file(const std::string &path, std::string *out)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return false;
	char buf[65536];
	size_t n;
	out->clear();
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out->append(buf, n);
	fclose(f);
	return true;
}

// The captures read once, before the benchmark covers /tmp with its sandbox (a checkout may lie there).
constexpr const char *capture_names[] = {"olsrd-0.9-jsoninfo.json", "babeld-1.12-after-dump.txt"};
// Parallel to capture_names: the same index gives a capture's name and its text.
std::string capture_texts[std::size(capture_names)];
bool captures_loaded;

// Prefers the loaded text and falls back to the disk when that is missing or empty. A capture that
// cannot be read gives a message and an empty string, which the generators take as having no
// input.
std::string fixture(const char *name)
{
	for (size_t i = 0; captures_loaded && i < std::size(capture_names); i++)
		if (!strcmp(name, capture_names[i]) && !capture_texts[i].empty())
			return capture_texts[i];
	std::string text;
	if (!read_file(std::string(fixture_dir()) + "/" + name, &text))
		fprintf(stderr, "bench: cannot read the capture %s/%s\n", fixture_dir(), name);
	return text;
}

void set_string(json_object *obj, const char *key, const char *value)
{
	json_object_object_add(obj, key, json_object_new_string(value));
}

// The generators overwrite members of each entry, so entries made from one shape need separate
// deep copies. json-c requires dst to be null on entry.
json_object *copy_of(json_object *src)
{
	json_object *dst = nullptr;
	if (json_object_deep_copy(src, &dst, nullptr) != 0)
		return nullptr;
	return dst;
}

// json-c's plain text with a space behind every colon between members, as the daemon writes it.
std::string daemon_text(json_object *obj)
{
	// The text belongs to obj and lasts until obj is serialised again or released, so the result
	// is built in a string of its own.
	const char *plain = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	std::string out;
	out.reserve(strlen(plain) * 21 / 20);
	bool in_string = false;
	for (const char *p = plain; *p; p++) {
		out.push_back(*p);
		if (in_string) {
			// An escaped character is copied together with its backslash, so \" does not end the
			// string. Colons inside strings, as in IPv6 addresses, get no space.
			if (*p == '\\' && p[1])
				out.push_back(*++p);
			else if (*p == '"')
				in_string = false;
		} else if (*p == '"') {
			in_string = true;
		} else if (*p == ':') {
			out.push_back(' ');
		}
	}
	return out;
}

// The address of interface i: unique text for every i below 2^24.
void address(char *buf, size_t size, int i)
{
	// For example, i = 300 gives 10.96.1.44.
	snprintf(buf, size, "10.%d.%d.%d", 96 + (i >> 16), (i >> 8) & 255, i & 255);
}

// Blank lines are kept, but a final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

std::vector<std::string> words_of(const std::string &line)
{
	std::vector<std::string> words;
	size_t start = 0;
	// The <= keeps an empty word behind a trailing space, so joining the words with single spaces
	// gives back the same line.
	while (start <= line.size()) {
		size_t end = line.find(' ', start);
		if (end == std::string::npos)
			end = line.size();
		words.push_back(line.substr(start, end - start));
		start = end + 1;
	}
	return words;
}

// One dump line of the given shape with values of line number n.
std::string babel_line(const std::string &shape, unsigned n)
{
	std::vector<std::string> w = words_of(shape);
	char buf[64];
	// The third word is the entry's id and has to differ from line to line; interface lines keep
	// theirs.
	if (w.size() >= 3 && w[1] != "interface") {
		snprintf(buf, sizeof buf, "55fd%08x", n);
		w[2] = buf;
	}
	// Keys and values alternate from the fourth word on. The bound leaves out a last key that has
	// no value.
	for (size_t i = 3; i + 1 < w.size(); i += 2) {
		if (w[i] == "address" || w[i] == "via") {
			snprintf(buf, sizeof buf, "fe80::%x:%x", (n >> 16) + 1, n & 0xffff);
			w[i + 1] = buf;
		} else if (w[i] == "prefix") {
			snprintf(buf, sizeof buf, "10.%u.%u.%u/32", 100 + (n >> 16), (n >> 8) & 255, n & 255);
			w[i + 1] = buf;
		}
	}
	std::string line;
	for (size_t i = 0; i < w.size(); i++) {
		if (i)
			line.push_back(' ');
		line += w[i];
	}
	return line;
}

// A copy of the capture's "config" whose "hna" holds `networks` entries shaped as its first,
// each announcing 12.x.y.0 of its own.
json_object *config_with_networks(json_object *config, int networks)
{
	json_object *out = copy_of(config);
	json_object *hna = nullptr;
	if (!json_object_object_get_ex(out, "hna", &hna) || json_object_array_length(hna) == 0)
		return out;
	json_object *shape = json_object_get(json_object_array_get_idx(hna, 0));
	json_object *array = json_object_new_array_ext(networks);
	for (int i = 0; i < networks; i++) {
		json_object *entry = copy_of(shape);
		char destination[32];
		snprintf(destination, sizeof destination, "12.%d.%d.0", (i >> 8) & 255, i & 255);
		set_string(entry, "destination", destination);
		json_object_array_add(array, entry);
	}
	json_object_put(shape);
	json_object_object_add(out, "hna", array);
	return out;
}

}  // namespace

// The count runs from process start, so callers take the difference of two readings.
long minor_faults()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_minflt;
}

void load_captures()
{
	for (size_t i = 0; i < std::size(capture_names); i++)
		capture_texts[i] = fixture(capture_names[i]);
	// Set last: while it is false, fixture skips the stored texts and reads from the disk.
	captures_loaded = true;
}

const char *fixture_dir()
{
	// The environment goes before the built-in directory; a variable set to nothing counts as
	// unset.
	const char *dir = getenv("TL_FIXTURES");
	return dir && *dir ? dir : TL_FIXTURES;
}

std::string olsr_answer(int links, int interfaces, int networks)
{
	std::string text = fixture("olsrd-0.9-jsoninfo.json");
	json_object *capture = json_tokener_parse(text.c_str());
	json_object *capture_links = nullptr, *capture_interfaces = nullptr;
	if (!capture || !json_object_object_get_ex(capture, "links", &capture_links) ||
	    !json_object_object_get_ex(capture, "interfaces", &capture_interfaces) ||
	    json_object_array_length(capture_links) == 0 || json_object_array_length(capture_interfaces) == 0) {
		json_object_put(capture);
		return std::string();
	}
	if (interfaces < 1)
		interfaces = 1;
	size_t n_link_shapes = json_object_array_length(capture_links);
	size_t n_interface_shapes = json_object_array_length(capture_interfaces);

	// The members in the capture's order, the two arrays replaced by generated ones.
	json_object *answer = json_object_new_object();
	json_object_object_foreach(capture, key, value)
	{
		if (!strcmp(key, "links")) {
			json_object *array = json_object_new_array_ext(links);
			for (int i = 0; i < links; i++) {
				json_object *link = copy_of(json_object_array_get_idx(capture_links, i % n_link_shapes));
				char local[32], remote[32], name[16];
				int on = i % interfaces;
				address(local, sizeof local, on);
				snprintf(remote, sizeof remote, "10.%d.%d.%d", 200 + (i >> 16), (i >> 8) & 255, i & 255);
				snprintf(name, sizeof name, "ab%d", on);
				set_string(link, "localIP", local);
				set_string(link, "remoteIP", remote);
				set_string(link, "olsrInterface", name);
				set_string(link, "ifName", name);
				json_object_array_add(array, link);
			}
			json_object_object_add(answer, key, array);
		} else if (!strcmp(key, "interfaces")) {
			json_object *array = json_object_new_array_ext(interfaces);
			for (int i = 0; i < interfaces; i++) {
				json_object *entry = copy_of(json_object_array_get_idx(capture_interfaces, i % n_interface_shapes));
				char ip[32], name[16];
				address(ip, sizeof ip, i);
				snprintf(name, sizeof name, "ab%d", i);
				set_string(entry, "name", name);
				json_object *olsr_interface = nullptr;
				if (json_object_object_get_ex(entry, "olsrInterface", &olsr_interface)) {
					set_string(olsr_interface, "ipv4Address", ip);
					set_string(olsr_interface, "ipAddress", ip);
					set_string(olsr_interface, "name", name);
				}
				json_object_array_add(array, entry);
			}
			json_object_object_add(answer, key, array);
		} else if (!strcmp(key, "config") && networks >= 0) {
			json_object_object_add(answer, key, config_with_networks(value, networks));
		} else {
			json_object_object_add(answer, key, json_object_get(value));
		}
	}
	std::string out = daemon_text(answer);
	json_object_put(answer);
	json_object_put(capture);
	return out;
}

// Keeps the capture's header up to its first "ok", repeats the shapes of the "add" lines behind it
// and closes with another "ok". Empty when the capture has no "ok" or no such line.
std::string babel_dump(int lines)
{
	std::vector<std::string> capture = split_lines(fixture("babeld-1.12-after-dump.txt"));
	size_t first_ok = 0;
	while (first_ok < capture.size() && capture[first_ok] != "ok")
		first_ok++;
	std::vector<std::string> shapes;
	for (size_t i = first_ok + 1; i < capture.size(); i++)
		if (capture[i].rfind("add ", 0) == 0)
			shapes.push_back(capture[i]);
	if (first_ok >= capture.size() || shapes.empty())
		return std::string();

	std::string out;
	for (size_t i = 0; i <= first_ok; i++)
		out += capture[i] + "\n";
	// The header and the closing "ok" count towards lines: with a header of 5 lines, 100 lines
	// leave 94 for data. A value of zero or less adds no data, and the dump is then longer than
	// asked for.
	int data_lines = lines - static_cast<int>(first_ok + 1) - 1;
	for (int n = 0; n < data_lines; n++)
		out += babel_line(shapes[n % shapes.size()], static_cast<unsigned>(n)) + "\n";
	out += "ok\n";
	return out;
}

int babel_handle_dump(char *data, size_t length, json_object *result)
{
	babel_lines lines;
	babel_lines_init(&lines, result);
	// Dumps far larger than a node keeps: every line is taken, whatever the collector's limits.
	lines.max_neighbours = INT_MAX;
	lines.max_exported_routes = INT_MAX;
	lines.max_router_ids = INT_MAX;
	size_t done = 0;
	while (done < length) {
		size_t used = 0;
		int step = babel_lines_feed(&lines, data + done, length - done, &used);
		done += used;
		if (step == BABEL_STEP_END)
			break;
		if (used == 0) {
			babel_lines_release(&lines);
			return -1;
		}
	}
	babel_lines_add_counts(&lines);  // as the collector ends a complete dump
	babel_lines_release(&lines);
	int count = 0;
	json_object *array;
	if (json_object_object_get_ex(result, "neighbours", &array))
		count += static_cast<int>(json_object_array_length(array));
	if (json_object_object_get_ex(result, "exported_routes", &array))
		count += static_cast<int>(json_object_array_length(array));
	return count;
}

namespace {

// Adds to the object it is given and returns that same object, so ownership passes straight
// through to the caller's json_object_object_add.
json_object *module_data(json_object *data)
{
	json_object *meta = json_object_new_object();
	json_object_object_add(meta, "version", json_object_new_int(1));
	json_object_object_add(data, "_meta", meta);
	return data;
}

// Both collectors' data objects from m OLSR links (on two interfaces) and a dump of 9 m + 10 lines.
json_object *document_of(int m)
{
	json_object *doc = json_object_new_object();

	std::string dump = babel_dump(9 * m + 10);
	json_object *babel = json_object_new_object();
	json_object *link_local = json_object_new_array();
	json_object_array_add(link_local, json_object_new_string("fe80::7c04:9fff:fe59:2904%bab12"));
	json_object_object_add(babel, "link_local", link_local);
	babel_handle_dump(&dump[0], dump.size(), babel);
	json_object_object_add(doc, "core.routing.babel", module_data(babel));

	std::string text = olsr_answer(m, 2);
	json_object *answer = json_tokener_parse(text.c_str());
	json_object *olsr = json_object_new_object();
	// Without an OLSR answer the module's object is still added, holding just its _meta.
	if (answer)
		olsr::olsr_build_data(answer, olsr);
	json_object_put(answer);
	json_object_object_add(doc, "core.routing.olsr", module_data(olsr));
	return doc;
}

size_t text_size(json_object *doc)
{
	// The text is kept inside doc, so there is nothing to free here.
	return strlen(json_object_to_json_string(doc));
}

}  // namespace

// Takes the size as linear in m: the empty document gives the base, and 64 links give the average
// growth per link. The result is near the wanted size, not exact, and belongs to the caller.
json_object *combined_document(size_t bytes)
{
	json_object *probe = document_of(0);
	size_t base = text_size(probe);
	json_object_put(probe);
	probe = document_of(64);
	size_t per = (text_size(probe) - base) / 64;
	json_object_put(probe);
	// Adding per / 2 rounds to the nearest count: base 1000, per 1500 and 10000 bytes give 9750 /
	// 1500, so 6. The first test also keeps the unsigned subtraction from wrapping; small sizes
	// get the document with m = 0.
	int m = bytes > base && per ? static_cast<int>((bytes - base + per / 2) / per) : 0;
	return document_of(m);
}

}  // namespace bench

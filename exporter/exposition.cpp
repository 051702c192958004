// exposition.cpp - the agent's get_data reply as Prometheus text format 0.0.4
#include "exposition.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "families.h"

namespace tl::exporter {

namespace {

// A number of the reply, integers kept exact.
struct number {
	bool is_double;
	int64_t i;
	double d;
};

std::string_view name_of(const blob_attr *a)
{
	const blobmsg_hdr *hdr = static_cast<const blobmsg_hdr *>(blob_data(a));
	return std::string_view(reinterpret_cast<const char *>(hdr->name), blobmsg_namelen(hdr));
}

bool is_container(const blob_attr *a)
{
	return blob_is_extended(a) && (blobmsg_type(a) == BLOBMSG_TYPE_TABLE || blobmsg_type(a) == BLOBMSG_TYPE_ARRAY);
}

// Calls fn(child) for the well-formed children of a table or array, in order; a malformed
// child ends the walk, since nothing behind it can be trusted.
template <typename F>
void for_each_child(const blob_attr *container, F fn)
{
	bool named = blob_is_extended(container) && blobmsg_type(container) == BLOBMSG_TYPE_TABLE;
	blob_attr *child;
	size_t rem;
	blobmsg_for_each_attr(child, container, rem) {
		if (!blobmsg_check_attr(child, named))
			return;
		if (!fn(static_cast<const blob_attr *>(child)))
			return;
	}
}

const blob_attr *find_member(const blob_attr *table, std::string_view name)
{
	if (!table || blobmsg_type(table) != BLOBMSG_TYPE_TABLE)
		return nullptr;
	const blob_attr *found = nullptr;
	for_each_child(table, [&](const blob_attr *c) {
		if (name_of(c) != name)
			return true;
		found = c;
		return false;
	});
	return found;
}

bool number_of(const blob_attr *a, number *n)
{
	if (!a || !blob_is_extended(a))
		return false;
	blob_attr *v = const_cast<blob_attr *>(a);
	switch (blobmsg_type(a)) {
	case BLOBMSG_TYPE_INT8:
		*n = number{false, blobmsg_get_u8(v) ? 1 : 0, 0};
		return true;
	case BLOBMSG_TYPE_INT16:
		*n = number{false, static_cast<int16_t>(blobmsg_get_u16(v)), 0};
		return true;
	case BLOBMSG_TYPE_INT32:
		*n = number{false, static_cast<int32_t>(blobmsg_get_u32(v)), 0};
		return true;
	case BLOBMSG_TYPE_INT64:
		*n = number{false, static_cast<int64_t>(blobmsg_get_u64(v)), 0};
		return true;
	case BLOBMSG_TYPE_DOUBLE:
		*n = number{true, 0, blobmsg_get_double(v)};
		return true;
	default:
		return false;
	}
}

bool string_of(const blob_attr *a, std::string_view *s)
{
	if (!a || !blob_is_extended(a) || blobmsg_type(a) != BLOBMSG_TYPE_STRING)
		return false;
	const char *text = static_cast<const char *>(blobmsg_data(a));
	*s = std::string_view(text, strnlen(text, blobmsg_data_len(a)));
	return true;
}

size_t count_of(const blob_attr *a)
{
	if (!a || !is_container(a))
		return 0;
	size_t n = 0;
	for_each_child(a, [&](const blob_attr *) {
		n++;
		return true;
	});
	return n;
}

void append_value(textbuf *out, const number &n)
{
	if (n.is_double)
		textbuf_append_double(out, n.d);
	else
		textbuf_append_int(out, n.i);
}

void append_header(textbuf *out, const family &f)
{
	textbuf_append(out, "# HELP ");
	textbuf_append(out, f.name);
	textbuf_append_char(out, ' ');
	textbuf_append(out, f.help);
	textbuf_append(out, "\n# TYPE ");
	textbuf_append(out, f.name);
	textbuf_append(out, f.type == metric_type::counter ? " counter\n" : " gauge\n");
}

struct label {
	std::string_view name, value;
};

void append_sample(textbuf *out, const family &f, const label *labels, size_t n_labels, const number &v)
{
	textbuf_append(out, f.name);
	if (n_labels) {
		textbuf_append_char(out, '{');
		for (size_t i = 0; i < n_labels; i++) {
			if (i)
				textbuf_append_char(out, ',');
			textbuf_append(out, labels[i].name);
			textbuf_append(out, "=\"");
			textbuf_append_label_value(out, labels[i].value);
			textbuf_append_char(out, '"');
		}
		textbuf_append_char(out, '}');
	}
	textbuf_append_char(out, ' ');
	append_value(out, v);
	textbuf_append_char(out, '\n');
}

// A family's samples: its HELP and TYPE lines go out with the first of them.
struct family_writer {
	textbuf *out;
	const family &f;
	bool started = false;

	void sample(const label *labels, size_t n_labels, const number &v)
	{
		if (!started) {
			append_header(out, f);
			started = true;
		}
		append_sample(out, f, labels, n_labels, v);
	}
};

// The value a family takes from one entry, or false when the entry gives none.
bool family_value(const family &f, const blob_attr *entry, number *v)
{
	const blob_attr *m = f.member.empty() ? nullptr : find_member(entry, f.member);
	switch (f.rule) {
	case value_rule::number:
		return number_of(m, v);
	case value_rule::scaled: {
		number n;
		if (!number_of(m, &n))
			return false;
		double d = n.is_double ? n.d : static_cast<double>(n.i);
		*v = number{true, 0, d / f.divisor};
		return true;
	}
	case value_rule::bits16_ratio: {
		number n;
		if (!number_of(m, &n) || n.is_double)
			return false;
		*v = number{true, 0, __builtin_popcount(static_cast<unsigned>(n.i) & 0xffffu) / 16.0};
		return true;
	}
	case value_rule::etx: {
		number n;
		if (!number_of(m, &n))
			return false;
		*v = n.is_double ? n : number{true, 0, static_cast<double>(n.i) / 1024};
		return true;
	}
	case value_rule::count:
		*v = number{false, static_cast<int64_t>(count_of(m)), 0};
		return true;
	case value_rule::present:
		*v = number{false, m ? 1 : 0, 0};
		return true;
	case value_rule::info:
		*v = number{false, 1, 0};
		return true;
	}
	return false;
}

constexpr size_t LABELS_MAX = 4;

// The entries of one group, their label values, and which of them repeat an earlier one.
struct group_entries {
	size_t count = 0;
	size_t n_labels = 0;
	const blob_attr **entry = nullptr;
	std::string_view *values = nullptr;	// count * n_labels
	bool *repeat = nullptr;
	bool *complete = nullptr;		// every label's member is a string
	void *storage = nullptr;

	~group_entries() { free(storage); }

	bool allocate(size_t n, size_t labels)
	{
		count = n;
		n_labels = labels;
		if (n == 0)
			return true;
		size_t bytes = n * (sizeof *entry + labels * sizeof *values) + 2 * n * sizeof(bool);
		storage = malloc(bytes);
		if (!storage)
			return false;
		entry = static_cast<const blob_attr **>(storage);
		values = reinterpret_cast<std::string_view *>(entry + n);
		repeat = reinterpret_cast<bool *>(values + n * labels);
		complete = repeat + n;
		return true;
	}

	std::string_view *labels_of(size_t i) { return values + i * n_labels; }
};

uint64_t hash_labels(const std::string_view *v, size_t n)
{
	uint64_t h = 1469598103934665603ull;
	for (size_t i = 0; i < n; i++) {
		for (char c : v[i])
			h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
		h = (h ^ 0xffu) * 1099511628211ull;	// no byte of a string: ends each value
	}
	return h;
}

// Marks every entry whose label values equal those of an earlier entry.
bool mark_repeats(group_entries &g)
{
	for (size_t i = 0; i < g.count; i++)
		g.repeat[i] = false;
	if (g.count < 2)
		return true;
	size_t slots = 4;
	while (slots < 2 * g.count)
		slots *= 2;
	struct slot {
		uint64_t hash;
		size_t index_plus_one;
	};
	slot *table = static_cast<slot *>(calloc(slots, sizeof(slot)));
	if (!table)
		return false;
	for (size_t i = 0; i < g.count; i++) {
		uint64_t h = hash_labels(g.labels_of(i), g.n_labels);
		for (size_t s = h & (slots - 1);; s = (s + 1) & (slots - 1)) {
			if (!table[s].index_plus_one) {
				table[s] = slot{h, i + 1};
				break;
			}
			if (table[s].hash != h)
				continue;
			size_t j = table[s].index_plus_one - 1;
			bool same = true;
			for (size_t l = 0; l < g.n_labels && same; l++)
				same = g.labels_of(i)[l] == g.labels_of(j)[l];
			if (same) {
				g.repeat[i] = true;
				break;
			}
		}
	}
	free(table);
	return true;
}

void expose_group(textbuf *out, const blob_attr *module, const family_group &group)
{
	size_t n_labels = group.labels.size() < LABELS_MAX ? group.labels.size() : LABELS_MAX;
	group_entries g;
	if (group.array.empty()) {
		if (!g.allocate(1, n_labels))
			return;
		g.entry[0] = module;
	} else {
		const blob_attr *array = find_member(module, group.array);
		if (!array || !is_container(array))
			return;
		size_t n = 0;
		for_each_child(array, [&](const blob_attr *c) {
			n += blobmsg_type(c) == BLOBMSG_TYPE_TABLE;
			return true;
		});
		if (!g.allocate(n, n_labels))
			return;
		size_t i = 0;
		for_each_child(array, [&](const blob_attr *c) {
			if (blobmsg_type(c) == BLOBMSG_TYPE_TABLE && i < n)
				g.entry[i++] = c;
			return true;
		});
	}
	for (size_t i = 0; i < g.count; i++) {
		g.complete[i] = true;
		for (size_t l = 0; l < n_labels; l++) {
			std::string_view *v = &g.labels_of(i)[l];
			if (!string_of(find_member(g.entry[i], group.labels[l].member), v)) {
				*v = std::string_view();
				g.complete[i] = false;
			}
		}
	}
	if (!mark_repeats(g))
		return;

	label labels[LABELS_MAX];
	for (const family &f : group.families) {
		family_writer w{out, f};
		for (size_t i = 0; i < g.count; i++) {
			if (g.repeat[i] || (f.rule == value_rule::info && !g.complete[i]))
				continue;
			number v;
			if (!family_value(f, g.entry[i], &v))
				continue;
			for (size_t l = 0; l < n_labels; l++)
				labels[l] = label{group.labels[l].label, g.labels_of(i)[l]};
			w.sample(labels, n_labels, v);
		}
	}
}

// Whether a family takes this number from its member.
bool takes(const family &f, std::string_view name, const number &v)
{
	if (f.member != name)
		return false;
	switch (f.rule) {
	case value_rule::number:
	case value_rule::scaled:
	case value_rule::etx:
		return true;
	case value_rule::bits16_ratio:
		return !v.is_double;
	default:
		return false;		// counts, presence and string facts take no number
	}
}

// Whether a family of the module takes the number at this place: a member of the data
// object itself (depth 1) or a member of an entry of a group's array (depth 3).
bool named_by_family(const module_families *mf, const family_group *in_group, unsigned depth,
		     std::string_view name, const number &v)
{
	if (!mf)
		return false;
	if (depth == 3 && in_group) {
		for (const family &f : in_group->families)
			if (takes(f, name, v))
				return true;
		return false;
	}
	if (depth != 1)
		return false;
	for (const family_group &g : mf->groups) {
		if (!g.array.empty())
			continue;
		for (const family &f : g.families)
			if (takes(f, name, v))
				return true;
	}
	return false;
}

const family_group *group_of_array(const module_families *mf, std::string_view array)
{
	if (!mf)
		return nullptr;
	for (const family_group &g : mf->groups)
		if (!g.array.empty() && g.array == array)
			return &g;
	return nullptr;
}

struct generic_walk {
	textbuf *out;
	family_writer writer;
	bool stations;
	std::string_view module;
	const module_families *mf;
	char path[EXPOSITION_PATH_MAX];

	// One step of a JSON Pointer: "/" and the name with "~" and "/" escaped; false when
	// the path would grow too long.
	bool push(size_t *len, std::string_view step)
	{
		size_t n = *len;
		if (n + 1 > sizeof path)
			return false;
		path[n++] = '/';
		for (char c : step) {
			const char *put = c == '~' ? "~0" : c == '/' ? "~1" : nullptr;
			size_t k = put ? 2 : 1;
			if (n + k > sizeof path)
				return false;
			if (put) {
				path[n++] = put[0];
				path[n++] = put[1];
			} else {
				path[n++] = c;
			}
		}
		*len = n;
		return true;
	}

	void walk(const blob_attr *container, size_t len, unsigned depth, const family_group *group,
		  bool in_group_array)
	{
		bool table = blobmsg_type(container) == BLOBMSG_TYPE_TABLE;
		size_t index = 0;
		for_each_child(container, [&](const blob_attr *c) {
			char digits[24];
			std::string_view step;
			if (table) {
				step = name_of(c);
			} else {
				int k = snprintf(digits, sizeof digits, "%zu", index);
				step = std::string_view(digits, static_cast<size_t>(k));
			}
			index++;
			size_t n = len;
			if (!push(&n, step))
				return true;
			unsigned d = depth + 1;
			number v;
			if (number_of(c, &v)) {
				bool named = named_by_family(mf, in_group_array && d == 3 ? group : nullptr, d, step, v);
				if (d == 2 && depth == 1 && group == nullptr && len >= 6 &&
				    std::string_view(path, len) == "/_meta" && step == "version")
					named = true;
				if (!named) {
					label labels[2] = {{"module", module}, {"path", std::string_view(path, n)}};
					writer.sample(labels, 2, v);
				}
				return true;
			}
			if (!is_container(c) || d >= EXPOSITION_DEPTH_MAX)
				return true;
			const family_group *g = group;
			bool in_array = false;
			if (d == 1) {
				g = table ? group_of_array(mf, step) : nullptr;
				if (g && g->per_station && !stations)
					return true;	// switched off, not handed to the generic rule
				in_array = g != nullptr && blobmsg_type(c) == BLOBMSG_TYPE_ARRAY;
			} else if (d == 2) {
				in_array = in_group_array && blobmsg_type(c) == BLOBMSG_TYPE_TABLE;
			}
			walk(c, n, d, g, in_array);
			return true;
		});
	}
};

} // namespace

void expose_agent_down(textbuf *out)
{
	family_writer w{out, FAMILY_AGENT_UP};
	w.sample(nullptr, 0, number{false, 0, 0});
}

void expose_reply(textbuf *out, const blob_attr *reply, const selection *sel, const exposition_options *options)
{
	const blob_attr *modules[EXPOSITION_MODULES_MAX];
	size_t n_modules = 0;
	size_t omitted = 0;
	bool filter = sel && sel->count > 0;

	if (reply && blob_len(reply) > 0) {
		for_each_child(reply, [&](const blob_attr *c) {
			if (!blob_is_extended(c))
				return true;
			std::string_view name = name_of(c);
			if (name == FAMILY_OMITTED_MODULES.member && blobmsg_type(c) == BLOBMSG_TYPE_ARRAY) {
				omitted = 0;
				for_each_child(c, [&](const blob_attr *m) {
					std::string_view s;
					if (string_of(m, &s) && (!filter || selection_has(sel, s)))
						omitted++;
					return true;
				});
				return true;
			}
			if (name.empty() || name.front() == '_' || blobmsg_type(c) != BLOBMSG_TYPE_TABLE)
				return true;
			if (filter && !selection_has(sel, name))
				return true;
			for (size_t i = 0; i < n_modules; i++)
				if (name_of(modules[i]) == name)
					return true;	// a module appears once
			if (n_modules == EXPOSITION_MODULES_MAX)
				return false;
			modules[n_modules++] = c;
			return true;
		});
	}

	family_writer up{out, FAMILY_AGENT_UP};
	up.sample(nullptr, 0, number{false, 1, 0});
	family_writer om{out, FAMILY_OMITTED_MODULES};
	om.sample(nullptr, 0, number{false, static_cast<int64_t>(omitted), 0});

	family_writer version{out, FAMILY_MODULE_VERSION};
	for (size_t i = 0; i < n_modules; i++) {
		number v;
		if (!number_of(find_member(find_member(modules[i], "_meta"), FAMILY_MODULE_VERSION.member), &v))
			continue;
		label l{"module", name_of(modules[i])};
		version.sample(&l, 1, v);
	}

	for (size_t i = 0; i < n_modules; i++) {
		const module_families *mf = find_module_families(name_of(modules[i]));
		if (!mf)
			continue;
		for (const family_group &g : mf->groups)
			if (!g.per_station || options->stations)
				expose_group(out, modules[i], g);
	}

	generic_walk walk{out, family_writer{out, FAMILY_MODULE_VALUE}, options->stations, {}, nullptr, {}};
	for (size_t i = 0; i < n_modules; i++) {
		walk.module = name_of(modules[i]);
		walk.mf = find_module_families(walk.module);
		walk.walk(modules[i], 0, 0, nullptr, false);
	}
}

} // namespace tl::exporter

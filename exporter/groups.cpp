// groups.cpp - the families of one group: its entries' labels, the repeats left out, each family's samples
#include "groups.h"

#include <stdlib.h>

#include "exposition-limits.h"
#include "members.h"
#include "repeats.h"
#include "samples.h"

namespace tl::exporter {

namespace {

// What is worked out once for all of a group's families: each entry's labels, the text of its
// label set, and whether that repeats the one of an earlier entry.
struct group_labels {
	size_t n_labels = 0;
	label *labels = nullptr;	// n_labels for each entry
	bool *repeat = nullptr;
	size_t *set_end = nullptr;	// where each entry's label set ends in sets
	char (*hashed)[2 * KEYED_HASH_BYTES] = nullptr;	// each entry's station label, hashed
	textbuf sets;

	group_labels() { textbuf_init(&sets, EXPOSITION_LABEL_SETS_MAX); }
	~group_labels()
	{
		free(labels);
		free(repeat);
		free(set_end);
		free(hashed);
		textbuf_free(&sets);
	}
	group_labels(const group_labels &) = delete;
	group_labels &operator=(const group_labels &) = delete;

	label *labels_of(size_t i) { return labels + i * n_labels; }

	std::string_view set_of(size_t i) const
	{
		size_t start = i ? set_end[i - 1] : 0;
		return std::string_view(textbuf_text(&sets) + start, set_end[i] - start);
	}
};

// The string a label takes from an entry ("" when there is none): from the node of its level
// (the entry itself in a group without "each" steps), that node's name, or a member along its path.
std::string_view label_value(const label_source &l, const source_entries &s, const entry &e)
{
	const blob_attr *node = l.level < ENTRY_LEVELS_MAX ? e.level[l.level] : nullptr;
	if (!node)
		node = e.table;
	if (l.key)
		return blob_is_extended(node) ? name_of(node) : std::string_view();
	for (size_t i = 0; i < LABEL_PATH_MAX && !l.path[i].empty(); i++) {
		node = i == 0 && node == e.table ? entry_member_named(s, e, l.path[i]) : find_member(node, l.path[i]);
		if (!node)
			return std::string_view();
	}
	std::string_view text;
	return string_of(node, &text) ? text : std::string_view();
}

// Marks every entry whose label set is written as that of an earlier entry.
bool mark_repeats(group_labels *g, size_t count)
{
	repeat_set seen;
	repeat_set_init(&seen);
	auto same = [&](uintptr_t a, uintptr_t b) { return g->set_of(a - 1) == g->set_of(b - 1); };
	bool ok = true;
	for (size_t i = 0; i < count && ok; i++) {
		ok = repeat_set_reserve(&seen);
		g->repeat[i] = ok && !repeat_set_add(&seen, text_hash(g->set_of(i)), i + 1, same);
	}
	repeat_set_free(&seen);
	return ok;
}

// The one label that names a station: its MAC address, in the per-station groups.
constexpr std::string_view STATION_LABEL = "station";

// A station's label as a keyed hash of its address: 16 hex digits, the same for the same
// address under the same key, an empty value staying empty.
std::string_view station_hash(std::string_view mac, const keyed_hash_key *key, char out[2 * KEYED_HASH_BYTES])
{
	if (mac.empty())
		return mac;
	uint64_t h = keyed_hash_64(key, mac.data(), mac.size());
	for (size_t i = 0; i < 2 * KEYED_HASH_BYTES; i++)
		out[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
	return std::string_view(out, 2 * KEYED_HASH_BYTES);
}

bool label_entries(group_labels *g, const source_entries &s, const family_group &group,
		   const exposition_options *options)
{
	g->n_labels = group.labels.size();
	size_t n = s.count ? s.count : 1;
	g->labels = static_cast<label *>(malloc(n * (g->n_labels ? g->n_labels : 1) * sizeof *g->labels));
	g->repeat = static_cast<bool *>(malloc(n * sizeof *g->repeat));
	g->set_end = static_cast<size_t *>(malloc(n * sizeof *g->set_end));
	bool hash = group.per_station && options->station_hash;
	if (hash)
		g->hashed = static_cast<char (*)[2 * KEYED_HASH_BYTES]>(malloc(n * sizeof *g->hashed));
	if (!g->labels || !g->repeat || !g->set_end || (hash && !g->hashed))
		return false;
	for (size_t i = 0; i < s.count; i++) {
		for (size_t l = 0; l < g->n_labels; l++) {
			std::string_view value = label_value(group.labels[l], s, s.entries[i]);
			if (hash && group.labels[l].label == STATION_LABEL)
				value = station_hash(value, &options->station_key, g->hashed[i]);
			g->labels_of(i)[l] = label{group.labels[l].label, value};
		}
		append_label_set(&g->sets, g->labels_of(i), g->n_labels);
		g->set_end[i] = g->sets.len;
	}
	return !g->sets.failed && mark_repeats(g, s.count);
}

// The value a family takes from its member m of one entry (null: the entry has none), or
// false when the entry gives none.
bool family_value(const family &f, const blob_attr *m, number *v)
{
	number n;
	switch (f.rule) {
	case value_rule::number:
		return number_of(m, v);
	case value_rule::scaled:
		if (!number_of(m, &n))
			return false;
		*v = double_number((n.is_double ? n.d : static_cast<double>(n.i)) / f.divisor);
		return true;
	case value_rule::bits16_ratio:
		if (!number_of(m, &n) || n.is_double)
			return false;
		*v = double_number(__builtin_popcount(static_cast<unsigned>(n.i) & 0xffffu) / 16.0);
		return true;
	case value_rule::etx:
		if (!number_of(m, &n))
			return false;
		*v = n.is_double ? n : double_number(static_cast<double>(n.i) / 1024);
		return true;
	case value_rule::times:
		if (!number_of(m, &n))
			return false;
		if (n.is_double)
			*v = double_number(n.d * static_cast<double>(f.factor));
		else if (__builtin_mul_overflow(n.i, f.factor, &v->i))
			*v = double_number(static_cast<double>(n.i) * static_cast<double>(f.factor));
		else
			v->is_double = false;
		return true;
	case value_rule::count:
		*v = whole_number(static_cast<int64_t>(count_of(m)));
		return true;
	case value_rule::length:
		if (!m || !blob_is_extended(m) || blobmsg_type(m) != BLOBMSG_TYPE_ARRAY)
			return false;
		*v = whole_number(static_cast<int64_t>(count_of(m)));
		return true;
	case value_rule::present:
		*v = whole_number(m ? 1 : 0);
		return true;
	case value_rule::info: {
		std::string_view text;
		if (!string_of(m, &text))
			return false;
		*v = whole_number(1);
		return true;
	}
	}
	return false;
}

// An entry's label set with the family's member label for the sample of member added last, in set.
std::string_view with_member_label(textbuf *set, std::string_view entry_set, const family &f, std::string_view member)
{
	textbuf_clear(set);
	if (entry_set.empty()) {
		textbuf_append_char(set, '{');
	} else {
		textbuf_append(set, std::string_view(entry_set.data(), entry_set.size() - 1));
		textbuf_append_char(set, ',');
	}
	textbuf_append(set, f.member_label);
	textbuf_append(set, "=\"");
	textbuf_append_label_value(set, member);
	textbuf_append(set, "\"}");
	return textbuf_view(set);
}

// Whether a family of the group takes this number from a member of that name.
bool group_takes(const family_group &group, std::string_view name, const number &v)
{
	for (const family &f : group.families)
		if (family_reads(f, name) && rule_takes(f.rule, v))
			return true;
	return false;
}

// Whether the group's families take every number of the arrays its entries are in: its source
// ends in "each", those are arrays holding nothing but tables, and the entries hold no
// container and no number that the families do not take.
bool takes_every_number(const source_entries &s, const family_group &group)
{
	if (group.source.empty() || group.source.back().kind != step_kind::each || !s.arrays_of_tables)
		return false;
	number v;
	for (size_t i = 0; i < s.n_members; i++) {
		const entry_member &m = s.members[i];
		if (is_container(m.attr) || (number_of(m.attr, &v) && !group_takes(group, m.name, v)))
			return false;
	}
	return true;
}

} // namespace

bool rule_takes(value_rule rule, const number &v)
{
	switch (rule) {
	case value_rule::number:
	case value_rule::scaled:
	case value_rule::times:
	case value_rule::etx:
		return true;
	case value_rule::bits16_ratio:
		return !v.is_double;
	default:
		return false;
	}
}

bool expose_group(textbuf *out, const source_entries &s, const family_group &group,
		  const exposition_options *options)
{
	group_labels g;
	if (!label_entries(&g, s, group, options)) {
		out->failed = true;
		return false;
	}
	textbuf set;
	textbuf_init(&set, EXPOSITION_LABEL_SETS_MAX);
	textbuf_guard guard{&set};
	for (const family &f : group.families) {
		family_writer w = start_family(out, f);
		for (size_t i = 0; i < s.count; i++) {
			if (g.repeat[i])
				continue;
			number v;
			if (f.members.empty()) {
				const blob_attr *m = f.member.empty() ? nullptr : entry_member_named(s, s.entries[i], f.member);
				if (family_value(f, m, &v))
					write_sample(&w, g.set_of(i), v);
				continue;
			}
			for (std::string_view member : f.members) {
				if (!family_value(f, entry_member_named(s, s.entries[i], member), &v))
					continue;
				std::string_view labels = with_member_label(&set, g.set_of(i), f, member);
				if (set.failed) {
					out->failed = true;
					return false;
				}
				write_sample(&w, labels, v);
			}
		}
	}
	return takes_every_number(s, group);
}

} // namespace tl::exporter

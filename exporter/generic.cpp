// generic.cpp - the generic rule: every number of a module's data that no family takes, as tarnlet_module_value with its JSON Pointer
#include "generic.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exposition-limits.h"
#include "groups.h"
#include "members.h"
#include "repeats.h"

namespace tl::exporter {

namespace {

// A step of the way from the data table to a number: a member's name, or an array's index.
struct path_step {
	std::string_view name;
	bool index;
};

// The groups of the module whose source a place of the walk lies on: those whose first steps
// are the steps to it (an "each" step takes any name or index).
struct groups_on_path {
	const family_group **groups;
	size_t count;
};

// The groups on the path to a container's child, of those on the path to the container
// (depth steps below the data table).
void step_groups(const groups_on_path &here, unsigned depth, std::string_view step, bool index, groups_on_path *below)
{
	below->count = 0;
	for (size_t i = 0; i < here.count; i++) {
		const family_group *g = here.groups[i];
		if (depth < g->source.size() && (g->source[depth].kind == step_kind::each ||
						  (!index && g->source[depth].name == step)))
			below->groups[below->count++] = g;
	}
}

// Whether a family takes the number named step in a container depth steps below the data
// table (here: the groups on the path to it): a member of an entry of one of the groups, or
// the module's version.
bool number_taken(const groups_on_path &here, unsigned depth, bool in_meta, std::string_view step, bool index,
		  const number &v)
{
	if (index)
		return false;
	if (in_meta && step == FAMILY_MODULE_VERSION.member)
		return true;
	for (size_t i = 0; i < here.count; i++) {
		const family_group *g = here.groups[i];
		if (g->source.size() != depth)
			continue;
		for (const family &f : g->families)
			if (family_reads(f, step) && rule_takes(f.rule, v))
				return true;
	}
	return false;
}

// Whether a container depth steps below the data table (groups: those on the path to it) is
// what a per-station group reads: its source less a last "each".
bool per_station_part(const groups_on_path &groups, unsigned depth)
{
	for (size_t i = 0; i < groups.count; i++) {
		const family_group *g = groups.groups[i];
		if (!g->per_station || g->source.empty())
			continue;
		size_t upto = g->source.back().kind == step_kind::each ? g->source.size() - 1 : g->source.size();
		if (depth == upto)
			return true;
	}
	return false;
}

// Appends one step to a JSON Pointer of len bytes: "/" and the step with "~" written "~0" and
// "/" written "~1". False when the pointer would pass EXPOSITION_PATH_MAX bytes.
bool add_pointer_step(char *pointer, size_t *len, std::string_view step)
{
	size_t n = *len;
	if (n == EXPOSITION_PATH_MAX)
		return false;
	pointer[n++] = '/';
	for (char c : step) {
		const char *put = c == '~' ? "~0" : c == '/' ? "~1" : nullptr;
		size_t k = put ? 2 : 1;
		if (k > EXPOSITION_PATH_MAX - n)
			return false;
		if (put) {
			memcpy(pointer + n, put, 2);
		} else {
			pointer[n] = c;
		}
		n += k;
	}
	*len = n;
	return true;
}

struct generic_walk {
	family_writer *w;
	const generic_module &m;
	textbuf prefix;		// {module="...",path=" of the module
	textbuf set;		// one sample's label set
	repeat_set written;	// the samples written: one whose label set is an earlier one's is a repeat
	size_t *set_at;		// where each written sample's label set lies in the text, and its length
	size_t *set_len;
	size_t n_sets, sets_cap;
	char digits[EXPOSITION_DEPTH_MAX][24];
	char pointer[EXPOSITION_PATH_MAX];
	size_t n_groups;		// of the module
	const family_group **on_path;	// a list of up to n_groups for each depth
};

// The decimal text of an array index, in digits.
std::string_view index_text(char (&digits)[24], size_t index)
{
	char *end = digits + sizeof digits, *p = end;
	do {
		*--p = static_cast<char>('0' + index % 10);
		index /= 10;
	} while (index);
	return std::string_view(p, static_cast<size_t>(end - p));
}

// Room to keep one more sample's label set in view.
bool room_for_one_more(generic_walk *g)
{
	if (g->n_sets == g->sets_cap) {
		size_t want = g->sets_cap ? 2 * g->sets_cap : 64;
		size_t *at = static_cast<size_t *>(realloc(g->set_at, want * sizeof *at));
		if (at)
			g->set_at = at;
		size_t *len = static_cast<size_t *>(realloc(g->set_len, want * sizeof *len));
		if (len)
			g->set_len = len;
		if (!at || !len)
			return false;
		g->sets_cap = want;
	}
	return repeat_set_reserve(&g->written);
}

void sample(generic_walk *g, size_t len, const number &v)
{
	if (g->prefix.failed)
		return;		// a module name past any sensible length: its numbers are left out
	textbuf_clear(&g->set);
	textbuf_append(&g->set, textbuf_view(&g->prefix));
	textbuf_append_label_value(&g->set, std::string_view(g->pointer, len));
	textbuf_append(&g->set, "\"}");
	textbuf *out = g->w->out;
	if (g->set.failed || !room_for_one_more(g)) {
		out->failed = true;
		return;
	}
	if (out->failed)
		return;
	std::string_view set = textbuf_view(&g->set);
	auto same = [&](uintptr_t earlier, uintptr_t) {
		size_t i = earlier - 1;
		return g->set_len[i] == set.size() && memcmp(textbuf_text(out) + g->set_at[i], set.data(), set.size()) == 0;
	};
	if (!repeat_set_add(&g->written, text_hash(set), g->n_sets + 1, same))
		return;
	g->set_at[g->n_sets] = write_sample(g->w, set, v);
	g->set_len[g->n_sets++] = set.size();
}

// Whether the families took every number of this container.
bool taken(const generic_module &m, const blob_attr *container)
{
	size_t lo = 0, hi = m.taken.size();
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (m.taken[mid] == container)
			return true;
		if (reinterpret_cast<uintptr_t>(m.taken[mid]) < reinterpret_cast<uintptr_t>(container))
			lo = mid + 1;
		else
			hi = mid;
	}
	return false;
}

// Walks the children of a container that lies depth steps (len bytes of JSON Pointer) below
// the data table; here: the groups on the path to it; in_meta: the container is the "_meta" table.
void walk(generic_walk *g, const blob_attr *container, size_t len, unsigned depth, const groups_on_path &here,
	  bool in_meta)
{
	bool table = blobmsg_type(container) == BLOBMSG_TYPE_TABLE;
	size_t index = 0;
	groups_on_path below{g->on_path + (depth + 1) * g->n_groups, 0};
	for_each_member(container, [&](const blob_attr *child) {
		size_t at = index++;
		number v;
		bool is_number = number_of(child, &v);
		if (!is_number && (!is_container(child) || depth + 1 >= EXPOSITION_DEPTH_MAX))
			return true;
		std::string_view step = table ? name_of(child) : index_text(g->digits[depth], at);
		size_t n = len;
		if (is_number) {
			if (!number_taken(here, depth, in_meta, step, !table, v) && add_pointer_step(g->pointer, &n, step))
				sample(g, n, v);
			return true;
		}
		if (!add_pointer_step(g->pointer, &n, step))
			return true;
		if (taken(g->m, child))
			return true;
		step_groups(here, depth, step, !table, &below);
		if (!g->m.stations && per_station_part(below, depth + 1))
			return true;	// switched off, not handed to the generic rule
		walk(g, child, n, depth + 1, below, depth == 0 && table && step == "_meta");
		return true;
	});
}

} // namespace

void expose_generic(family_writer *w, const generic_module &m)
{
	size_t n_groups = m.mf ? m.mf->groups.size() : 0;
	generic_walk g{w, m, {}, {}, {}, nullptr, nullptr, 0, 0, {}, {}, n_groups, nullptr};
	if (n_groups) {
		g.on_path = static_cast<const family_group **>(malloc((EXPOSITION_DEPTH_MAX + 1) * n_groups * sizeof *g.on_path));
		if (!g.on_path) {
			w->out->failed = true;
			return;
		}
		for (size_t i = 0; i < n_groups; i++)
			g.on_path[i] = &m.mf->groups[i];
	}
	textbuf_init(&g.prefix, 1u << 16);
	textbuf_init(&g.set, 1u << 20);
	repeat_set_init(&g.written);
	textbuf_append(&g.prefix, "{module=\"");
	textbuf_append_label_value(&g.prefix, m.name);
	textbuf_append(&g.prefix, "\",path=\"");
	walk(&g, m.data, 0, 0, groups_on_path{g.on_path, n_groups}, false);
	textbuf_free(&g.prefix);
	textbuf_free(&g.set);
	repeat_set_free(&g.written);
	free(g.set_at);
	free(g.set_len);
	free(g.on_path);
}

} // namespace tl::exporter

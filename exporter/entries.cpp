// entries.cpp - the entries a group's source leads to in a module's data, each with its well-formed members, read once for the groups of that source
#include "entries.h"

#include <stdlib.h>

#include "members.h"

namespace tl::exporter {

namespace {

// Room for one more item: a full array of 16 becomes 32. When realloc fails, the old array and its
// cap stay as they were, so the caller still owns valid items.
template <typename T>
bool grow(T **items, size_t count, size_t *cap)
{
	if (count < *cap)
		return true;
	size_t want = *cap ? 2 * *cap : 16;
	T *grown = static_cast<T *>(realloc(*items, want * sizeof **items));
	if (!grown)
		return false;
	*items = grown;
	*cap = want;
	return true;
}

// Adds a table as an entry, with its members.
bool add_entry(source_entries *s, entry e)
{
	if (!grow(&s->entries, s->count, &s->cap))
		return false;
	// Members are kept as the index range first to end, not as pointers, because a later grow may
	// move the array.
	e.first = s->n_members;
	bool ok = true;
	for_each_member(e.table, [&](const blob_attr *child) {
		ok = grow(&s->members, s->n_members, &s->members_cap);
		if (ok)
			s->members[s->n_members++] = entry_member{name_of(child), child};
		return ok;
	});
	e.end = s->n_members;
	s->entries[s->count++] = e;
	return ok;
}

// Follows the steps from node; e holds the nodes that the "each" steps so far went through.
bool collect(source_entries *s, std::span<const source_step> steps, const blob_attr *node, entry e, unsigned level)
{
	if (steps.empty()) {
		// Data of another shape yields no entry but is no failure; false is kept for lack of
		// memory and stops the whole walk.
		if (blobmsg_type(node) != BLOBMSG_TYPE_TABLE)
			return true;
		e.table = node;
		return add_entry(s, e);
	}
	const source_step &step = steps.front();
	if (step.kind == step_kind::member) {
		const blob_attr *m = find_member(node, step.name);
		return !m || !is_container(m) || collect(s, steps.subspan(1), m, e, level);
	}
	// Bounds the index of the write to next.level[level] below.
	if (level >= ENTRY_LEVELS_MAX)
		return true;
	bool last = steps.size() == 1;
	if (last) {
		if (!grow(&s->arrays, s->n_arrays, &s->arrays_cap))
			return false;
		s->arrays[s->n_arrays++] = node;
		if (blobmsg_type(node) != BLOBMSG_TYPE_ARRAY)
			s->arrays_of_tables = false;
	}
	bool ok = true;
	for_each_member(node, [&](const blob_attr *child) {
		number v;
		// A nested array or a value number_of accepts clears the flag; other scalars leave it
		// alone.
		if (last && blobmsg_type(child) != BLOBMSG_TYPE_TABLE && (is_container(child) || number_of(child, &v)))
			s->arrays_of_tables = false;
		if (!is_container(child))
			return true;
		// Each child gets its own copy, so one sibling's levels never show in another's entry.
		entry next = e;
		next.level[level] = child;
		ok = collect(s, steps.subspan(1), child, next, level + 1);
		return ok;
	});
	return ok;
}

} // namespace

void source_entries_init(source_entries *s)
{
	*s = source_entries{{}, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, true};
}

// Ends in the initial state, so a second free does no harm.
void source_entries_free(source_entries *s)
{
	free(s->entries);
	free(s->members);
	free(s->arrays);
	source_entries_init(s);
}

bool same_source(std::span<const source_step> a, std::span<const source_step> b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (a[i].kind != b[i].kind || a[i].name != b[i].name)
			return false;
	return true;
}

// Only the counts restart; storage from the last read is reused. Entries point into module, which
// must outlive them. After false, s may hold part of the entries.
bool read_entries(source_entries *s, const blob_attr *module, std::span<const source_step> source)
{
	s->source = source;
	s->count = 0;
	s->n_members = 0;
	s->n_arrays = 0;
	s->arrays_of_tables = true;
	return collect(s, source, module, entry{nullptr, {}, 0, 0}, 0);
}

const blob_attr *entry_member_named(const source_entries &s, const entry &e, std::string_view name)
{
	// With duplicate names, the first one stored wins.
	for (size_t i = e.first; i < e.end; i++)
		if (s.members[i].name == name)
			return s.members[i].attr;
	return nullptr;
}

} // namespace tl::exporter

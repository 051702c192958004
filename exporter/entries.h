// entries.h - the entries a group's source leads to in a module's data, each with its well-formed members, read once for the groups of that source
#ifndef TARNLET_EXPORTER_ENTRIES_H
#define TARNLET_EXPORTER_ENTRIES_H

#include <stddef.h>

#include <span>
#include <string_view>

#include "families.h"

struct blob_attr;

namespace tl::exporter {

// "each" steps that a source may take; a source with more leads to no entries.
constexpr size_t ENTRY_LEVELS_MAX = 4;

struct entry_member {
	std::string_view name;
	const struct blob_attr *attr;
};

// An entry: the table its families read, the node that each "each" step of the source went
// through (for the labels), and its well-formed members (members[first, end) of its entries).
struct entry {
	const struct blob_attr *table;
	const struct blob_attr *level[ENTRY_LEVELS_MAX];
	size_t first, end;
};

struct source_entries {
	std::span<const source_step> source;	// what they were read for
	entry *entries;
	size_t count, cap;
	entry_member *members;
	size_t n_members, members_cap;
	// The containers whose children a source's last "each" step took (none for a source that
	// does not end in one), and whether they are all arrays holding no number and no container
	// but tables.
	const struct blob_attr **arrays;
	size_t n_arrays, arrays_cap;
	bool arrays_of_tables;
};

void source_entries_init(source_entries *s);
void source_entries_free(source_entries *s);

// Whether two sources take the same steps.
bool same_source(std::span<const source_step> a, std::span<const source_step> b);

// Reads the entries that source leads to from a module's data table, in order, in place of
// those read before; false when memory ran out.
bool read_entries(source_entries *s, const struct blob_attr *module, std::span<const source_step> source);

// An entry's first member of that name; null when it has none.
const struct blob_attr *entry_member_named(const source_entries &s, const entry &e, std::string_view name);

} // namespace tl::exporter

#endif

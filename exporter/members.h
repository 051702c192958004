// members.h - what the exposition reads from a module's data: well-formed children, members by name, numbers, strings, counts
#ifndef TARNLET_EXPORTER_MEMBERS_H
#define TARNLET_EXPORTER_MEMBERS_H

#include <stddef.h>

#include <string_view>

#include "blobmsg-reader.h"
#include "numbers.h"

namespace tl::exporter {

// Calls fn(child) for the well-formed children of a table or array, in order, until fn returns
// false; a malformed child ends the walk, since nothing behind it can be trusted.
template <typename F>
void for_each_member(const struct blob_attr *container, F fn)
{
	tl::blobmsg::for_each_child(container, [&](const struct blob_attr *child, bool valid) {
		return valid && fn(child);
	});
}

using tl::blobmsg::is_container;
using tl::blobmsg::is_table;

// The name of a well-formed attribute; empty for a plain one.
std::string_view name_of(const struct blob_attr *attr);
// The first well-formed member of that name of a table; null when there is none, or for no table.
const struct blob_attr *find_member(const struct blob_attr *table, std::string_view name);
// A number (booleans 0 and 1, the 16 and 32 bits of INT16 and INT32 signed); false for anything else.
bool number_of(const struct blob_attr *attr, number *n);
// A string's text; false for anything else.
bool string_of(const struct blob_attr *attr, std::string_view *text);
// The well-formed children of a table or array; 0 for anything else or none.
size_t count_of(const struct blob_attr *attr);

} // namespace tl::exporter

#endif

// members.cpp - what the exposition reads from a module's data: well-formed children, members by name, numbers, strings, counts
#include "members.h"

namespace tl::exporter {

std::string_view name_of(const struct blob_attr *attr)
{
	std::string_view name;
	return tl::blobmsg::name_of(attr, &name) ? name : std::string_view();
}

const struct blob_attr *find_member(const struct blob_attr *table, std::string_view name)
{
	if (!table || blobmsg_type(table) != BLOBMSG_TYPE_TABLE)
		return nullptr;
	const struct blob_attr *found = nullptr;
	// Returning false at the first match ends the walk, so of two members with one name the first
	// counts. A malformed child before it ends the walk too, and the result is null.
	for_each_member(table, [&](const struct blob_attr *child) {
		if (name_of(child) == name)
			found = child;
		return found == nullptr;
	});
	return found;
}

bool number_of(const struct blob_attr *attr, number *n)
{
	// Relies on blobmsg numbering its types in a row from INT64 through INT32, INT16 and INT8 to
	// DOUBLE. After this check the default case below can only be a double.
	if (!attr || !blob_is_extended(attr) || blobmsg_type(attr) < BLOBMSG_TYPE_INT64 ||
	    blobmsg_type(attr) > BLOBMSG_TYPE_DOUBLE)
		return false;
	tl::blobmsg::value v = tl::blobmsg::value_of(attr);
	switch (v.type) {
	case BLOBMSG_TYPE_INT8:
		*n = whole_number(v.bits ? 1 : 0);
		return true;
	// The cast brings back the sign: bits of 0xffff become -1, not 65535.
	case BLOBMSG_TYPE_INT16:
		*n = whole_number(static_cast<int16_t>(v.bits));
		return true;
	case BLOBMSG_TYPE_INT32:
		*n = whole_number(static_cast<int32_t>(v.bits));
		return true;
	case BLOBMSG_TYPE_INT64:
		*n = whole_number(static_cast<int64_t>(v.bits));
		return true;
	default:
		*n = double_number(v.real);
		return true;
	}
}

bool string_of(const struct blob_attr *attr, std::string_view *text)
{
	if (!attr || !blob_is_extended(attr) || blobmsg_type(attr) != BLOBMSG_TYPE_STRING)
		return false;
	*text = tl::blobmsg::value_of(attr).text;
	return true;
}

size_t count_of(const struct blob_attr *attr)
{
	if (!attr || !is_container(attr))
		return 0;
	size_t n = 0;
	// The walk stops at a malformed child, so only the children before it are counted.
	for_each_member(attr, [&](const struct blob_attr *) {
		n++;
		return true;
	});
	return n;
}

} // namespace tl::exporter

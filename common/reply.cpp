// reply.cpp - each module's part of a get_data reply: measured, then built once per data object within the reply budget
#include "reply.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>
#include <libubus.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/blobmsg.h>
}

namespace tl {
namespace {

constexpr size_t ATTR_HEADER = sizeof(struct blob_attr);
constexpr size_t NAME_MAX_LEN = UINT16_MAX;  // what the name header's length holds

constexpr size_t pad(size_t len)
{
	return (len + BLOB_ATTR_ALIGN - 1) & ~static_cast<size_t>(BLOB_ATTR_ALIGN - 1);
}

// A blobmsg element: attribute header, name header (length, name, NUL, padding) and value.
constexpr size_t element_size(size_t name_len, size_t value_len)
{
	return pad(ATTR_HEADER + pad(2 + name_len + 1) + value_len);
}

// The walk's running total against its limit; it stops at the first element that passes it.
struct measure {
	size_t used;
	size_t limit;

	bool take(size_t bytes)
	{
		if (bytes > limit - used)
			return false;
		used += bytes;
		return true;
	}
};

bool measure_value(measure *m, size_t name_len, json_object *value, unsigned depth);

// The members of an object whose table lies at depth.
bool measure_members(measure *m, json_object *object, unsigned depth)
{
	json_object_object_foreach(object, key, value) {
		size_t name_len = strnlen(key, NAME_MAX_LEN + 1);
		if (name_len > NAME_MAX_LEN || !measure_value(m, name_len, value, depth + 1))
			return false;
	}
	return true;
}

// A value whose element lies at depth; a table or array there must not pass REPLY_DEPTH_MAX.
bool measure_value(measure *m, size_t name_len, json_object *value, unsigned depth)
{
	switch (json_object_get_type(value)) {
	case json_type_object:
		return depth <= REPLY_DEPTH_MAX && m->take(element_size(name_len, 0)) && measure_members(m, value, depth);
	case json_type_array: {
		if (depth > REPLY_DEPTH_MAX || !m->take(element_size(name_len, 0)))
			return false;
		size_t n = json_object_array_length(value);
		for (size_t i = 0; i < n; i++) {
			if (!measure_value(m, 0, json_object_array_get_idx(value, i), depth + 1))
				return false;
		}
		return true;
	}
	case json_type_string: {
		// Counted as blobmsg_add_string copies it (up to the first NUL), but never further
		// than the room that is left.
		size_t room = m->limit - m->used;
		size_t len = strnlen(json_object_get_string(value), room);
		return len < room && m->take(element_size(name_len, len + 1));
	}
	case json_type_boolean:
		return m->take(element_size(name_len, 1));
	case json_type_int: {
		int64_t i64 = json_object_get_int64(value);
		return m->take(element_size(name_len, i64 >= INT32_MIN && i64 <= INT32_MAX ? 4 : 8));
	}
	case json_type_double:
		return m->take(element_size(name_len, 8));
	case json_type_null:
		return m->take(element_size(name_len, 0));
	}
	return false;
}

// Adds one value as blobmsg_add_json_element maps it, checking every add; false at the first
// that fails (the storage was measured for the whole, so that means a fault). The measure
// before has bounded the depth of the walk.
bool add_value(struct blob_buf *b, const char *name, json_object *value);

bool add_members(struct blob_buf *b, json_object *object)
{
	json_object_object_foreach(object, key, value) {
		if (!add_value(b, key, value))
			return false;
	}
	return true;
}

bool add_value(struct blob_buf *b, const char *name, json_object *value)
{
	switch (json_object_get_type(value)) {
	case json_type_object: {
		void *table = blobmsg_open_table(b, name);
		if (!table || !add_members(b, value))
			return false;
		blobmsg_close_table(b, table);
		return true;
	}
	case json_type_array: {
		void *array = blobmsg_open_array(b, name);
		if (!array)
			return false;
		size_t n = json_object_array_length(value);
		for (size_t i = 0; i < n; i++) {
			if (!add_value(b, nullptr, json_object_array_get_idx(value, i)))
				return false;
		}
		blobmsg_close_array(b, array);
		return true;
	}
	case json_type_string:
		return blobmsg_add_string(b, name, json_object_get_string(value)) == 0;
	case json_type_boolean:
		return blobmsg_add_u8(b, name, json_object_get_boolean(value) ? 1 : 0) == 0;
	case json_type_int: {
		int64_t i64 = json_object_get_int64(value);
		if (i64 >= INT32_MIN && i64 <= INT32_MAX)
			return blobmsg_add_u32(b, name, static_cast<uint32_t>(static_cast<int32_t>(i64))) == 0;
		return blobmsg_add_u64(b, name, static_cast<uint64_t>(i64)) == 0;
	}
	case json_type_double:
		return blobmsg_add_double(b, name, json_object_get_double(value)) == 0;
	case json_type_null:
		return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
	}
	return false;
}

// The part is written into storage allocated at its measured size: the buffer never grows.
bool no_growth(struct blob_buf *, int)
{
	return false;
}

struct kept_part {
	struct avl_node avl;
	reply_part part;
};

struct avl_tree kept;

struct avl_tree *kept_parts()
{
	if (!kept.comp)
		avl_init(&kept, avl_strcmp, false, nullptr);
	return &kept;
}

kept_part *find_kept(const char *name)
{
	kept_part *entry;
	return avl_find_element(kept_parts(), name, entry, avl);
}

}  // namespace

reply_part reply_part_build(const char *name, json_object *data, size_t limit)
{
	size_t name_len = strnlen(name, NAME_MAX_LEN + 1);
	measure m = { 0, limit };
	bool object = json_object_get_type(data) == json_type_object;
	if (name_len > NAME_MAX_LEN || !m.take(element_size(name_len, 0)) || (object && !measure_members(&m, data, 1)))
		return { nullptr, UBUS_STATUS_NOT_SUPPORTED };

	size_t total = ATTR_HEADER + m.used;
	struct blob_buf b = {};
	b.grow = no_growth;
	b.buf = malloc(total);
	b.buflen = static_cast<int>(total);
	if (!b.buf)
		return { nullptr, UBUS_STATUS_NO_MEMORY };

	bool built = blob_buf_init(&b, 0) == 0;
	void *table = built ? blobmsg_open_table(&b, name) : nullptr;
	built = table && (!object || add_members(&b, data));
	if (built)
		blobmsg_close_table(&b, table);
	if (!built || blob_len(b.head) != m.used) {
		free(b.buf);
		return { nullptr, UBUS_STATUS_NO_MEMORY };
	}
	return { static_cast<struct blob_attr *>(b.buf), UBUS_STATUS_OK };
}

void reply_part_keep(const char *name, json_object *data)
{
	kept_part *entry = find_kept(name);
	if (!entry) {
		entry = static_cast<kept_part *>(calloc(1, sizeof(*entry)));
		if (!entry)
			return;
		entry->avl.key = name;
		avl_insert(kept_parts(), &entry->avl);
	}
	reply_part part = reply_part_build(name, data, REPLY_BUDGET);
	free(entry->part.root);
	entry->part = part;
}

void reply_part_drop(const char *name)
{
	kept_part *entry = find_kept(name);
	if (!entry)
		return;
	avl_delete(kept_parts(), &entry->avl);
	free(entry->part.root);
	free(entry);
}

const reply_part *reply_part_find(const char *name)
{
	kept_part *entry = find_kept(name);
	return entry ? &entry->part : nullptr;
}

size_t reply_element_size(size_t name_len, size_t value_len)
{
	return element_size(name_len, value_len);
}

}  // namespace tl

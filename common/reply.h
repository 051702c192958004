// reply.h - each module's part of a get_data reply, built once per data object and within the reply budget
#ifndef TL_COMMON_REPLY_H
#define TL_COMMON_REPLY_H

#include <stddef.h>

struct blob_attr;
struct json_object;

namespace tl {

// The most a get_data reply carries (the payload of the reply's blob root). The bus takes
// messages of up to 1 MiB, its own attributes included; the reply stays 64 KiB below that.
constexpr size_t REPLY_BUDGET = 1048576 - 65536;

// The deepest a part's tables and arrays nest (the module's table is 1): twice what a converted
// bus reply holds (TL_JSON_BLOB_DEPTH_MAX), far past any module's data. The walks over a data
// object stop there.
constexpr unsigned REPLY_DEPTH_MAX = 512;

// A module's part of a reply: a blob root whose only child is the table named by the module,
// holding the members of its data object in the bytes that blobmsg_add_object gives them.
// Without a part (root null), status says why: UBUS_STATUS_NOT_SUPPORTED when the table
// would be larger than its limit (or holds a member name longer than blobmsg can carry, or
// nests deeper than REPLY_DEPTH_MAX),
// UBUS_STATUS_NO_MEMORY when it could not be allocated.
struct reply_part {
	struct blob_attr *root;
	int status;
};

// Builds the part of data (a JSON object) under name, no larger than limit bytes (counted as
// blob_len of the root). The JSON object is walked at most up to that size, twice: once to
// measure, once to fill storage of exactly that size. The caller frees root.
reply_part reply_part_build(const char *name, struct json_object *data, size_t limit);

// The kept parts, one per module name (the name must outlive the part): built within
// REPLY_BUDGET from data, replacing the part kept before.
void reply_part_keep(const char *name, struct json_object *data);
void reply_part_drop(const char *name);

// The part kept for name, or null when there is none.
const reply_part *reply_part_find(const char *name);

// Bytes of one blobmsg element: its headers, a name of name_len bytes and a value of value_len.
size_t reply_element_size(size_t name_len, size_t value_len);

}  // namespace tl

#endif

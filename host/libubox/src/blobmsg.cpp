// blobmsg: named attributes with a length-prefixed name header, their checks, parser and builders
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "blob-offset.h"
#include "ubox-export.h"

using ubox::attr_to_offset;

namespace {

// blob type that a blobmsg value of each type must pass; 0 means no check
constexpr int blob_type[__BLOBMSG_TYPE_LAST] = {
	BLOB_ATTR_BINARY,	/* UNSPEC: any length */
	0,			/* ARRAY */
	0,			/* TABLE */
	BLOB_ATTR_STRING,	/* STRING */
	BLOB_ATTR_INT64,	/* INT64 */
	BLOB_ATTR_INT32,	/* INT32 */
	BLOB_ATTR_INT16,	/* INT16 */
	BLOB_ATTR_INT8,		/* INT8 */
	BLOB_ATTR_DOUBLE,	/* DOUBLE */
};

// Each read is covered by the length test before it: first the fixed header, then the full header
// for namelen, then the terminator. With name set, a missing or empty name is refused; without it,
// an attribute lacking the extended flag passes as unnamed.
bool blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	if (!blob_is_extended(attr))
		return !name;

	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;

	const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);
	uint16_t namelen = blobmsg_namelen(hdr);
	if (name && !namelen)
		return false;

	if (blob_len(attr) < (size_t)blobmsg_hdrlen(namelen))
		return false;

	if (hdr->name[namelen] != 0)
		return false;

	return true;
}

// Appends a named attribute and hands back through data where its payload begins; the payload
// itself is left for the caller to fill. A null name is stored as an empty one. Growth can move
// the storage, so attribute pointers obtained earlier may be stale afterwards.
struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name, int payload_len, void **data)
{
	if (!name)
		name = "";

	size_t namelen = strlen(name);
	if (namelen > UINT16_MAX) {
		// The real library stores the length in 16 bits and writes a malformed attribute.
		fprintf(stderr, "blobmsg_new: name of %zu bytes does not fit the 16-bit name length\n", namelen);
		abort();
	}

	// The header covers the 2-byte length, the name and its terminator, rounded up to 4. For "abc"
	// that is 2 + 3 + 1 = 6, so 8 bytes precede the payload.
	int attrlen = blobmsg_hdrlen(namelen) + payload_len;
	struct blob_attr *attr = blob_new(buf, type, attrlen);
	if (!attr)
		return nullptr;

	// The flag and namelen must be in place before blobmsg_data is called below, which uses both
	// to find the payload.
	attr->id_len |= be32_to_cpu(BLOB_ATTR_EXTENDED);
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);
	hdr->namelen = cpu_to_be16((uint16_t)namelen);
	memcpy(hdr->name, name, namelen);
	hdr->name[namelen] = '\0';

	// Clears the gap between name and payload, so stale buffer bytes do not end up in the message.
	char *pad_end = (char *)blobmsg_data(attr);
	char *pad_start = (char *)&hdr->name[namelen];
	if (pad_start < pad_end)
		memset(pad_start, 0, pad_end - pad_start);

	*data = pad_end;
	return attr;
}

bool policy_accepts(const struct blobmsg_policy *policy, int type)
{
	if (policy->type == BLOBMSG_TYPE_UNSPEC)
		return true;
	// The cast type takes an integer of whatever width; the attribute is stored as it came, so the
	// reader still has to look at its actual type.
	if (policy->type == BLOBMSG_CAST_INT64)
		return type == BLOBMSG_TYPE_INT64 || type == BLOBMSG_TYPE_INT32 ||
		       type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT8;
	return type == policy->type;
}

}  // namespace

// len is the number of bytes available from attr on, and it is tested before the header is read.
// The name flag demands a non-empty name.
UBOX_API bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	if (len < sizeof(struct blob_attr))
		return false;

	size_t raw_len = blob_raw_len(attr);
	if (raw_len < sizeof(struct blob_attr) || raw_len > len)
		return false;

	if (!blobmsg_check_name(attr, name))
		return false;

	unsigned int id = blob_id(attr);
	// Also keeps the index into blob_type within the table.
	if (id > BLOBMSG_TYPE_LAST)
		return false;

	// Arrays and tables are accepted here without a look at their children;
	// blobmsg_check_array_len checks those.
	if (!blob_type[id])
		return true;

	return blob_check_type(blobmsg_data(attr), blobmsg_data_len(attr), blob_type[id]);
}

// Takes the limit from the attribute's own header, so the caller must already know that the whole
// attribute lies within its memory.
UBOX_API bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

// Returns the number of children, 0 for an empty container, or -1 if something does not fit. It
// checks one level only: a nested table's own children are not visited. The blob_len parameter
// hides the function of that name in this body.
UBOX_API int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	if (type > BLOBMSG_TYPE_LAST)
		return -1;

	if (!blobmsg_check_attr_len(attr, false, blob_len))
		return -1;

	// Children of a table must carry a non-empty name, while those of an array need none.
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}

	blobmsg_for_each_attr(cur, attr, rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;

		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;

		size++;
	}

	return size;
}

UBOX_API int blobmsg_check_array(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

UBOX_API bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

// Matches by position: the i-th attribute is held against policy[i]. A wrong type leaves that slot
// null but still uses it up. Returns -EINVAL without data and -1 for a malformed attribute, in
// which case slots filled earlier stay set.
UBOX_API int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
				 struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	int i = 0;

	if (policy_len > 0)
		memset(tb, 0, policy_len * sizeof(*tb));
	if (!data || !len)
		return -EINVAL;

	size_t rem = len;
	__blob_for_each_attr(attr, data, rem) {
		if (!blobmsg_check_attr_len(attr, false, len))
			return -1;

		// Surplus attributes are ignored, and those after this one are not checked either.
		if (i >= policy_len)
			break;

		if (policy_accepts(&policy[i], blob_id(attr)))
			tb[i] = attr;
		i++;
	}

	return 0;
}

// Matches by name, in whatever order the attributes come. The tb entries point into data and so
// live only as long as it does. On -1, entries found before the malformed attribute remain set.
UBOX_API int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
			   struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;

	if (policy_len > 0)
		memset(tb, 0, policy_len * sizeof(*tb));
	if (!data || !len)
		return -EINVAL;

	size_t rem = len;
	__blob_for_each_attr(attr, data, rem) {
		if (!blobmsg_check_attr_len(attr, false, len))
			return -1;

		if (!blob_is_extended(attr))
			continue;

		const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);
		size_t namelen = blobmsg_namelen(hdr);
		for (int i = 0; i < policy_len; i++) {
			// A filled slot is not overwritten, so the first attribute with a matching name and
			// accepted type wins.
			if (!policy[i].name || tb[i])
				continue;
			if (!policy_accepts(&policy[i], blob_id(attr)))
				continue;
			// Comparing lengths first keeps "ab" from matching "abc" and bounds the memcmp.
			if (strlen(policy[i].name) != namelen)
				continue;
			if (memcmp(policy[i].name, hdr->name, namelen) != 0)
				continue;
			// The search goes on, so entries sharing a name can all receive the same attribute.
			tb[i] = attr;
		}
	}

	return 0;
}

UBOX_API int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
			       const void *data, unsigned int len)
{
	void *data_dest;
	struct blob_attr *attr = blobmsg_new(buf, type, name, len, &data_dest);
	if (!attr)
		return -1;

	if (len > 0)
		memcpy(data_dest, data, len);

	return 0;
}

UBOX_API void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	int type = array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE;
	// Saved as an offset, since blobmsg_new may move the storage. It identifies the enclosing
	// container, which blob_nest_end makes current again.
	uintptr_t offset = attr_to_offset(buf, buf->head);
	void *data;

	if (!name)
		name = "";

	struct blob_attr *head = blobmsg_new(buf, type, name, 0, &data);
	if (!head)
		return nullptr;
	// the name header is counted again when the nest is closed
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blobmsg_hdrlen(strlen(name)));
	// Later adds now go into the new nest. Because this happens only on success, a failed open
	// leaves the enclosing container current.
	buf->head = head;
	return (void *)offset;
}

// First of a sequence: reserve here, enlarge with blobmsg_realloc_string_buffer if needed, write a
// terminated string, then commit. Another add in between would land on the reserved space.
UBOX_API void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	void *data_dest;

	maxlen++;
	struct blob_attr *attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data_dest);
	if (!attr)
		return nullptr;

	// reserved, not yet part of the message: blobmsg_add_string_buffer commits it
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
	// Leaves only the headers in the length. With name "ab" and maxlen 5 the attribute is 4 + 8 +
	// 6 = 18 bytes, and 12 remain after this line.
	blob_set_raw_len(attr, blob_raw_len(attr) - maxlen);

	return data_dest;
}

UBOX_API void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr = blob_next(buf->head);
	// The pending attribute's length covers just its headers, so this is where the text starts.
	// With 256 bytes of storage, offset 40 and maxlen 300, required is 301 - 216 = 85.
	int offset = (int)(attr_to_offset(buf, attr) - BLOB_COOKIE) + blob_pad_len(attr);
	int required = (int)maxlen + 1 - (buf->buflen - offset);

	if (required > 0) {
		if (!blob_buf_grow(buf, required))
			return nullptr;
		// Growing may have moved the storage; for the same reason the caller must use the returned
		// pointer from now on.
		attr = blob_next(buf->head);
	}

	return blobmsg_data(attr);
}

// The text's length is found with strlen, so it must be terminated. "hello" under the name "ab"
// gives 12 + 6 = 18 bytes, and the container grows by the padded 20.
UBOX_API void blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr = blob_next(buf->head);
	int len = strlen((const char *)blobmsg_data(attr)) + 1;
	int attrlen = blob_raw_len(attr) + len;

	blob_set_raw_len(attr, attrlen);
	blob_fill_pad(attr);

	blob_set_raw_len(buf->head, blob_raw_len(buf->head) + blob_pad_len(attr));
}

UBOX_API int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char cbuf;

	// The measuring pass uses a copy because a va_list cannot be read twice; the one-byte buffer
	// only receives the terminator.
	va_copy(arg2, arg);
	int len = vsnprintf(&cbuf, sizeof(cbuf), format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;

	char *sbuf = (char *)blobmsg_alloc_string_buffer(buf, name, len + 1);
	if (!sbuf)
		return -1;

	// Should this fail, the reservation is never committed and the message keeps its former
	// content.
	int ret = vsnprintf(sbuf, len + 1, format, arg);
	if (ret < 0)
		return -1;

	blobmsg_add_string_buffer(buf);
	return ret;
}

UBOX_API int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	int ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);

	return ret;
}

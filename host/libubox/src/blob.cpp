// blob_buf construction and blob attribute parsing (big-endian id/length headers, 4-byte padding)
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blob.h>
}

#include "blob-offset.h"
#include "stand-in-fault.h"
#include "ubox-export.h"

using ubox::attr_to_offset;
using ubox::offset_to_attr;

namespace {

bool blob_buffer_grow(struct blob_buf *buf, int minlen)
{
	int delta = ((minlen / 256) + 1) * 256;
	void *grown = realloc(buf->buf, buf->buflen + delta);
	if (!grown)
		return false;
	memset((char *)grown + buf->buflen, 0, delta);
	buf->buf = grown;
	buf->buflen += delta;
	return true;
}

void blob_init(struct blob_attr *attr, int id, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	len |= ((unsigned int)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
	attr->id_len = cpu_to_be32(len);
}

// After a nest that could not be opened the buffer has no current container: the real
// library goes on from a null head and crashes or writes before its storage. (A buffer that
// blob_buf_init has never set up has none either.)
void require_head(const struct blob_buf *buf, const char *function)
{
	if (!buf->head)
		ubox::fault(function, "the blob_buf has no current container: a nest that could not be opened "
				      "was used as if it had been, or blob_buf_init was never called");
}

// Appends an attribute header at pos (inside the storage or its end), growing as needed.
// Growth is refused once the content would pass what a length field holds; content that
// still fits the storage (rounded up beyond that) is written, and then the outermost length
// cannot hold it any more: the real buffer wraps that length and later adds overwrite it.
struct blob_attr *blob_add(struct blob_buf *buf, struct blob_attr *pos, int id, int payload)
{
	if (payload < 0)
		return nullptr;
	uintptr_t offset = attr_to_offset(buf, pos);
	uintptr_t end = offset - BLOB_COOKIE + sizeof(struct blob_attr) + (uintptr_t)payload;
	if (end > (uintptr_t)buf->buflen) {
		uintptr_t required = end - (uintptr_t)buf->buflen;
		if (required > INT_MAX || !blob_buf_grow(buf, (int)required))
			return nullptr;
	}
	if (((end + BLOB_ATTR_ALIGN - 1) & ~(uintptr_t)(BLOB_ATTR_ALIGN - 1)) > BLOB_ATTR_LEN_MASK)
		ubox::fault("blob_add", "the buffer's content reaches 16 MiB: its 24-bit root length wraps to 0 "
					"and the next add overwrites the buffer from its start");
	struct blob_attr *attr = offset_to_attr(buf, offset);
	blob_init(attr, id, payload + sizeof(struct blob_attr));
	blob_fill_pad(attr);
	return attr;
}

}  // namespace

UBOX_API bool blob_buf_grow(struct blob_buf *buf, int required)
{
	// blob_buf_init grows a fresh buffer while its head and storage are both still null.
	if (buf->buf)
		require_head(buf, "blob_buf_grow");
	if (!buf->grow || required < 0)
		return false;
	if ((long)buf->buflen + required > BLOB_ATTR_LEN_MASK)
		return false;

	uintptr_t offset_head = attr_to_offset(buf, buf->head);
	if (!buf->grow(buf, required))
		return false;
	buf->head = offset_to_attr(buf, offset_head);
	return true;
}

UBOX_API int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_buffer_grow;

	buf->head = (struct blob_attr *)buf->buf;
	if (blob_add(buf, (struct blob_attr *)buf->buf, id, 0) == nullptr)
		return -ENOMEM;

	return 0;
}

UBOX_API void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = nullptr;
	buf->head = nullptr;
	buf->buflen = 0;
}

UBOX_API void blob_fill_pad(struct blob_attr *attr)
{
	char *data = (char *)attr;
	int len = blob_pad_len(attr);
	int delta = len - (int)blob_raw_len(attr);

	if (delta > 0)
		memset(data + len - delta, 0, delta);
}

UBOX_API void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	attr->id_len &= ~cpu_to_be32(BLOB_ATTR_LEN_MASK);
	attr->id_len |= cpu_to_be32(len);
}

UBOX_API struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	require_head(buf, "blob_new");
	struct blob_attr *attr = blob_add(buf, blob_next(buf->head), id, payload);
	if (!attr)
		return nullptr;

	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
	return attr;
}

UBOX_API struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	require_head(buf, "blob_put_raw");
	if (len < sizeof(struct blob_attr) || !ptr)
		return nullptr;

	struct blob_attr *attr = blob_add(buf, blob_next(buf->head), 0, len - sizeof(struct blob_attr));
	if (!attr)
		return nullptr;
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + len);
	memcpy(attr, ptr, len);
	return attr;
}

UBOX_API struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr = blob_new(buf, id, len);
	if (!attr)
		return nullptr;

	if (len > 0)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

// As in the real library a nest that cannot be opened leaves the buffer without a current
// container (see require_head).
UBOX_API void *blob_nest_start(struct blob_buf *buf, int id)
{
	require_head(buf, "blob_nest_start");
	uintptr_t offset = attr_to_offset(buf, buf->head);
	buf->head = blob_new(buf, id, 0);
	if (!buf->head)
		return nullptr;
	return (void *)offset;
}

UBOX_API void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	if (!cookie)
		ubox::fault("blob_nest_end", "closing a nest whose open failed (null cookie): the real library "
					     "writes before the buffer's storage");
	require_head(buf, "blob_nest_end");
	struct blob_attr *attr = offset_to_attr(buf, (uintptr_t)cookie);
	blob_set_raw_len(attr, blob_pad_len(attr) + blob_len(buf->head));
	buf->head = attr;
}

UBOX_API bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	static constexpr unsigned int type_minlen[BLOB_ATTR_LAST] = {
		0,	/* UNSPEC */
		0,	/* NESTED */
		0,	/* BINARY */
		1,	/* STRING */
		1,	/* INT8 */
		2,	/* INT16 */
		4,	/* INT32 */
		8,	/* INT64 */
		8,	/* DOUBLE */
	};
	const char *data = (const char *)ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;

	if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) {
		if (len != type_minlen[type])
			return false;
	} else if (len < type_minlen[type]) {
		return false;
	}

	if (type == BLOB_ATTR_STRING && data[len - 1] != 0)
		return false;

	return true;
}

namespace {

bool blob_attr_check(struct blob_attr *attr, const struct blob_attr_info *info)
{
	unsigned int len = blob_len(attr);

	if (info->type != BLOB_ATTR_UNSPEC && !blob_check_type(blob_data(attr), len, info->type))
		return false;
	if (info->minlen && len < info->minlen)
		return false;
	if (info->maxlen && len > info->maxlen)
		return false;
	if (info->validate && !info->validate(info, attr))
		return false;
	return true;
}

}  // namespace

UBOX_API int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
				  const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	int found = 0;

	if (max <= 0)
		return 0;
	memset(data, 0, sizeof(struct blob_attr *) * max);
	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;
	if (blob_raw_len(attr) < sizeof(struct blob_attr) || blob_raw_len(attr) > attr_len)
		return 0;

	size_t rem = blob_len(attr);
	__blob_for_each_attr(pos, blob_data(attr), rem) {
		int id = blob_id(pos);
		if (id >= max)
			continue;
		if (info && !blob_attr_check(pos, &info[id]))
			continue;
		if (!data[id])
			found++;
		data[id] = pos;
	}
	return found;
}

UBOX_API int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info, int max)
{
	if (!attr) {
		if (max > 0)
			memset(data, 0, sizeof(struct blob_attr *) * max);
		return 0;
	}
	return blob_parse_untrusted(attr, blob_raw_len(attr), data, info, max);
}

UBOX_API struct blob_attr *blob_memdup(struct blob_attr *attr)
{
	size_t size = blob_pad_len(attr);
	struct blob_attr *ret = (struct blob_attr *)malloc(size);
	if (!ret)
		return nullptr;
	memcpy(ret, attr, size);
	return ret;
}

UBOX_API bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;
	if (!a1 || !a2)
		return false;
	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;
	return !memcmp(a1, a2, blob_pad_len(a1));
}

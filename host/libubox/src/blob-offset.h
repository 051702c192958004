// Nest cookies of a blob_buf: attribute offsets that survive growth of the storage
#pragma once

#include <stdint.h>

extern "C" {
#include <libubox/blob.h>
}

namespace ubox {

inline uintptr_t attr_to_offset(const blob_buf *buf, const blob_attr *attr)
{
	return (uintptr_t)attr - (uintptr_t)buf->buf + BLOB_COOKIE;
}

inline blob_attr *offset_to_attr(const blob_buf *buf, uintptr_t offset)
{
	return (blob_attr *)((char *)buf->buf + (offset - BLOB_COOKIE));
}

}  // namespace ubox

// Test helper: a blob_buf whose storage cannot grow past a set size, so that adds fail without 16 MiB of data
#pragma once

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blob.h>
}

struct CappedBuf {
	// The grow hook sees only the blob_buf: the cap is the first member, found from it.
	blob_buf b = {};
	int cap;

	explicit CappedBuf(int cap_bytes) : cap(cap_bytes)
	{
		b.grow = grow;
		blob_buf_init(&b, 0);
	}
	~CappedBuf() { blob_buf_free(&b); }

	static bool grow(blob_buf *buf, int minlen)
	{
		int cap = reinterpret_cast<CappedBuf *>(buf)->cap;
		int delta = (minlen / 256 + 1) * 256;
		if (buf->buflen + delta > cap)
			return false;
		void *p = realloc(buf->buf, buf->buflen + delta);
		if (!p)
			return false;
		memset(static_cast<char *>(p) + buf->buflen, 0, delta);
		buf->buf = p;
		buf->buflen += delta;
		return true;
	}
};

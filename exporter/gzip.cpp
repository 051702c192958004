// gzip.cpp - the gzip form of an exposition's text, written once with zlib
#include "gzip.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

namespace tl::exporter {

namespace {

// 16 more than the window's bits: a gzip header and trailer around the deflate stream.
constexpr int GZIP_WRAPPER = 16;
constexpr size_t GZIP_FIRST_ROOM = 4u << 10;

// A window no larger than the text and a hash table to match: what zlib sets up (and clears)
// for each text stays in proportion to it, up to its usual 32 KiB window and 8 memory level.
void sizes_for(size_t len, int *window_bits, int *memory_level)
{
	int bits = 9;
	while (bits < 15 && (size_t{1} << bits) < len)
		bits++;
	*window_bits = bits;
	*memory_level = bits - 7 < 1 ? 1 : bits - 7;
}

bool grow(gzip_text *g, size_t want)
{
	char *data = static_cast<char *>(realloc(g->data, want));
	if (!data)
		return false;
	g->data = data;
	g->cap = want;
	return true;
}

} // namespace

bool gzip_compress(gzip_text *out, const char *text, size_t len)
{
	if (len > UINT32_MAX / 2)
		return false;		// zlib counts in uInt; a text is a few MiB at most
	z_stream z;
	memset(&z, 0, sizeof z);
	int window_bits, memory_level;
	sizes_for(len, &window_bits, &memory_level);
	if (deflateInit2(&z, GZIP_LEVEL, Z_DEFLATED, window_bits + GZIP_WRAPPER, memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
		return false;
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
	z.avail_in = static_cast<uInt>(len);
	// The text compresses well: an eighth of its size is usually room enough.
	bool ok = grow(out, len / 8 > GZIP_FIRST_ROOM ? len / 8 : GZIP_FIRST_ROOM);
	while (ok) {
		z.next_out = reinterpret_cast<Bytef *>(out->data + out->len);
		z.avail_out = static_cast<uInt>(out->cap - out->len);
		int status = deflate(&z, Z_FINISH);
		out->len = out->cap - z.avail_out;
		if (status == Z_STREAM_END)
			break;
		// Short of room is the only reason to stop before the end.
		ok = (status == Z_OK || status == Z_BUF_ERROR) && out->len == out->cap && grow(out, out->cap * 2);
	}
	deflateEnd(&z);
	if (!ok) {
		gzip_free(out);
		return false;
	}
	if (out->len && out->cap - out->len > out->cap / 4)
		grow(out, out->len);	// what is kept is what is sent
	return true;
}

void gzip_free(gzip_text *g)
{
	free(g->data);
	g->data = nullptr;
	g->len = g->cap = 0;
}

} // namespace tl::exporter

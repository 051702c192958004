// gzip.cpp - the gzip form of an answer: its text compressed once with zlib, a connection's own lines before it
#include "gzip.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

namespace tl::exporter {

namespace {

constexpr size_t GZIP_FIRST_ROOM = 4u << 10;
// Header: magic, deflate, no flags, no time, no extra flags, operating system unknown.
constexpr unsigned char GZIP_HEADER[GZIP_HEADER_BYTES] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};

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

// Raw deflate of text appended to out: the last block last (Z_FINISH), or blocks ended on a byte
// that more may follow (Z_SYNC_FLUSH).
bool deflate_into(gzip_text *out, const char *text, size_t len, int flush)
{
	if (len > UINT32_MAX / 2)
		return false;		// zlib counts in uInt; a text is a few MiB at most
	z_stream z;
	memset(&z, 0, sizeof z);
	int window_bits, memory_level;
	sizes_for(len, &window_bits, &memory_level);
	if (deflateInit2(&z, GZIP_LEVEL, Z_DEFLATED, -window_bits, memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
		return false;
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
	z.avail_in = static_cast<uInt>(len);
	// The text compresses well: an eighth of its size is usually room enough.
	size_t want = out->len + (len / 8 > GZIP_FIRST_ROOM ? len / 8 : GZIP_FIRST_ROOM);
	bool ok = out->cap >= want || grow(out, want);
	while (ok) {
		z.next_out = reinterpret_cast<Bytef *>(out->data + out->len);
		z.avail_out = static_cast<uInt>(out->cap - out->len);
		int status = deflate(&z, flush);
		out->len = out->cap - z.avail_out;
		if (status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && status == Z_OK && z.avail_out > 0))
			break;
		// Short of room is the only reason to stop before the end.
		ok = (status == Z_OK || status == Z_BUF_ERROR) && out->len == out->cap && grow(out, out->cap * 2);
	}
	deflateEnd(&z);
	return ok;
}

void put_le32(char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<char>(v >> (8 * i));
}

} // namespace

bool gzip_compress(gzip_text *out, const char *text, size_t len)
{
	if (!deflate_into(out, text, len, Z_FINISH)) {
		gzip_free(out);
		return false;
	}
	out->crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(text),
					       static_cast<uInt>(len)));
	out->text_len = len;
	if (out->len && out->cap - out->len > out->cap / 4)
		grow(out, out->len);	// what is kept is what is sent
	return true;
}

bool gzip_open(gzip_text *out, const char *prefix, size_t len)
{
	out->len = 0;
	if (out->cap < GZIP_HEADER_BYTES && !grow(out, GZIP_FIRST_ROOM))
		return false;
	memcpy(out->data, GZIP_HEADER, GZIP_HEADER_BYTES);
	out->len = GZIP_HEADER_BYTES;
	out->crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(prefix),
					       static_cast<uInt>(len)));
	out->text_len = len;
	return len == 0 || deflate_into(out, prefix, len, Z_SYNC_FLUSH);
}

void gzip_close(char out[GZIP_TRAILER_BYTES], const gzip_text *head, const gzip_text *body)
{
	uint32_t crc = static_cast<uint32_t>(crc32_combine(head->crc, body->crc, static_cast<z_off_t>(body->text_len)));
	put_le32(out, crc);
	put_le32(out + 4, static_cast<uint32_t>(head->text_len + body->text_len));
}

void gzip_free(gzip_text *g)
{
	free(g->data);
	*g = gzip_text{nullptr, 0, 0, 0, 0};
}

} // namespace tl::exporter

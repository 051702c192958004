// gzip.h - the gzip form of an answer: its text compressed once with zlib, a connection's own lines before it
#ifndef TARNLET_EXPORTER_GZIP_H
#define TARNLET_EXPORTER_GZIP_H

#include <stddef.h>
#include <stdint.h>

namespace tl::exporter {

// zlib's level: the fastest of its greedy matching but one, a third of the default's time for a
// tenth more bytes (an exposition of 116 KB: 11.9 KB against 10.6 KB at the default of 6) on
// routers whose CPU is scarcer than their links' bytes are.
constexpr int GZIP_LEVEL = 3;
// The gzip header that opens an answer, and the trailer that ends it.
constexpr size_t GZIP_HEADER_BYTES = 10;
constexpr size_t GZIP_TRAILER_BYTES = 8;

// Compressed bytes (malloc'd; null until written, or when they could not be), with the CRC-32
// and length of what they stand for.
struct gzip_text {
	char *data;
	size_t len;
	size_t cap;
	uint32_t crc;
	size_t text_len;
};

// An answer in gzip is one member: the header, the connection's own lines (its prefix) as
// deflate blocks ended on a byte (not the last), the kept text's deflate stream (its last block
// last), then the trailer with the CRC-32 and length of both together. So the text is
// compressed once, whatever each answer puts in front of it.

// The text's deflate stream, into out (empty before); false (out empty) without memory. The
// output grows as it is written, so that the text's size is never taken twice.
bool gzip_compress(gzip_text *out, const char *text, size_t len);
// The header and the prefix's blocks, into out (emptied first); false without memory.
bool gzip_open(gzip_text *out, const char *prefix, size_t len);
// The trailer of an answer of head (gzip_open's) and body (gzip_compress's).
void gzip_close(char out[GZIP_TRAILER_BYTES], const gzip_text *head, const gzip_text *body);
void gzip_free(gzip_text *g);

} // namespace tl::exporter

#endif

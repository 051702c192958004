// gzip.h - the gzip form of an exposition's text, written once with zlib
#ifndef TARNLET_EXPORTER_GZIP_H
#define TARNLET_EXPORTER_GZIP_H

#include <stddef.h>

namespace tl::exporter {

// zlib's level: its default, the usual trade of time against size.
constexpr int GZIP_LEVEL = 6;

struct gzip_text {
	char *data;	// malloc'd; null until written, or when it could not be
	size_t len;
	size_t cap;
};

// Compresses text into out (empty before) as one gzip member; false (and out empty) when memory
// runs out. The output grows as it is written, so the input's own size is never taken twice.
bool gzip_compress(gzip_text *out, const char *text, size_t len);
void gzip_free(gzip_text *g);

} // namespace tl::exporter

#endif

// fuzz_request.cpp - libFuzzer target: request heads and targets as a client may send them, in pieces of any size
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "request.h"
#include "target.h"

using namespace tl::exporter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// The first byte picks the size of the pieces the bytes arrive in (1 to 256).
	size_t piece = static_cast<size_t>(data[0]) + 1;
	const char *bytes = reinterpret_cast<const char *>(data + 1);
	size_t left = size - 1;

	request r;
	request_reset(&r);
	while (left > 0) {
		size_t n = left < piece ? left : piece;
		size_t used = request_feed(&r, bytes, n);
		if (used > n)
			abort();
		if (r.line_len > REQUEST_LINE_MAX || r.field_len > REQUEST_FIELD_KEEP ||
		    r.header_bytes > REQUEST_HEADERS_MAX + 1)
			abort();
		if (r.state == request_state::failed) {
			if (request_feed(&r, bytes, n) != 0)
				abort();
			if (r.status != 400 && r.status != 411 && r.status != 413 && r.status != 414 && r.status != 431 &&
			    r.status != 505)
				abort();
			request_reset(&r);	// as if a new connection came with the rest
		} else if (r.state == request_state::done) {
			std::string_view target = request_target(&r);
			if (target.data() < r.line || target.data() + target.size() > r.line + r.line_len)
				abort();
			selection sel;
			if (parse_target(target, &sel) == target_result::metrics) {
				if (sel.count > SELECTION_MAX)
					abort();
				for (size_t i = 0; i < sel.count; i++) {
					const char *name = selection_name(&sel, i);
					if (name < sel.text || name + strlen(name) >= sel.text + sizeof sel.text || !*name)
						abort();
				}
			}
			request_reset(&r);	// the next pipelined request
		} else if (used != n) {
			abort();		// an unfinished head takes everything it is given
		}
		bytes += used ? used : n;
		left -= used ? used : n;
	}
	return 0;
}

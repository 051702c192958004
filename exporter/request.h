// request.h - the head of one HTTP/1.x request, parsed as its bytes arrive, within fixed limits
#ifndef TARNLET_EXPORTER_REQUEST_H
#define TARNLET_EXPORTER_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace tl::exporter {

// Bytes of the request line, its line end not counted: longer gives 414.
constexpr size_t REQUEST_LINE_MAX = 1024;
// Bytes of all header lines together, line ends and the empty last line counted: more gives 431.
constexpr size_t REQUEST_HEADERS_MAX = 8192;
// Bytes of one header line kept for looking at; longer lines are only counted. Room for an
// Authorization line with about 270 bytes of user name and password.
constexpr size_t REQUEST_FIELD_KEEP = 384;
// Bytes of a request body (announced by Content-Length) that are read and dropped; a longer
// one gives 413. A body of another framing (Transfer-Encoding) gives 411.
constexpr size_t REQUEST_BODY_MAX = 1u << 20;
// The longest scrape timeout taken from a request; a longer one counts as this.
constexpr uint32_t REQUEST_SCRAPE_TIMEOUT_MAX_MS = 3600000;

enum class request_method : uint8_t { get, head, other };
enum class request_state : uint8_t { line, headers, done, failed };

struct request {
	request_state state;
	uint16_t status;		// failed: the status to answer with (400, 411, 413, 414, 431, 505)
	request_method method;
	uint8_t minor;			// HTTP/1.<minor>
	bool started;			// a byte of this request has arrived
	bool keep_alive;		// done: the connection may carry another request
	bool coded;			// Transfer-Encoding was given
	bool gzip;			// Accept-Encoding takes gzip
	bool authorization_cut;		// an Authorization line longer than is kept
	bool conn_close, conn_keep_alive, seen_length;
	bool cr;			// the last byte was a carriage return
	bool field_cut;			// the header line is longer than REQUEST_FIELD_KEEP
	uint64_t content_length;	// done: the body's bytes, which follow the head
	uint32_t scrape_timeout_ms;	// X-Prometheus-Scrape-Timeout-Seconds; 0 when absent or unreadable
	size_t line_len, field_len, header_bytes;
	uint16_t target_start, target_len;	// the request target, inside line
	uint16_t authorization_len;	// the Authorization field's value (trimmed), 0: none
	char authorization[REQUEST_FIELD_KEEP + 1];
	char line[REQUEST_LINE_MAX + 1];
	char field[REQUEST_FIELD_KEEP + 1];
};

void request_reset(request *r);
// Reads bytes of the head; returns how many it took. It takes nothing past the head's
// empty last line (the next pipelined request stays unread) and nothing once it failed.
size_t request_feed(request *r, const char *data, size_t len);
inline std::string_view request_target(const request *r)
{
	return std::string_view(r->line + r->target_start, r->target_len);
}
inline std::string_view request_authorization(const request *r)
{
	return std::string_view(r->authorization, r->authorization_len);
}
// Whether an Accept-Encoding value takes gzip: named (or "*" when it is not named) with a
// weight above 0.
bool accepts_gzip(std::string_view value);

} // namespace tl::exporter

#endif

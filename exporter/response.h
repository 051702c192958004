// response.h - the status line and header fields of the exporter's HTTP answers
#ifndef TARNLET_EXPORTER_RESPONSE_H
#define TARNLET_EXPORTER_RESPONSE_H

#include <stddef.h>

#include <string_view>

namespace tl::exporter {

struct response_fields {
	int status;
	std::string_view content_type;
	size_t body_length;
	bool close;		// "Connection: close": the connection ends after it
	bool gzip;		// "Content-Encoding: gzip"
	bool vary;		// "Vary: Accept-Encoding": the body depends on it
	bool challenge;		// 401: "WWW-Authenticate" for basic authentication
};

// "HTTP/1.1 <status> <reason>\r\n" and the fields, "Allow" for 405, "Retry-After" for 503,
// then the empty line. Returns the length written, 0 if it does not fit.
size_t response_head(char *out, size_t size, const response_fields &fields);
std::string_view response_reason(int status);

} // namespace tl::exporter

#endif

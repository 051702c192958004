// response.h - the status line and header fields of the exporter's HTTP answers
#ifndef TARNLET_EXPORTER_RESPONSE_H
#define TARNLET_EXPORTER_RESPONSE_H

#include <stddef.h>

#include <string_view>

namespace tl::exporter {

// "HTTP/1.1 <status> <reason>\r\n" and the fields for a body of body_length bytes of
// content_type, "Connection: close" when the connection ends after it, "Allow" for 405,
// "Retry-After" for 503, then the empty line. Returns the length written, 0 if it does not fit.
size_t response_head(char *out, size_t size, int status, std::string_view content_type,
		     size_t body_length, bool close);
std::string_view response_reason(int status);

} // namespace tl::exporter

#endif

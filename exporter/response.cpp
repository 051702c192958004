// response.cpp - the status line and header fields of the exporter's HTTP answers
#include "response.h"

#include <stdio.h>

namespace tl::exporter {

namespace {

// One row of REASONS: a status and the phrase that goes with it.
struct status_text {
	int status;
	std::string_view reason;
};

constexpr status_text REASONS[] = {
	{200, "OK"},
	{400, "Bad Request"},
	{401, "Unauthorized"},
	{403, "Forbidden"},
	{404, "Not Found"},
	{405, "Method Not Allowed"},
	{408, "Request Timeout"},
	{411, "Length Required"},
	{413, "Content Too Large"},
	{414, "URI Too Long"},
	{429, "Too Many Requests"},
	{431, "Request Header Fields Too Large"},
	{500, "Internal Server Error"},
	{503, "Service Unavailable"},
	{505, "HTTP Version Not Supported"},
};

} // namespace

// The views point at string literals and stay valid after the call. An unlisted status still gets
// a phrase, so the status line is never left without one.
std::string_view response_reason(int status)
{
	for (const status_text &s : REASONS)
		if (s.status == status)
			return s.reason;
	return "Unknown";
}

size_t response_head(char *out, size_t size, const response_fields &f)
{
	std::string_view reason = response_reason(f.status);
	// The views need not end in a NUL, hence "%.*s" with their sizes. Each optional field is
	// either a whole line or an empty string, so leaving one out leaves no gap.
	int n = snprintf(out, size,
			 "HTTP/1.1 %d %.*s\r\n"
			 "Content-Type: %.*s\r\n"
			 "Content-Length: %zu\r\n"
			 "%s%s%s%s%s%s"
			 "\r\n",
			 f.status, static_cast<int>(reason.size()), reason.data(),
			 static_cast<int>(f.content_type.size()), f.content_type.data(), f.body_length,
			 f.gzip ? "Content-Encoding: gzip\r\n" : "",
			 f.vary ? "Vary: Accept-Encoding\r\n" : "",
			 f.challenge ? "WWW-Authenticate: Basic realm=\"tarnlet\", charset=\"UTF-8\"\r\n" : "",
			 f.status == 405 ? "Allow: GET, HEAD\r\n" : "",
			 f.status == 503 ? "Retry-After: 1\r\n" : "",
			 f.close ? "Connection: close\r\n" : "");
	// snprintf returns the length it wanted and also writes a NUL: a head of 200 bytes needs size
	// 201, and at 200 its last byte would be cut.
	if (n < 0 || static_cast<size_t>(n) >= size)
		return 0;
	return static_cast<size_t>(n);
}

} // namespace tl::exporter

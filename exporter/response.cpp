// response.cpp - the status line and header fields of the exporter's HTTP answers
#include "response.h"

#include <stdio.h>

namespace tl::exporter {

namespace {

struct status_text {
	int status;
	std::string_view reason;
};

constexpr status_text REASONS[] = {
	{200, "OK"},
	{400, "Bad Request"},
	{404, "Not Found"},
	{405, "Method Not Allowed"},
	{408, "Request Timeout"},
	{411, "Length Required"},
	{413, "Content Too Large"},
	{414, "URI Too Long"},
	{431, "Request Header Fields Too Large"},
	{500, "Internal Server Error"},
	{503, "Service Unavailable"},
	{505, "HTTP Version Not Supported"},
};

} // namespace

std::string_view response_reason(int status)
{
	for (const status_text &s : REASONS)
		if (s.status == status)
			return s.reason;
	return "Unknown";
}

size_t response_head(char *out, size_t size, int status, std::string_view content_type,
		     size_t body_length, bool close)
{
	std::string_view reason = response_reason(status);
	int n = snprintf(out, size,
			 "HTTP/1.1 %d %.*s\r\n"
			 "Content-Type: %.*s\r\n"
			 "Content-Length: %zu\r\n"
			 "%s%s%s"
			 "\r\n",
			 status, static_cast<int>(reason.size()), reason.data(),
			 static_cast<int>(content_type.size()), content_type.data(), body_length,
			 status == 405 ? "Allow: GET, HEAD\r\n" : "",
			 status == 503 ? "Retry-After: 1\r\n" : "",
			 close ? "Connection: close\r\n" : "");
	if (n < 0 || static_cast<size_t>(n) >= size)
		return 0;
	return static_cast<size_t>(n);
}

} // namespace tl::exporter

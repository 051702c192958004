// request.cpp - the head of one HTTP/1.x request, parsed as its bytes arrive, within fixed limits
#include "request.h"
#include "views.h"

#include <string.h>

namespace tl::exporter {

namespace {

// RFC 9110 token characters.
constexpr bool is_tchar(unsigned char c)
{
	// Letters, digits and the listed marks; bytes from 0x80 up match none of the tests and are
	// refused.
	if (c >= '0' && c <= '9')
		return true;
	if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
		return true;
	// strchr also finds the terminating NUL of its string, so without the test of c a zero byte
	// would pass as a token character.
	return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

constexpr unsigned char lower(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? c | 0x20 : c;
}

// Folds ASCII letters only, so the locale has no say in which header names match.
bool equal_nocase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

constexpr bool is_ows(char c)
{
	return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && is_ows(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_ows(s.back()))
		s.remove_suffix(1);
	return s;
}

void fail(request *r, uint16_t status)
{
	r->state = request_state::failed;
	r->status = status;
}

// "METHOD SP target SP HTTP/1.x"
void parse_request_line(request *r)
{
	std::string_view line(r->line, r->line_len);
	size_t sp1 = line.find(' ');
	// A line that starts with a space has an empty method, one without a space has no target: both
	// give 400.
	if (sp1 == 0 || sp1 == std::string_view::npos)
		return fail(r, 400);
	std::string_view method = view_part(line, 0, sp1);
	for (char c : method)
		if (!is_tchar(static_cast<unsigned char>(c)))
			return fail(r, 400);
	// Two spaces in a row would make an empty target. A third space further on lands in the
	// version and fails its check.
	size_t sp2 = line.find(' ', sp1 + 1);
	if (sp2 == std::string_view::npos || sp2 == sp1 + 1)
		return fail(r, 400);
	std::string_view target = view_part(line, sp1 + 1, sp2 - sp1 - 1);
	for (char c : target) {
		unsigned char u = static_cast<unsigned char>(c);
		if (u <= 0x20 || u == 0x7f)
			return fail(r, 400);
	}
	std::string_view version = view_part(line, sp2 + 1);
	// The size is tested first, so indexes 5 to 7 exist. In "HTTP/1.1" they are the major digit,
	// the point and the minor digit.
	if (version.size() != 8 || view_part(version, 0, 5) != "HTTP/" || version[6] != '.' ||
	    version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
		return fail(r, 400);
	// A well-formed version of another major number, such as HTTP/2.0, gives 505, a malformed one
	// 400 above.
	if (version[5] != '1')
		return fail(r, 505);
	r->minor = static_cast<uint8_t>(version[7] - '0');
	r->method = method == "GET" ? request_method::get
		  : method == "HEAD" ? request_method::head : request_method::other;
	// Kept as offsets into line, which the header lines leave alone since they go into field.
	// REQUEST_LINE_MAX (1024) keeps both within 16 bits.
	r->target_start = static_cast<uint16_t>(sp1 + 1);
	r->target_len = static_cast<uint16_t>(target.size());
	r->state = request_state::headers;
}

// Sets flags and never clears them, so several Connection lines add up; finish_head weighs them
// once all are in. Unknown options are passed over.
void parse_connection(request *r, std::string_view value)
{
	while (!value.empty()) {
		size_t comma = value.find(',');
		std::string_view option = trim(view_part(value, 0, comma));
		if (equal_nocase(option, "close"))
			r->conn_close = true;
		else if (equal_nocase(option, "keep-alive"))
			r->conn_keep_alive = true;
		if (comma == std::string_view::npos)
			break;
		value.remove_prefix(comma + 1);
	}
}

void parse_content_length(request *r, std::string_view value)
{
	if (value.empty())
		return fail(r, 400);
	uint64_t n = 0;
	for (char c : value) {
		if (c < '0' || c > '9')
			return fail(r, 400);
		// Tested before the multiplication: up to this bound n * 10 + 9 still fits in 64 bits, so
		// a long run of digits cannot wrap round to a small length.
		if (n > (UINT64_MAX - 9) / 10)
			return fail(r, 400);
		n = n * 10 + static_cast<uint64_t>(c - '0');
	}
	// A repeated Content-Length must give the same number, or the end of the body would be
	// ambiguous.
	if (r->seen_length && r->content_length != n)
		return fail(r, 400);
	r->seen_length = true;
	r->content_length = n;
}

// Prometheus's timeout of the scrape, in seconds: digits, optionally a point and more digits.
// Anything else leaves it unknown (0); the request is still served.
void parse_scrape_timeout(request *r, std::string_view value)
{
	// Counted in milliseconds from the first digit: "10.25" goes 1000, 10000, then 200 and 50
	// more, 10250.
	uint64_t ms = 0;
	size_t i = 0;
	for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
		ms = ms * 10 + static_cast<uint64_t>(value[i] - '0') * 1000;
		// Capped at every digit, so that ms cannot overflow; once above the most, further digits
		// keep it above.
		if (ms > REQUEST_SCRAPE_TIMEOUT_MAX_MS)
			ms = REQUEST_SCRAPE_TIMEOUT_MAX_MS + 1;	// counts as the most, however long
	}
	if (i == 0)
		return;
	// What a digit after the point is worth: 100, 10, 1, then 0, so digits past the third are
	// accepted and add nothing.
	uint64_t scale = 100;
	if (i < value.size() && value[i] == '.') {
		for (i++; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
			ms += static_cast<uint64_t>(value[i] - '0') * scale;
			scale /= 10;
		}
	}
	// Text left over, as in "10s", makes the value unreadable and the field keeps what it had.
	if (i != value.size())
		return;
	r->scrape_timeout_ms = static_cast<uint32_t>(ms < REQUEST_SCRAPE_TIMEOUT_MAX_MS ? ms : REQUEST_SCRAPE_TIMEOUT_MAX_MS);
}

// Runs at the empty line, when every header is known, because the outcome must not depend on their
// order.
void finish_head(request *r)
{
	// A body whose end only its coding tells is not read: nothing after it could be found.
	if (r->coded)
		return fail(r, 411);
	if (r->content_length > REQUEST_BODY_MAX)
		return fail(r, 413);
	// From HTTP/1.1 on the connection stays open unless "close" was given; HTTP/1.0 has to ask for
	// "keep-alive". With both options given, "close" wins.
	r->keep_alive = r->minor >= 1 ? !r->conn_close : r->conn_keep_alive && !r->conn_close;
	r->state = request_state::done;
}

// Takes one complete line from field, its line end already removed by request_feed. Unknown names
// are checked for form and otherwise ignored.
void parse_header_line(request *r)
{
	if (r->field_len == 0 && !r->field_cut)
		return finish_head(r);
	std::string_view line(r->field, r->field_len);
	if (is_ows(line.front()))
		return fail(r, 400);		// obsolete line folding
	size_t colon = line.find(':');
	if (colon == std::string_view::npos) {
		// A name longer than what is kept cannot be one of those looked at; it must
		// still be a name, as far as it was kept.
		if (!r->field_cut)
			return fail(r, 400);
		colon = line.size();
	}
	// The name runs right up to the colon, so "Host : x" fails the token check on its space.
	std::string_view name = view_part(line, 0, colon);
	if (name.empty())
		return fail(r, 400);
	for (char c : name)
		if (!is_tchar(static_cast<unsigned char>(c)))
			return fail(r, 400);
	bool connection = equal_nocase(name, "connection");
	bool length = equal_nocase(name, "content-length");
	bool coding = equal_nocase(name, "transfer-encoding");
	bool scrape = equal_nocase(name, "x-prometheus-scrape-timeout-seconds");
	bool encodings = equal_nocase(name, "accept-encoding");
	bool authorization = equal_nocase(name, "authorization");
	if (r->field_cut) {
		if (authorization)
			r->authorization_cut = true;	// no credentials of ours are that long
		else if (connection || length || coding)
			return fail(r, 400);		// too long to be read as such a header
		return;				// an Accept-Encoding or a timeout that long is passed over
	}
	std::string_view value = trim(view_part(line, colon + 1));
	if (connection) {
		parse_connection(r, value);
	} else if (length) {
		parse_content_length(r, value);
	} else if (coding) {
		// Whatever the coding is, finish_head answers 411.
		r->coded = true;
	} else if (encodings) {
		r->gzip = accepts_gzip(value);
	} else if (authorization) {
		// Fits: the value is part of field, which keeps at most REQUEST_FIELD_KEEP bytes. No NUL
		// is added, so authorization_len alone marks its end.
		memcpy(r->authorization, value.data(), value.size());
		r->authorization_len = static_cast<uint16_t>(value.size());
	} else if (scrape) {
		parse_scrape_timeout(r, value);
	}
}

// A weight (RFC 9110 qvalue) of 0: "0", "0.", "0.0", "0.00" or "0.000".
bool zero_weight(std::string_view q)
{
	// A weight that is not one of these forms, "0.0000" included, counts as above 0.
	if (q.empty() || q[0] != '0')
		return false;
	for (size_t i = 1; i < q.size(); i++)
		if ((i == 1 && q[i] != '.') || (i > 1 && q[i] != '0'))
			return false;
	return q.size() <= 5;
}

} // namespace

bool accepts_gzip(std::string_view value)
{
	// Kept apart because a named gzip outranks "*" wherever it stands: "gzip;q=0, *" refuses gzip,
	// "*;q=0.5" alone takes it.
	int gzip = -1, any = -1;	// -1: not named; 0: weight 0; 1: taken
	while (!value.empty()) {
		size_t comma = value.find(',');
		std::string_view item = view_part(value, 0, comma);
		value = comma == std::string_view::npos ? std::string_view() : view_part(value, comma + 1);
		size_t semi = item.find(';');
		std::string_view coding = trim(view_part(item, 0, semi));
		int taken = 1;
		// Walks the parameters after the coding; the last q counts, others are skipped.
		while (semi != std::string_view::npos) {
			item = view_part(item, semi + 1);
			semi = item.find(';');
			std::string_view param = trim(view_part(item, 0, semi));
			if (param.size() >= 2 && lower(static_cast<unsigned char>(param[0])) == 'q' && param[1] == '=')
				taken = zero_weight(trim(view_part(param, 2))) ? 0 : 1;
		}
		// Both names share one result, and one taken naming is enough: "gzip;q=0, x-gzip" takes
		// gzip.
		if (equal_nocase(coding, "gzip") || equal_nocase(coding, "x-gzip"))
			gzip = gzip == 1 ? 1 : taken;
		else if (coding == "*")
			any = taken;
	}
	return gzip == 1 || (gzip < 0 && any == 1);
}

// Needed before the first byte and again before each later request, since request_feed takes
// nothing in the states done and failed. The buffers keep old bytes; the lengths tell what is
// valid.
void request_reset(request *r)
{
	r->state = request_state::line;
	r->status = 0;
	r->method = request_method::other;
	r->minor = 0;
	r->started = r->keep_alive = r->coded = false;
	r->gzip = r->authorization_cut = false;
	r->authorization_len = 0;
	r->conn_close = r->conn_keep_alive = r->seen_length = false;
	r->cr = r->field_cut = false;
	r->content_length = 0;
	r->scrape_timeout_ms = 0;
	r->line_len = r->field_len = r->header_bytes = 0;
	r->target_start = r->target_len = 0;
	r->line[0] = r->field[0] = '\0';
}

// Works byte by byte with all progress in r, so the head may be split between calls at any point,
// even between a carriage return and its newline.
size_t request_feed(request *r, const char *data, size_t len)
{
	size_t i = 0;
	while (i < len && (r->state == request_state::line || r->state == request_state::headers)) {
		char c = data[i++];
		r->started = true;
		// Counted before the byte is looked at, so line ends and bytes too many for field count
		// too.
		if (r->state == request_state::headers && ++r->header_bytes > REQUEST_HEADERS_MAX) {
			fail(r, 431);
			break;
		}
		if (r->cr && c != '\n') {
			fail(r, 400);		// a carriage return only ends a line
			break;
		}
		if (c == '\r') {
			r->cr = true;
			continue;
		}
		if (c == '\n') {
			r->cr = false;
			if (r->state == request_state::line) {
				if (r->line_len == 0) {
					// Empty lines before a request are passed over, counted
					// against the head's limit.
					if (++r->header_bytes > REQUEST_HEADERS_MAX)
						fail(r, 431);
					continue;
				}
				// The buffer has one byte more than REQUEST_LINE_MAX, so the terminator fits after
				// the longest line.
				r->line[r->line_len] = '\0';
				parse_request_line(r);
			} else {
				r->field[r->field_len] = '\0';
				// On the empty line this sets the state to done, which ends the loop right after
				// its newline: the body's first byte stays unread.
				parse_header_line(r);
				r->field_len = 0;
				r->field_cut = false;
			}
			continue;
		}
		// Header values are not checked by character, so a zero byte in one is stopped here.
		if (c == '\0') {
			fail(r, 400);
			break;
		}
		if (r->state == request_state::line) {
			if (r->line_len == REQUEST_LINE_MAX) {
				fail(r, 414);
				break;
			}
			r->line[r->line_len++] = c;
		} else if (r->field_len < REQUEST_FIELD_KEEP) {
			r->field[r->field_len++] = c;
		} else {
			r->field_cut = true;
		}
	}
	// After a failure this includes the byte that caused it.
	return i;
}

} // namespace tl::exporter

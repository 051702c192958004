// exporter_unit_test.cpp - the exporter's request parser, request target, text buffer and exposition, in-process
#include <string.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "exposition.h"
#include "families.h"
#include "request.h"
#include "target.h"
#include "textbuf.h"

using namespace tl::exporter;

namespace {

// ---- request head ----

struct head_case {
	const char *name;
	// A std::string and not a C string, because one case has a NUL byte inside and its length must
	// survive.
	std::string bytes;
	request_state state;
	int status;			// failed: the status
	request_method method;
	bool keep_alive;
	// A null target means that the target is not compared, as for the very long line at the limit.
	const char *target;
};

// The cases shared by the whole-head and the byte-by-byte test. In the rows that fail, just state
// and status count; their method, keep_alive and target are fillers that no check reads.
std::vector<head_case> head_cases()
{
	using enum request_state;
	using enum request_method;
	// The limit rows are exact: "GET /" and " HTTP/1.1" take 14 bytes, so REQUEST_LINE_MAX - 14
	// letters fill the line to the limit without its line end, and one letter more gives 414. The
	// header limit holds for the sum as well as for one line: 2000 lines of 6 bytes are 12000
	// bytes and give 431, and so do endless empty lines before the request. A long Cookie is
	// passed over, while a Connection value too long to keep fails with 400, since the parser has
	// to understand that one.
	return {
		{"plain 1.1 get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", done, 0, get, true, "/metrics"},
		{"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", done, 0, get, true, "/metrics"},
		{"head", "HEAD /metrics HTTP/1.1\r\n\r\n", done, 0, head, true, "/metrics"},
		{"other method", "POST /metrics HTTP/1.1\r\n\r\n", done, 0, other, true, "/metrics"},
		{"1.1 close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", done, 0, get, false, "/"},
		{"1.1 close in a list", "GET / HTTP/1.1\r\nconnection: TE, Close\r\n\r\n", done, 0, get, false, "/"},
		{"1.0 closes", "GET / HTTP/1.0\r\n\r\n", done, 0, get, false, "/"},
		{"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", done, 0, get, true, "/"},
		{"empty lines before", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", done, 0, get, true, "/"},
		// A body of a known length is read and dropped by the server: the connection goes on.
		{"body keeps", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", done, 0, get, true, "/"},
		{"zero length keeps", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", done, 0, get, true, "/"},
		{"body at the limit", "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(REQUEST_BODY_MAX) + "\r\n\r\n",
		 done, 0, get, true, "/"},
		{"body past the limit", "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(REQUEST_BODY_MAX + 1) + "\r\n\r\n",
		 failed, 413, get, false, ""},
		{"chunked needs a length", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", failed, 411, get, false, ""},
		{"two lengths", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", failed, 400, get, false, ""},
		{"bad length", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", failed, 400, get, false, ""},
		{"unfinished", "GET /metrics HTTP/1.1\r\nHost: x\r\n", headers, 0, get, false, "/metrics"},
		{"version 2", "GET / HTTP/2.0\r\n\r\n", failed, 505, get, false, ""},
		{"no version", "GET /\r\n\r\n", failed, 400, get, false, ""},
		{"two spaces", "GET  / HTTP/1.1\r\n\r\n", failed, 400, get, false, ""},
		{"lower-case version", "GET / http/1.1\r\n\r\n", failed, 400, get, false, ""},
		{"bad method byte", "G(T / HTTP/1.1\r\n\r\n", failed, 400, get, false, ""},
		{"bare carriage return", "GET / HTTP/1.1\rX\n\r\n", failed, 400, get, false, ""},
		{"NUL byte", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 25), failed, 400, get, false, ""},
		{"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", failed, 400, get, false, ""},
		{"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", failed, 400, get, false, ""},
		{"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", failed, 400, get, false, ""},
		{"long uninteresting header", "GET / HTTP/1.1\r\nCookie: " + std::string(4000, 'c') + "\r\n\r\n",
		 done, 0, get, true, "/"},
		{"long connection header", "GET / HTTP/1.1\r\nConnection: " + std::string(REQUEST_FIELD_KEEP, 'k') + "\r\n\r\n",
		 failed, 400, get, false, ""},
		{"line at the limit", "GET /" + std::string(REQUEST_LINE_MAX - 14, 'a') + " HTTP/1.1\r\n\r\n",
		 done, 0, get, true, nullptr},
		{"line past the limit", "GET /" + std::string(REQUEST_LINE_MAX - 13, 'a') + " HTTP/1.1\r\n\r\n",
		 failed, 414, get, false, ""},
		{"headers past the limit", "GET / HTTP/1.1\r\n" + std::string(REQUEST_HEADERS_MAX + 1, 'h'),
		 failed, 431, get, false, ""},
		{"many small headers past the limit",
		 [] { std::string s = "GET / HTTP/1.1\r\n"; for (int i = 0; i < 2000; i++) s += "A: b\r\n"; return s + "\r\n"; }(),
		 failed, 431, get, false, ""},
		{"empty lines without end", std::string(REQUEST_HEADERS_MAX + 1, '\n'), failed, 431, get, false, ""},
	};
}

// Feeds the bytes in one call to a freshly reset parser. The count handed back through used tells
// where the parser stopped, which is the end of the head or the point of failure, not necessarily
// the end of the input.
request parse_whole(const std::string &bytes, size_t *used)
{
	request r;
	request_reset(&r);
	*used = request_feed(&r, bytes.data(), bytes.size());
	return r;
}

TEST(RequestHead, ParsesOrRefusesEachCase)
{
	for (const head_case &c : head_cases()) {
		SCOPED_TRACE(c.name);
		size_t used;
		request r = parse_whole(c.bytes, &used);
		ASSERT_EQ(static_cast<int>(r.state), static_cast<int>(c.state));
		// A refused request is judged by its status alone, as the table's other columns hold no
		// expectation for it.
		if (c.state == request_state::failed) {
			EXPECT_EQ(r.status, c.status);
			continue;
		}
		// The finished cases end with the empty line that closes the head, so all their bytes must
		// be taken. The rows with a Content-Length hold no body: the parser is done at the end of
		// the head and leaves the body to its caller.
		if (c.state == request_state::done) {
			EXPECT_EQ(used, c.bytes.size());
			EXPECT_EQ(r.keep_alive, c.keep_alive);
		}
		// The "unfinished" row gets here too: once the request line is complete, method and target
		// can be read although the state is still headers.
		EXPECT_EQ(static_cast<int>(r.method), static_cast<int>(c.method));
		if (c.target) {
			EXPECT_EQ(request_target(&r), c.target);
		}
	}
}

// A connection may deliver a head cut at any place, so the parser must keep its whole state
// between calls. One byte per call cuts at each possible place.
TEST(RequestHead, ByteByByteGivesTheSameAsWhole)
{
	for (const head_case &c : head_cases()) {
		SCOPED_TRACE(c.name);
		size_t used;
		request whole = parse_whole(c.bytes, &used);
		request r;
		request_reset(&r);
		size_t fed = 0;
		// The loop goes on after the parser is done or has failed; from then on a call must take 0
		// bytes, or the sum would pass that of the single call. "plain 1.1 get" has 34 bytes, so
		// 34 calls return 1 each.
		for (size_t i = 0; i < c.bytes.size(); i++)
			fed += request_feed(&r, c.bytes.data() + i, 1);
		EXPECT_EQ(fed, used);
		EXPECT_EQ(static_cast<int>(r.state), static_cast<int>(whole.state));
		// Failures must agree as well: the same status, found at the same byte, however the input
		// was cut.
		EXPECT_EQ(r.status, whole.status);
		EXPECT_EQ(r.keep_alive, whole.keep_alive);
		EXPECT_EQ(request_target(&r), request_target(&whole));
	}
}

TEST(RequestHead, StopsAtTheEndOfTheHeadLeavingTheNextRequest)
{
	// Both heads are 19 bytes long, 15 for the request line and 4 for the two line ends, so the
	// first call must stop at 19 of 38.
	std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
	request r;
	request_reset(&r);
	size_t used = request_feed(&r, two.data(), two.size());
	ASSERT_EQ(r.state, request_state::done);
	EXPECT_EQ(used, two.size() / 2);
	EXPECT_EQ(request_target(&r), "/a");
	// The parser has to be reset between two requests of a connection. The second call then starts
	// at the offset that the first one returned.
	request_reset(&r);
	EXPECT_EQ(request_feed(&r, two.data() + used, two.size() - used), two.size() / 2);
	EXPECT_EQ(request_target(&r), "/b");
	// Nothing more is taken once it is done or failed.
	EXPECT_EQ(request_feed(&r, "x", 1), 0u);
}

TEST(RequestHead, ScrapeTimeoutIsReadInMillisecondsOrLeftUnknown)
{
	// The fraction is cut and not rounded: "3.14159" gives 3141, and "0.0005" falls below a
	// millisecond and gives 0, the same value as unknown. Digits may be missing after the point
	// but not before it, and huge values stop at the maximum instead of overflowing.
	const struct {
		const char *value;
		uint32_t ms;
	} cases[] = {
		{"10", 10000}, {"2", 2000}, {"1.25", 1250}, {" 0.5 ", 500}, {"0.0005", 0}, {"3.14159", 3141},
		{"99999999999999999999", REQUEST_SCRAPE_TIMEOUT_MAX_MS}, {"3600.5", REQUEST_SCRAPE_TIMEOUT_MAX_MS},
		{"", 0}, {"abc", 0}, {"1e3", 0}, {"-2", 0}, {"2s", 0}, {".5", 0}, {"1.", 1000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// The header name is in odd case, and nothing stands between the colon and the value, so
		// the spaces in " 0.5 " are the ones that test the trimming.
		std::string head = std::string("GET /metrics HTTP/1.1\r\nx-prometheus-SCRAPE-timeout-seconds:") + c.value + "\r\n\r\n";
		size_t used;
		request r = parse_whole(head, &used);
		// A timeout that can't be read must not cost the request: it still finishes, with 0 for
		// the timeout.
		ASSERT_EQ(r.state, request_state::done);
		EXPECT_EQ(r.scrape_timeout_ms, c.ms);
	}
	// A line too long to be read is no timeout, and no failed request either.
	size_t used;
	request r = parse_whole("GET / HTTP/1.1\r\nX-Prometheus-Scrape-Timeout-Seconds: " + std::string(2000, '1') + "\r\n\r\n", &used);
	EXPECT_EQ(r.state, request_state::done);
	EXPECT_EQ(r.scrape_timeout_ms, 0u);
	// Each request of a connection has its own.
	request_reset(&r);
	EXPECT_EQ(r.scrape_timeout_ms, 0u);
}

// ---- request target ----

TEST(RequestHead, AcceptEncodingTakesGzipWhenNamedOrStarredAboveZero)
{
	// An entry that names gzip outweighs the star, so "gzip;q=0, *" is a refusal. Any spelling of
	// zero refuses, "0." and "0.000" included, and names are compared whole, so "gzipped" is not
	// gzip.
	struct {
		const char *value;
		bool gzip;
	} cases[] = {
		{"gzip", true}, {"GZIP", true}, {"x-gzip", true}, {"deflate, gzip;q=0.5", true},
		{"gzip;q=1.0", true}, {"gzip; q=0.001", true}, {"*", true}, {"br, *;q=0.1", true},
		{"gzip;q=0", false}, {"gzip; q=0.000", false}, {"gzip;Q=0.", false}, {"*;q=0", false},
		{"gzip;q=0, *", false}, {"identity", false}, {"deflate", false}, {"", false}, {"gzipped", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(accepts_gzip(c.value), c.gzip);
		// The same value goes through the parser too, which shows that the header reaches
		// accepts_gzip unchanged and that the answer lands in the request.
		request r = [&] {
			size_t used;
			return parse_whole(std::string("GET / HTTP/1.1\r\nAccept-Encoding: ") + c.value + "\r\n\r\n", &used);
		}();
		EXPECT_EQ(r.state, request_state::done);
		EXPECT_EQ(r.gzip, c.gzip);
	}
	// Too long to be kept: passed over, the request goes on without gzip.
	size_t used;
	// The value begins with a plain "gzip," and is then padded past what the parser keeps. Unlike
	// an overlong Connection header, which fails with 400, this one can be ignored, as answering
	// without compression is still correct.
	request r = parse_whole("GET / HTTP/1.1\r\nAccept-Encoding: gzip," + std::string(REQUEST_FIELD_KEEP, ' ') +
				"\r\n\r\n", &used);
	EXPECT_EQ(r.state, request_state::done);
	EXPECT_FALSE(r.gzip);
}

TEST(RequestTarget, PathAndModules)
{
	struct tcase {
		const char *target;
		target_result result;
		std::vector<std::string> modules;
	};
	using enum target_result;
	// Escapes are decoded in names as well as values: "mod%75le" is "module", "%2E" a dot and "+"
	// a space. Other parameters are ignored and a repeated module counts once. A module parameter
	// without a value, with a broken escape or with a NUL is bad, and the path must match exactly,
	// without a trailing slash or a host.
	const tcase cases[] = {
		{"/metrics", metrics, {}},
		{"/metrics?", metrics, {}},
		{"/metrics?module=core.routing.olsr", metrics, {"core.routing.olsr"}},
		{"/metrics?module=a&module=b&module=a", metrics, {"a", "b"}},
		{"/metrics?x=1&module=a%2Eb&y", metrics, {"a.b"}},
		{"/metrics?mod%75le=a+b", metrics, {"a b"}},
		{"/metrics?modules=a", metrics, {}},
		{"/metrics?module=", bad, {}},
		{"/metrics?module", bad, {}},
		{"/metrics?module=%zz", bad, {}},
		{"/metrics?module=%4", bad, {}},
		{"/metrics?module=a%00b", bad, {}},
		{"/metrics/", not_found, {}},
		{"/", not_found, {}},
		{"/metricsx?module=a", not_found, {}},
		{"http://host/metrics", not_found, {}},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.target);
		selection sel;
		ASSERT_EQ(static_cast<int>(parse_target(c.target, &sel)), static_cast<int>(c.result));
		// The selection has a meaning just for an accepted target, so refused ones end here.
		if (c.result != metrics)
			continue;
		ASSERT_EQ(sel.count, c.modules.size());
		// Names are kept in the order in which they first appear in the query.
		for (size_t i = 0; i < c.modules.size(); i++)
			EXPECT_EQ(selection_name(&sel, i), c.modules[i]);
	}
}

TEST(RequestTarget, AtMostSoManyModules)
{
	std::string t = "/metrics?";
	// The names must differ, because repeats are merged and would never fill the selection. The
	// "&" left at the end adds an empty parameter, which is ignored, and lets the next test append
	// one more module directly.
	for (size_t i = 0; i < SELECTION_MAX; i++)
		t += "module=m" + std::to_string(i) + "&";
	selection sel;
	EXPECT_EQ(parse_target(t, &sel), target_result::metrics);
	EXPECT_EQ(sel.count, SELECTION_MAX);
	EXPECT_EQ(parse_target(t + "module=one-more", &sel), target_result::bad);
}

// ---- text buffer ----

std::string label_text(std::string_view value)
{
	textbuf b;
	textbuf_init(&b, 1 << 20);
	textbuf_guard g{&b};
	textbuf_append_label_value(&b, value);
	// The string is built from pointer and length before g and b go out of scope, so the caller
	// holds a copy of its own.
	return std::string(textbuf_text(&b), b.len);
}

TEST(TextBuffer, LabelValuesAreEscapedAndValidUtf8)
{
	// Backslash, quote and newline are escaped; tab and carriage return pass unchanged. Bytes of a
	// broken sequence are written one by one: "\xe2\x82" lacks its third byte and becomes two
	// \xNN, each with its backslash doubled. Overlong forms (c0 af for a slash) and surrogates (ed
	// a0 80) count as broken even though their bit pattern looks like UTF-8.
	const std::pair<std::string, std::string> cases[] = {
		{"plain", "plain"},
		{"a\\b", "a\\\\b"},
		{"say \"hi\"", "say \\\"hi\\\""},
		{"two\nlines", "two\\nlines"},
		{"tab\tcr\r", "tab\tcr\r"},
		{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1"},
		// A byte that is not part of UTF-8 as \xNN (its backslash escaped in the text).
		{"bad \xff end", "bad \\\\xff end"},
		{"cut \xe2\x82", "cut \\\\xe2\\\\x82"},
		{"cut \xf0\x9f\x93 x", "cut \\\\xf0\\\\x9f\\\\x93 x"},
		{"overlong \xc0\xaf", "overlong \\\\xc0\\\\xaf"},
		{"surrogate \xed\xa0\x80", "surrogate \\\\xed\\\\xa0\\\\x80"},
		{"caf\xc3\xa9 \xc3", "caf\xc3\xa9 \\\\xc3"},
	};
	for (const auto &[in, want] : cases)
		EXPECT_EQ(label_text(in), want) << in;
}

TEST(TextBuffer, NumbersReadBackExactly)
{
	textbuf b;
	textbuf_init(&b, 1 << 20);
	textbuf_guard g{&b};
	// The smallest value has no positive counterpart in 64 bits, so it can't be written by
	// negating it and printing the digits.
	textbuf_append_int(&b, INT64_MIN);
	textbuf_append_char(&b, ' ');
	textbuf_append_int(&b, INT64_MAX);
	textbuf_append_char(&b, ' ');
	textbuf_append_double(&b, 0.623);
	textbuf_append_char(&b, ' ');
	// The sum is not the double nearest to 0.3, and 17 digits are needed to tell the two apart.
	textbuf_append_double(&b, 0.1 + 0.2);
	textbuf_append_char(&b, ' ');
	// Infinities and NaN must come out in the spelling of the Prometheus text format, which
	// differs from what printf writes.
	textbuf_append_double(&b, 1.0 / 0.0);
	textbuf_append_char(&b, ' ');
	textbuf_append_double(&b, -1.0 / 0.0);
	textbuf_append_char(&b, ' ');
	textbuf_append_double(&b, __builtin_nan(""));
	EXPECT_EQ(std::string(textbuf_text(&b), b.len),
		  "-9223372036854775808 9223372036854775807 0.623 0.30000000000000004 +Inf -Inf NaN");
}

TEST(TextBuffer, DoublesReadBackToThemselves)
{
	// Pins the form of the text as well as its value: 1e15 is written out in digits, 1e20 with an
	// exponent. The smallest double keeps 17 digits although "5e-324" would read back to it too.
	const std::pair<double, const char *> cases[] = {
		{0.623, "0.623"}, {12.034, "12.034"}, {0.000501, "0.000501"}, {-2.5, "-2.5"}, {1e15, "1000000000000000"},
		{4182 / 1024.0, "4.083984375"}, {1.0 / 3, "0.3333333333333333"}, {1e20, "1e+20"}, {-1e-300, "-1e-300"}, {0.1 + 0.2, "0.30000000000000004"},
		{5e-324, "4.9406564584124654e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-0.0, "-0"},
	};
	for (const auto &[value, want] : cases) {
		textbuf b;
		textbuf_init(&b, 1 << 10);
		textbuf_guard g{&b};
		textbuf_append_double(&b, value);
		std::string text(textbuf_text(&b), b.len);
		EXPECT_EQ(text, want);
		// Comparing doubles takes -0.0 and 0.0 as equal, so the sign of "-0" is checked by the
		// text comparison above alone.
		EXPECT_EQ(strtod(text.c_str(), nullptr), value) << text;
	}
	for (int i = 0; i < 100000; i++) {
		// Spreads the values over 0 to about 100 with uneven digits: i = 1 gives 7.919 + 0.0000001
		// = 7.9190001. The largest product, 99999 * 7919 = 791892081, still fits an int.
		double value = (i * 7919 % 100003) / 1000.0 + i * 1e-7;
		textbuf b;
		textbuf_init(&b, 1 << 10);
		textbuf_guard g{&b};
		textbuf_append_double(&b, value);
		// An ASSERT, so that a broken conversion reports its first value and not up to 100000 of
		// them.
		ASSERT_EQ(strtod(std::string(textbuf_text(&b), b.len).c_str(), nullptr), value);
	}
}

TEST(TextBuffer, StopsAtItsLimit)
{
	textbuf b;
	textbuf_init(&b, 10000);
	textbuf_guard g{&b};
	// 1001 appends of 10 bytes are 10010, so the last one can't fit into 10000.
	for (int i = 0; i < 1001; i++)
		textbuf_append(&b, "0123456789");
	EXPECT_TRUE(b.failed);
	EXPECT_LE(b.len, 10000u);
	// Clearing must lift the failed mark too, or a buffer that was once too small would refuse its
	// next text as well.
	textbuf_clear(&b);
	EXPECT_FALSE(b.failed);
}

// Every kind of append, small limits included (below the first allocation's size): the text
// never passes the limit, and what was written is the start of the same appends without one.
TEST(TextBuffer, NoAppendPassesASmallLimit)
{
	// Cycles through the five kinds of append until the buffer fails. Of the label values, i = 1
	// takes the plain one and i = 6 the one that needs escapes, which grows while it is written.
	// The 400 rounds write at least 400 * 41 = 16400 bytes through the first kind alone, more than
	// the largest limit tried below.
	auto fill = [](textbuf *b) {
		for (int i = 0; i < 2000 && !b->failed; i++) {
			switch (i % 5) {
			case 0: textbuf_append(b, "tarnlet_netdev_rx_bytes_total{interface=\""); break;
			case 1: textbuf_append_label_value(b, i % 2 ? "wlan0-mesh" : "a\"b\\c\nd\xff"); break;
			case 2: textbuf_append_int(b, INT64_MIN + i); break;
			case 3: textbuf_append_double(b, 1.0 / (i + 3)); break;
			default: textbuf_append_char(b, '\n'); break;
			}
		}
	};
	textbuf whole;
	textbuf_init(&whole, 1 << 20);
	textbuf_guard gw{&whole};
	fill(&whole);
	// The complete text is the yardstick for the limited ones, so it has to be complete itself.
	ASSERT_FALSE(whole.failed);
	// 4095 and 4097 lie on either side of 4096, where rounding up an allocation could step over
	// the limit.
	for (size_t limit : {1u, 10u, 100u, 1000u, 4095u, 4097u, 10000u}) {
		textbuf b;
		textbuf_init(&b, limit);
		textbuf_guard g{&b};
		fill(&b);
		EXPECT_TRUE(b.failed) << limit;
		EXPECT_LE(b.len, limit);
		// The limit binds the memory held and not just the text in it.
		EXPECT_LE(b.cap, limit);
		// Whether the append that failed left a part behind or nothing, the text must be a prefix
		// of the full one: no later piece may follow a gap.
		EXPECT_EQ(std::string(textbuf_text(&b), b.len), std::string(textbuf_text(&whole), b.len)) << limit;
	}
}

// ---- exposition ----

struct reply {
	// Zeroed first, since blob_buf_init looks at the buffer pointer and size already there. The
	// struct must not be copied: both copies would free the same memory.
	blob_buf b{};
	explicit reply(const char *json)
	{
		blob_buf_init(&b, 0);
		// An EXPECT, because an ASSERT returns from its function and can't be used in a
		// constructor.
		EXPECT_TRUE(blobmsg_add_json_from_string(&b, json)) << json;
	}
	~reply() { blob_buf_free(&b); }
};

// Runs the path of a scrape without a bus or a socket: JSON becomes a blob message, the query a
// selection, and expose_reply writes both to text. The default query names no module, which means
// all of them. r has to live until expose_reply has returned, since the message it reads belongs
// to r.
std::string expose(const char *json, const char *query = "/metrics", bool stations = true)
{
	reply r(json);
	selection sel;
	EXPECT_EQ(parse_target(query, &sel), target_result::metrics);
	exposition_options opt{stations};
	textbuf b;
	textbuf_init(&b, 1 << 24);
	textbuf_guard g{&b};
	expose_reply(&b, r.b.head, &sel, &opt);
	EXPECT_FALSE(b.failed);
	return std::string(textbuf_text(&b), b.len);
}

// Picks the sample lines of one family out of an exposition, in their order. The text must end
// with a newline, because the search goes on at the position after the last one found.
std::vector<std::string> samples_of(const std::string &text, const std::string &family)
{
	std::vector<std::string> out;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end - at);
		at = end + 1;
		// The character after the name decides, so a family whose name merely begins with the one
		// asked for is not taken. HELP and TYPE lines start with "#" and fail the match at
		// position 0. For a line as short as the name, the index reads the string's terminator,
		// which matches neither.
		if (line.rfind(family, 0) == 0 && (line[family.size()] == ' ' || line[family.size()] == '{'))
			out.push_back(line);
	}
	return out;
}

TEST(Exposition, OlsrDataGivesItsFamiliesInOneGroupEach)
{
	// The two costs differ in type on purpose: 2.655273 is a fraction and is written as it stands,
	// while the whole number 4182 is taken in units of 1/1024 and becomes 4.083984375.
	std::string text = expose(R"({"core.routing.olsr": {"router_id": "10.96.1.1",
		"exported_routes": [{"dst_prefix": "10.95.14.0/24"}],
		"link_local": ["10.96.1.1%ab9", "10.96.2.1%ac9"],
		"neighbours": [{"address": "10.96.1.2", "lq": 0.623, "ilq": 0.604, "cost": 2.655273, "interface": "ab9"},
			       {"address": "10.96.2.3", "lq": 0.611, "ilq": 0.399, "cost": 4182, "interface": "ac9"}],
		"_meta": {"version": 1}}})");
	// The whole text is compared, which pins the order of the families, one HELP and TYPE per
	// family, and the samples of both neighbours side by side below them. No tarnlet_module_value
	// appears, as a family took each of the numbers.
	EXPECT_EQ(text,
		"# HELP tarnlet_agent_up Whether the agent answered this scrape's get_data call (1) or could not be reached (0).\n"
		"# TYPE tarnlet_agent_up gauge\n"
		"tarnlet_agent_up 1\n"
		"# HELP tarnlet_agent_omitted_modules Modules the agent left out of its reply because it would have exceeded the bus message size.\n"
		"# TYPE tarnlet_agent_omitted_modules gauge\n"
		"tarnlet_agent_omitted_modules 0\n"
		"# HELP tarnlet_module_version Version of each module in the agent's reply.\n"
		"# TYPE tarnlet_module_version gauge\n"
		"tarnlet_module_version{module=\"core.routing.olsr\"} 1\n"
		"# HELP tarnlet_olsr_up Whether the last acquisition read the OLSR daemon's answer (1) or not (0).\n"
		"# TYPE tarnlet_olsr_up gauge\n"
		"tarnlet_olsr_up 1\n"
		"# HELP tarnlet_olsr_link_local_addresses Interface addresses the OLSR daemon runs on.\n"
		"# TYPE tarnlet_olsr_link_local_addresses gauge\n"
		"tarnlet_olsr_link_local_addresses 2\n"
		"# HELP tarnlet_olsr_exported_routes Networks this node announces into OLSR (HNA).\n"
		"# TYPE tarnlet_olsr_exported_routes gauge\n"
		"tarnlet_olsr_exported_routes 1\n"
		"# HELP tarnlet_olsr_neighbours Links of this node to OLSR neighbours.\n"
		"# TYPE tarnlet_olsr_neighbours gauge\n"
		"tarnlet_olsr_neighbours 2\n"
		"# HELP tarnlet_olsr_info The OLSR daemon's main address.\n"
		"# TYPE tarnlet_olsr_info gauge\n"
		"tarnlet_olsr_info{router_id=\"10.96.1.1\"} 1\n"
		"# HELP tarnlet_olsr_neighbour_link_quality_ratio Link quality of the link to the neighbour, as this node sees it (0 to 1).\n"
		"# TYPE tarnlet_olsr_neighbour_link_quality_ratio gauge\n"
		"tarnlet_olsr_neighbour_link_quality_ratio{address=\"10.96.1.2\",interface=\"ab9\"} 0.623\n"
		"tarnlet_olsr_neighbour_link_quality_ratio{address=\"10.96.2.3\",interface=\"ac9\"} 0.611\n"
		"# HELP tarnlet_olsr_neighbour_inverse_link_quality_ratio Link quality of the link as the neighbour sees it (0 to 1).\n"
		"# TYPE tarnlet_olsr_neighbour_inverse_link_quality_ratio gauge\n"
		"tarnlet_olsr_neighbour_inverse_link_quality_ratio{address=\"10.96.1.2\",interface=\"ab9\"} 0.604\n"
		"tarnlet_olsr_neighbour_inverse_link_quality_ratio{address=\"10.96.2.3\",interface=\"ac9\"} 0.399\n"
		"# HELP tarnlet_olsr_neighbour_link_cost Cost (expected transmission count) of the link to the neighbour.\n"
		"# TYPE tarnlet_olsr_neighbour_link_cost gauge\n"
		"tarnlet_olsr_neighbour_link_cost{address=\"10.96.1.2\",interface=\"ab9\"} 2.655273\n"
		"tarnlet_olsr_neighbour_link_cost{address=\"10.96.2.3\",interface=\"ac9\"} 4.083984375\n");
}

TEST(Exposition, CountsAreZeroAndUpIsZeroWhenTheDaemonIsDown)
{
	// Here the modules answered but the data of their daemons is absent. An empty link_local list
	// does not make babel count as up.
	std::string text = expose(R"({"core.routing.babel": {"link_local": [], "_meta": {"version": 1}},
				     "core.routing.olsr": {"_meta": {"version": 1}}})");
	for (const char *zero : {"tarnlet_babel_up 0", "tarnlet_babel_neighbours 0", "tarnlet_babel_exported_routes 0",
				 "tarnlet_babel_link_local_addresses 0", "tarnlet_olsr_up 0", "tarnlet_olsr_neighbours 0"})
		EXPECT_NE(text.find(std::string(zero) + "\n"), std::string::npos) << zero;
	// The underscore at the end keeps this from matching tarnlet_babel_neighbours, which is
	// present with the value 0.
	EXPECT_EQ(text.find("tarnlet_babel_neighbour_"), std::string::npos);
	// Searching the whole text, and not just samples, shows that a family without samples leaves
	// out its HELP and TYPE too.
	EXPECT_EQ(text.find("_info"), std::string::npos);
	EXPECT_EQ(text.find("tarnlet_module_value"), std::string::npos);
}

TEST(Exposition, BabelUnitsAndRepeatedNeighboursOnce)
{
	std::string text = expose(R"({"core.routing.babel": {"link_local": ["fe80::1"], "router_id": "1:2:3:4",
		"neighbours": [{"address": "fe80::2", "interface": "wlan0", "reachability": 65408, "rxcost": 96,
				"txcost": 100, "rtt": 12034, "rttcost": 0, "cost": 96},
			       {"address": "fe80::2", "interface": "wlan0", "rxcost": 1},
			       {"address": "fe80::2", "interface": "wlan1", "rxcost": 2}],
		"exported_routes": [{"dst_prefix": "10.0.0.0/24", "src_prefix": "::/0", "metric": 0}]}})");
	// The second entry has the same address and interface as the first. Writing it would give two
	// samples of one series, so the first entry wins and its 96 stays; wlan1 makes the third entry
	// a series of its own.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_rxcost"),
		  (std::vector<std::string>{
			  "tarnlet_babel_neighbour_rxcost{address=\"fe80::2\",interface=\"wlan0\"} 96",
			  "tarnlet_babel_neighbour_rxcost{address=\"fe80::2\",interface=\"wlan1\"} 2"}));
	// The round-trip time comes in microseconds: 12034 / 1000000 = 0.012034 seconds.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_rtt_seconds"),
		  (std::vector<std::string>{"tarnlet_babel_neighbour_rtt_seconds{address=\"fe80::2\",interface=\"wlan0\"} 0.012034"}));
	// Reachability is a 16-bit history, and the ratio is its share of set bits: 65408 is 0xff80,
	// with 9 bits set, and 9 / 16 = 0.5625.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_reachability_ratio"),
		  (std::vector<std::string>{"tarnlet_babel_neighbour_reachability_ratio{address=\"fe80::2\",interface=\"wlan0\"} 0.5625"}));
	// A metric of 0 is a value like others and must not be taken for a missing one.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_exported_route_metric"),
		  (std::vector<std::string>{"tarnlet_babel_exported_route_metric{dst_prefix=\"10.0.0.0/24\",src_prefix=\"::/0\"} 0"}));
	// The count covers the entries of the list, so the repeated neighbour is in it although it has
	// no samples of its own.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbours"), (std::vector<std::string>{"tarnlet_babel_neighbours 3"}));
	EXPECT_EQ(samples_of(text, "tarnlet_babel_up"), (std::vector<std::string>{"tarnlet_babel_up 1"}));
	EXPECT_EQ(samples_of(text, "tarnlet_babel_info"), (std::vector<std::string>{"tarnlet_babel_info{router_id=\"1:2:3:4\"} 1"}));
}

TEST(Exposition, WrongTypesAreLeftOutOrGoToTheGenericRule)
{
	// Almost each member has a type its family does not expect. The aim is that nothing breaks the
	// text and that no number gets lost: what a family can't use turns up under
	// tarnlet_module_value with its path.
	std::string text = expose(R"({"core.routing.olsr": {"router_id": 17, "neighbours": {"a": 1},
		"link_local": "x", "exported_routes": [1, "two", {"dst_prefix": 3}]},
		"core.routing.babel": {"neighbours": [{"address": 5, "rxcost": "96", "txcost": true, "rtt": 1.5,
						      "reachability": 1.5}, 7]}})");
	EXPECT_EQ(samples_of(text, "tarnlet_olsr_info"), std::vector<std::string>{});
	// A table in place of the list is counted by its members, here one; the string in link_local
	// counts as 0.
	EXPECT_EQ(samples_of(text, "tarnlet_olsr_neighbours"), (std::vector<std::string>{"tarnlet_olsr_neighbours 1"}));
	EXPECT_EQ(samples_of(text, "tarnlet_olsr_link_local_addresses"), (std::vector<std::string>{"tarnlet_olsr_link_local_addresses 0"}));
	// "96" is text and not a number, so neither the family nor the generic rule writes it.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_rxcost"), std::vector<std::string>{});
	// true is written as 1. The address is the number 5, which can't be a label, so the label
	// stays empty and the 5 goes to the generic rule.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_txcost"),
		  (std::vector<std::string>{"tarnlet_babel_neighbour_txcost{address=\"\",interface=\"\"} 1"}));
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_rtt_seconds"),
		  (std::vector<std::string>{"tarnlet_babel_neighbour_rtt_seconds{address=\"\",interface=\"\"} 0.0000015"}));
	// 1.5 is no bit history, so the ratio is left out and the number appears in the generic list
	// below.
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_reachability_ratio"), std::vector<std::string>{});
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{
			  "tarnlet_module_value{module=\"core.routing.olsr\",path=\"/router_id\"} 17",
			  "tarnlet_module_value{module=\"core.routing.olsr\",path=\"/neighbours/a\"} 1",
			  "tarnlet_module_value{module=\"core.routing.olsr\",path=\"/exported_routes/0\"} 1",
			  "tarnlet_module_value{module=\"core.routing.olsr\",path=\"/exported_routes/2/dst_prefix\"} 3",
			  "tarnlet_module_value{module=\"core.routing.babel\",path=\"/neighbours/0/address\"} 5",
			  "tarnlet_module_value{module=\"core.routing.babel\",path=\"/neighbours/0/reachability\"} 1.5",
			  "tarnlet_module_value{module=\"core.routing.babel\",path=\"/neighbours/1\"} 7"}));
}

TEST(Exposition, UnknownModulesThroughTheGenericRule)
{
	// Paths follow JSON Pointer: a slash in a name becomes ~1 and a tilde ~0, so "a/b" and "c~d"
	// give /a~1b/c~0d. Strings and null give no sample, but null keeps its place in the list,
	// which is why f is found under index 2.
	std::string text = expose(R"({"core.test.x": {"seq": 3, "ok": true, "name": "n", "a/b": {"c~d": 2.5, "e": [1, null, {"f": -4}]},
		"_meta": {"version": 7, "other": 1}}, "_omitted": ["core.big", "core.bigger"]})");
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{
			  "tarnlet_module_value{module=\"core.test.x\",path=\"/seq\"} 3",
			  "tarnlet_module_value{module=\"core.test.x\",path=\"/ok\"} 1",
			  "tarnlet_module_value{module=\"core.test.x\",path=\"/a~1b/c~0d\"} 2.5",
			  "tarnlet_module_value{module=\"core.test.x\",path=\"/a~1b/e/0\"} 1",
			  "tarnlet_module_value{module=\"core.test.x\",path=\"/a~1b/e/2/f\"} -4",
			  "tarnlet_module_value{module=\"core.test.x\",path=\"/_meta/other\"} 1"}));
	// The version in _meta has a family of its own; the other members of _meta go through the
	// generic rule above.
	EXPECT_EQ(samples_of(text, "tarnlet_module_version"),
		  (std::vector<std::string>{"tarnlet_module_version{module=\"core.test.x\"} 7"}));
	EXPECT_EQ(samples_of(text, "tarnlet_agent_omitted_modules"),
		  (std::vector<std::string>{"tarnlet_agent_omitted_modules 2"}));
}

// The CPU times: one family whose samples carry the CPU and the mode, the mode being the
// member's name; a mode an entry lacks (or holds no number for) gives no sample, and what no
// family reads goes to the generic rule.
TEST(Exposition, CpuTimesAreOneFamilyWithTheModeAsALabel)
{
	// The times are divided by 1000: 51290 becomes 51.29. The second "cpu0" entry would repeat a
	// series and is dropped, and the entry without a name gets an empty cpu label.
	std::string text = expose(R"({"core.kernel": {"cpus": [
		{"name": "cpu0", "user": 51290, "nice": 0, "system": 13170, "idle": 802990, "iowait": 250,
		 "irq": 0, "softirq": 2010, "steal": 5},
		{"name": "cpu1", "user": 1500, "system": "x", "idle": 20, "guest": 3},
		{"name": "cpu0", "user": 7}, {"idle": 1}]}})");
	EXPECT_EQ(samples_of(text, "tarnlet_kernel_cpu_seconds_total"),
		  (std::vector<std::string>{
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"user\"} 51.29",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"nice\"} 0",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"system\"} 13.17",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"idle\"} 802.99",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"iowait\"} 0.25",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"irq\"} 0",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"softirq\"} 2.01",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"steal\"} 0.005",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu1\",mode=\"user\"} 1.5",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu1\",mode=\"idle\"} 0.02",
			  "tarnlet_kernel_cpu_seconds_total{cpu=\"\",mode=\"idle\"} 0.001"}));
	// One group: HELP and TYPE once, right before the first sample.
	size_t type = text.find("# TYPE tarnlet_kernel_cpu_seconds_total counter\n"
				"tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"user\"} 51.29\n");
	EXPECT_NE(type, std::string::npos);
	// Starting one character further on finds just a second TYPE line, which there must not be.
	EXPECT_EQ(text.find("# TYPE tarnlet_kernel_cpu_seconds_total", type + 1), std::string::npos);
	// The last HELP of this family before the TYPE line must also be the last HELP of any family
	// there; another family's HELP in between would make the two positions differ.
	EXPECT_EQ(text.rfind("# HELP tarnlet_kernel_cpu_seconds_total ", type), text.rfind("# HELP ", type));
	// Of the leftovers, just guest is written: the text "x" is no number, and the 7 of the
	// repeated cpu0 entry counts as read.
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{"tarnlet_module_value{module=\"core.kernel\",path=\"/cpus/1/guest\"} 3"}));
	// Counts list entries, with the repeat and the nameless one: 4.
	EXPECT_EQ(samples_of(text, "tarnlet_kernel_cpus"), (std::vector<std::string>{"tarnlet_kernel_cpus 4"}));

	// Every number of the entries read: the generic rule has nothing left there.
	text = expose(R"({"core.kernel": {"cpus": [{"name": "cpu0", "user": 1, "idle": 2}]}})");
	EXPECT_EQ(samples_of(text, "tarnlet_kernel_cpu_seconds_total"),
		  (std::vector<std::string>{"tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"user\"} 0.001",
					    "tarnlet_kernel_cpu_seconds_total{cpu=\"cpu0\",mode=\"idle\"} 0.002"}));
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"), std::vector<std::string>{});
}

// More modules than one exposition writes: the ones past the limit count as omitted, and
// "_omitted" behind them is still read (its modules count as well).
TEST(Exposition, ModulesPastTheLimitCountAsOmittedAndOmittedIsFoundBehindThem)
{
	// Tried at the limit, one past it and far past it. One past it gives 2 + 1 = 3 omitted
	// modules.
	for (size_t modules : {EXPOSITION_MODULES_MAX, EXPOSITION_MODULES_MAX + 1, size_t{300}}) {
		SCOPED_TRACE(modules);
		std::string doc = "{";
		for (size_t i = 0; i < modules; i++)
			doc += "\"core.m" + std::to_string(i) + "\": {\"v\": " + std::to_string(i) + "}, ";
		doc += "\"_omitted\": [\"core.big\", \"core.bigger\"]}";
		std::string text = expose(doc.c_str());
		// std::min keeps the unsigned subtraction from going below 0 when there are no more
		// modules than the limit.
		size_t past = modules - std::min(modules, EXPOSITION_MODULES_MAX);
		EXPECT_EQ(samples_of(text, "tarnlet_agent_omitted_modules"),
			  (std::vector<std::string>{"tarnlet_agent_omitted_modules " + std::to_string(2 + past)}));
		std::vector<std::string> values = samples_of(text, "tarnlet_module_value");
		EXPECT_EQ(values.size(), std::min(modules, EXPOSITION_MODULES_MAX));
		// Each module's value is its index, so the last sample shows that the first modules of the
		// reply were kept, in order, and the tail dropped.
		EXPECT_EQ(values.back(), "tarnlet_module_value{module=\"core.m" +
					 std::to_string(std::min(modules, EXPOSITION_MODULES_MAX) - 1) + "\",path=\"/v\"} " +
					 std::to_string(std::min(modules, EXPOSITION_MODULES_MAX) - 1));
	}
	// A selection names fewer than the limit: the modules it leaves out never count.
	std::string doc = "{";
	// 300 modules again, but two are selected, one of them the last. It must still be found, so
	// modules that are not selected may not use up the limit.
	for (size_t i = 0; i < 300; i++)
		doc += "\"core.m" + std::to_string(i) + "\": {\"v\": 1}, ";
	doc += "\"_omitted\": []}";
	std::string sel = "/metrics?module=core.m299&module=core.m5";
	EXPECT_EQ(samples_of(expose(doc.c_str(), sel.c_str()), "tarnlet_agent_omitted_modules"),
		  (std::vector<std::string>{"tarnlet_agent_omitted_modules 0"}));
}

TEST(Exposition, SelectionKeepsOnlyTheNamedModules)
{
	// The selection filters and does not sort: core.c is asked for first, but the samples keep the
	// order of the reply.
	const char *doc = R"({"core.a": {"v": 1}, "core.b": {"v": 2}, "core.c": {"v": 3}, "_omitted": ["core.d", "core.e"]})";
	std::string text = expose(doc, "/metrics?module=core.c&module=core.a&module=core.d");
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{"tarnlet_module_value{module=\"core.a\",path=\"/v\"} 1",
					    "tarnlet_module_value{module=\"core.c\",path=\"/v\"} 3"}));
	// core.d is named in the query and counts; core.e is omitted too, but nobody asked for it.
	EXPECT_EQ(samples_of(text, "tarnlet_agent_omitted_modules"),
		  (std::vector<std::string>{"tarnlet_agent_omitted_modules 1"}));
}

// Interfaces named with bytes that are not UTF-8 (0xff, 0xfe) stay two series, their bytes as
// \xNN; a name holding the text \xff reads as the first and is left out as its repeat. The same
// for member names in the generic rule's paths, and for module names.
TEST(Exposition, BytesThatAreNotUtf8StayDistinctAndRepeatsAreJudgedAsWritten)
{
	// In "d\\\\xff" two levels of escapes are undone, C++ and then JSON, which leaves the text
	// d\xff. Written out, it equals the label of the raw byte 0xff, so index 3 is dropped.
	// Comparing the raw names would let both through and give the same series twice. The second
	// module is left out whole for the same reason, so no 5 appears.
	std::string text = expose("{\"core.netdev\": {\"interfaces\": [{\"name\": \"d\xff\", \"index\": 1}, "
				  "{\"name\": \"d\xfe\", \"index\": 2}, {\"name\": \"d\\\\xff\", \"index\": 3}, "
				  "{\"name\": \"caf\xc3\xa9\", \"index\": 4}]}, "
				  "\"core.test\xff\": {\"m\xff\": 1, \"m\xfe\": 2, \"m\\\\xff\": 3, \"ok\": 4}, "
				  "\"core.test\\\\xff\": {\"v\": 5}}");
	EXPECT_EQ(samples_of(text, "tarnlet_netdev_index"),
		  (std::vector<std::string>{"tarnlet_netdev_index{interface=\"d\\\\xff\"} 1",
					    "tarnlet_netdev_index{interface=\"d\\\\xfe\"} 2",
					    "tarnlet_netdev_index{interface=\"caf\xc3\xa9\"} 4"}));
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{"tarnlet_module_value{module=\"core.test\\\\xff\",path=\"/m\\\\xff\"} 1",
					    "tarnlet_module_value{module=\"core.test\\\\xff\",path=\"/m\\\\xfe\"} 2",
					    "tarnlet_module_value{module=\"core.test\\\\xff\",path=\"/ok\"} 4"}));
}

TEST(Exposition, EveryLabelValueIsEscaped)
{
	// The raw string holds JSON escapes: the router_id is decoded to id, a quote, a backslash and
	// a newline, and the exposition has to escape the three again. A single newline left as it is
	// would cut the sample in two.
	std::string text = expose(R"({"core.routing.babel": {"router_id": "id\"\\\n",
		"neighbours": [{"address": "a\"b", "interface": "w\\0\nx", "cost": 1}],
		"exported_routes": [{"dst_prefix": "\n", "src_prefix": "\"", "metric": 2}]},
		"core.te\"st": {"k\n\"\\": 1}})");
	EXPECT_EQ(samples_of(text, "tarnlet_babel_info"),
		  (std::vector<std::string>{"tarnlet_babel_info{router_id=\"id\\\"\\\\\\n\"} 1"}));
	EXPECT_EQ(samples_of(text, "tarnlet_babel_neighbour_cost"),
		  (std::vector<std::string>{"tarnlet_babel_neighbour_cost{address=\"a\\\"b\",interface=\"w\\\\0\\nx\"} 1"}));
	EXPECT_EQ(samples_of(text, "tarnlet_babel_exported_route_metric"),
		  (std::vector<std::string>{"tarnlet_babel_exported_route_metric{dst_prefix=\"\\n\",src_prefix=\"\\\"\"} 2"}));
	// The member name goes through two steps, first into the path and then into the label, so
	// quotes and newlines in it are escaped like those of a plain value.
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{"tarnlet_module_value{module=\"core.te\\\"st\",path=\"/k\\n\\\"\\\\\"} 1"}));
}

TEST(Exposition, NoModulesAndAgentDown)
{
	std::string text = expose("{}");
	// An empty reply is still an answer: the agent counts as up, with no modules.
	EXPECT_EQ(samples_of(text, "tarnlet_agent_up"), (std::vector<std::string>{"tarnlet_agent_up 1"}));
	EXPECT_EQ(samples_of(text, "tarnlet_agent_omitted_modules"), (std::vector<std::string>{"tarnlet_agent_omitted_modules 0"}));
	textbuf b;
	textbuf_init(&b, 1 << 20);
	textbuf_guard g{&b};
	expose_agent_down(&b);
	// Without an answer there is one family and nothing else. Writing 0 omitted modules here would
	// claim something that is not known.
	EXPECT_EQ(std::string(textbuf_text(&b), b.len),
		  "# HELP tarnlet_agent_up Whether the agent answered this scrape's get_data call (1) or could not be reached (0).\n"
		  "# TYPE tarnlet_agent_up gauge\ntarnlet_agent_up 0\n");
}

TEST(Exposition, DeepAndLongPathsAreBounded)
{
	// The 1 lies below 24 nested tables, past the depth limit. With the two tables around them
	// that is 26 levels, which json-c still parses.
	std::string deep = "{\"core.deep\": {\"deep\": ";
	for (int i = 0; i < 24; i++)
		deep += "{\"d\": ";
	deep += "1";
	for (int i = 0; i < 24; i++)
		deep += "}";
	// This name fills EXPOSITION_PATH_MAX by itself, so the slash before it takes the path past
	// the limit. "short" comes last to show that a skipped member does not end the walk of its
	// siblings.
	deep += ", \"" + std::string(EXPOSITION_PATH_MAX, 'n') + "\": 2, \"short\": 3}}";
	std::string text = expose(deep.c_str());
	EXPECT_EQ(samples_of(text, "tarnlet_module_value"),
		  (std::vector<std::string>{"tarnlet_module_value{module=\"core.deep\",path=\"/short\"} 3"}));
}

// A reply nested far past any walk's depth (built with blobmsg: a JSON parser stops much
// earlier): the numbers down to the depth limit are written, nothing deeper is walked.
TEST(Exposition, AReplyNestedFarPastTheDepthLimitIsWalkedOnlyDownToIt)
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	// The handles of the open tables, outermost first.
	std::vector<void *> tables;
	tables.push_back(blobmsg_open_table(&b, "core.deep"));
	for (int depth = 1; depth <= 100000; depth++) {
		// Numbers stand at depths 1 to 16 and the tables below them are empty but for the next
		// one. The limit must therefore stay at 16 or less, or the expected list would ask for
		// numbers that are not there.
		if (depth < 17)
			blobmsg_add_u32(&b, "n", static_cast<uint32_t>(depth));
		tables.push_back(blobmsg_open_table(&b, "d"));
	}
	// Closed from the innermost outwards, because closing a table sets its length from what has
	// been written inside it.
	for (auto it = tables.rbegin(); it != tables.rend(); ++it)
		blobmsg_close_table(&b, *it);
	// A selection with a count of 0 takes all modules.
	selection sel{};
	exposition_options opt{true};
	textbuf t;
	textbuf_init(&t, 1 << 20);
	textbuf_guard g{&t};
	expose_reply(&t, b.head, &sel, &opt);
	// Freed before the ASSERT, which leaves the function at once when it fails. The text is in t
	// by now.
	blob_buf_free(&b);
	ASSERT_FALSE(t.failed);
	std::vector<std::string> want;
	std::string path;
	// The path grows by one "/d" per level: depth 1 expects "/n" with 1, depth 3 "/d/d/n" with 3.
	for (int depth = 1; depth <= static_cast<int>(EXPOSITION_DEPTH_MAX); depth++) {
		want.push_back("tarnlet_module_value{module=\"core.deep\",path=\"" + path + "/n\"} " + std::to_string(depth));
		path += "/d";
	}
	EXPECT_EQ(samples_of(std::string(textbuf_text(&t), t.len), "tarnlet_module_value"), want);
}

// ---- the family table and its documentation

TEST(FamilyTable, NamesAreUniqueValidAndDocumentedInMetricsMd)
{
	// The names of the families as the code has them, gathered by add and compared with the
	// documentation at the end.
	std::set<std::string> table;
	auto add = [&](const family &f) {
		std::string name(f.name);
		EXPECT_TRUE(table.insert(name).second) << "twice: " << name;
		EXPECT_EQ(name.rfind("tarnlet_", 0), 0u) << name;
		EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
		// Counters end in "_total" and other types don't. The size check is needed: for a name of
		// 5 letters, size() - 6 wraps around to npos, which is also what rfind returns when it
		// finds nothing.
		EXPECT_EQ(f.type == metric_type::counter, name.size() > 6 && name.rfind("_total") == name.size() - 6) << name;
		EXPECT_FALSE(f.help.empty()) << name;
		// A backslash or newline would have to be escaped in a HELP line, so help texts must do
		// without them.
		EXPECT_EQ(f.help.find_first_of("\\\n"), std::string_view::npos) << name;
	};
	// These families belong to no module's groups, so the walk through known_modules would miss
	// them.
	for (const family *f : {&FAMILY_AGENT_UP, &FAMILY_OMITTED_MODULES, &FAMILY_MODULE_VERSION, &FAMILY_MODULE_VALUE,
				&FAMILY_EXPORTER_BUILD_INFO, &FAMILY_MODULE_LAST_FINISH, &FAMILY_MODULE_LAST_DURATION,
				&FAMILY_MODULE_ACQUISITIONS, &FAMILY_MODULE_INTERVAL})
		add(*f);
	// True when two groups read the same place of the reply: the same steps, of the same kind and
	// name, in the same order.
	auto same_source = [](const family_group &a, const family_group &b) {
		if (a.source.size() != b.source.size())
			return false;
		for (size_t i = 0; i < a.source.size(); i++)
			if (a.source[i].kind != b.source[i].kind || a.source[i].name != b.source[i].name)
				return false;
		return true;
	};
	for (const module_families &m : known_modules()) {
		EXPECT_LE(m.groups.size(), 32u) << m.module;
		// A number is taken by one family at most: the exposition counts what its families took.
		std::set<std::pair<size_t, std::string>> taken;
		for (size_t gi = 0; gi < m.groups.size(); gi++) {
			const family_group &g = m.groups[gi];
			EXPECT_LE(g.labels.size(), 8u) << m.module;
			// The lowest index of a group with the same source stands for all of them. If groups 0
			// and 2 read the same place, both use 0, so a member taken in both collides in the
			// set, while equal member names in different places don't.
			size_t first = gi;
			for (size_t j = 0; j < gi; j++)
				if (same_source(m.groups[j], g))
					first = std::min(first, j);
			for (const family &f : g.families) {
				add(f);
				// Counts, lengths, presence and info samples describe a member without using up a
				// number, so they may share it with another family.
				bool number = f.rule != value_rule::count && f.rule != value_rule::length &&
					      f.rule != value_rule::present && f.rule != value_rule::info;
				if (number && f.members.empty()) {
					EXPECT_TRUE(taken.insert({first, std::string(f.member)}).second) << f.name;
				}
				// A family over several members reads them alone, and its label is its own.
				for (std::string_view member : f.members) {
					if (number) {
						EXPECT_TRUE(taken.insert({first, std::string(member)}).second) << f.name << " " << member;
					}
				}
				if (!f.members.empty()) {
					EXPECT_TRUE(f.member.empty()) << f.name;
					EXPECT_FALSE(f.member_label.empty()) << f.name;
					// The member label must differ from the labels of the group, or a sample would
					// carry the same label name twice.
					for (const label_source &l : g.labels)
						EXPECT_NE(l.label, f.member_label) << f.name;
				}
			}
		}
	}

	std::ifstream in(std::string(TL_TEST_SOURCE_DIR) + "/../../docs/metrics.md");
	// Without the file the comparison at the end would list the whole table as undocumented and
	// hide the real cause.
	ASSERT_TRUE(in) << "docs/metrics.md";
	std::stringstream text;
	text << in.rdbuf();
	std::set<std::string> documented;	// the first cell of every table row naming a family
	std::string line;
	while (std::getline(text, line)) {
		if (line.rfind("| `tarnlet_", 0) != 0)
			continue;
		// Position 3 is the first letter after the opening backtick, so this finds the closing
		// one: 19 for tarnlet_agent_up, whose name has 16 letters.
		size_t end = line.find('`', 3);
		// The cell must hold the name and nothing else; rows with labels or further text behind
		// the name are not taken as documentation.
		if (end != std::string::npos && line.compare(end, 3, "` |") == 0)
			documented.insert(line.substr(3, end - 3));
	}
	// Equality checks both directions: a family that is not documented fails, and so does a
	// documented one that is no longer in the table.
	EXPECT_EQ(documented, table);
}

} // namespace

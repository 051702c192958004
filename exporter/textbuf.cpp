// textbuf.cpp - a growing text buffer with a hard size limit, room kept in front for an HTTP head
#include "textbuf.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tl::exporter {

void textbuf_init(textbuf *b, size_t limit)
{
	*b = textbuf{nullptr, 0, 0, limit, false};
}

void textbuf_free(textbuf *b)
{
	free(b->data);
	b->data = nullptr;
	b->len = b->cap = 0;
}

void textbuf_clear(textbuf *b)
{
	b->len = 0;
	b->failed = false;
}

bool textbuf_grow(textbuf *b, size_t more)
{
	if (b->failed)
		return false;
	if (more <= b->cap - b->len)
		return true;
	if (more > b->limit - b->len) {
		b->failed = true;
		return false;
	}
	// Never more room than the limit: the appends check the room alone.
	size_t want = b->cap ? b->cap : (b->limit < 4096 ? b->limit : 4096);
	while (want - b->len < more)
		want = want > b->limit / 2 ? b->limit : want * 2;
	char *grown = static_cast<char *>(realloc(b->data, TEXTBUF_HEAD_ROOM + want));
	if (!grown) {
		b->failed = true;
		return false;
	}
	b->data = grown;
	b->cap = want;
	return true;
}

namespace {

constexpr char DIGIT_PAIRS[] =
	"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
	"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
	"8081828384858687888990919293949596979899";

// Writes the decimal digits of n so that they end at end; returns where they begin. Two digits
// a step, in 32-bit arithmetic once n fits in it.
inline __attribute__((always_inline)) char *decimal(uint64_t n, char *end)
{
	char *p = end;
	while (n > UINT32_MAX) {
		unsigned pair = static_cast<unsigned>(n % 100) * 2;
		n /= 100;
		*--p = DIGIT_PAIRS[pair + 1];
		*--p = DIGIT_PAIRS[pair];
	}
	uint32_t m = static_cast<uint32_t>(n);
	while (m >= 100) {
		unsigned pair = (m % 100) * 2;
		m /= 100;
		*--p = DIGIT_PAIRS[pair + 1];
		*--p = DIGIT_PAIRS[pair];
	}
	if (m >= 10) {
		*--p = DIGIT_PAIRS[m * 2 + 1];
		*--p = DIGIT_PAIRS[m * 2];
	} else {
		*--p = static_cast<char>('0' + m);
	}
	return p;
}

constexpr uint64_t POWERS_OF_TEN[20] = {
	1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull, 1000000000ull,
	10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
	1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
	10000000000000000000ull,
};

// The number of decimal digits of n: a guess from the bit length (1233 / 4096 is just above
// log10(2)), one more where n reaches the next power of ten. n | 1 has as many digits as n.
inline unsigned decimal_digits(uint64_t n)
{
	uint64_t odd = n | 1;
	unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(odd));
	unsigned guess = (bits * 1233) >> 12;
	return guess + (odd >= POWERS_OF_TEN[guess]);
}

} // namespace

char *textbuf_put_int(char *p, int64_t value)
{
	// Negated as unsigned: INT64_MIN has no positive counterpart.
	uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
	if (value < 0)
		*p++ = '-';
	if (magnitude < 10) {
		*p = static_cast<char>('0' + magnitude);
		return p + 1;
	}
	char *end = p + decimal_digits(magnitude);
	decimal(magnitude, end);
	return end;
}

namespace {

// A number written in place when there is room for the longest; otherwise written aside and
// appended, so that it still goes in whole if its own length fits.
template <typename T, char *(*Put)(char *, T)> inline void append_number(textbuf *b, T value)
{
	if (textbuf_room(b, TEXTBUF_NUMBER_MAX)) {
		b->len = static_cast<size_t>(Put(textbuf_end(b), value) - textbuf_text(b));
		return;
	}
	char text[TEXTBUF_NUMBER_MAX];
	textbuf_append(b, std::string_view(text, static_cast<size_t>(Put(text, value) - text)));
}

} // namespace

void textbuf_append_int(textbuf *b, int64_t value)
{
	append_number<int64_t, textbuf_put_int>(b, value);
}

namespace {

constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
			    1e13, 1e14, 1e15, 1e16, 1e17};
constexpr double EXACT_INTEGERS = 9007199254740992.0;	// 2^53

// x rounded to a whole number as nearbyint rounds it (to nearest, ties to even, the sign kept),
// without a call: below 2^52 adding and taking away 2^52 leaves the whole number; from there on
// every double is one.
inline double whole_of(double x)
{
	constexpr double TWO_52 = 4503599627370496.0;
	double a = __builtin_fabs(x);
	if (!(a < TWO_52))
		return x;
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
	double up = a + TWO_52;			// every operation rounds to double
#else
	volatile double up = a + TWO_52;	// rounded to double here, whatever the FPU keeps
#endif
	return __builtin_copysign(up - TWO_52, x);
}

// value as m / 10^places with the fewest places (at most 17) for which that quotient, rounded
// as strtod rounds, is value again: then the decimal text of it reads back exactly.
bool short_decimal(double value, int64_t *m, int *places)
{
	for (int k = 0; k < static_cast<int>(sizeof POW10 / sizeof POW10[0]); k++) {
		double scaled = value * POW10[k];
		if (!(scaled < EXACT_INTEGERS && scaled > -EXACT_INTEGERS))
			return false;
		double whole = whole_of(scaled);
		if (whole / POW10[k] == value) {
			*m = static_cast<int64_t>(whole);
			*places = k;
			return true;
		}
	}
	return false;
}

} // namespace

namespace {

char *put_text(char *p, std::string_view text)
{
	memcpy(p, text.data(), text.size());
	return p + text.size();
}

} // namespace

char *textbuf_put_double(char *p, double value)
{
	if (isnan(value))
		return put_text(p, "NaN");
	if (isinf(value))
		return put_text(p, value > 0 ? "+Inf" : "-Inf");
	int64_t m;
	int places;
	if (short_decimal(value, &m, &places)) {
		if (m == 0 && signbit(value))
			*p++ = '-';
		return textbuf_put_decimal(p, m, static_cast<unsigned>(places));
	}
	char text[32];
	int n = snprintf(text, sizeof text, "%.17g", value);
	return n > 0 && static_cast<size_t>(n) < sizeof text ? put_text(p, std::string_view(text, static_cast<size_t>(n))) : p;
}

char *textbuf_put_decimal(char *p, int64_t m, unsigned places)
{
	uint64_t magnitude = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
	if (m < 0)
		*p++ = '-';
	unsigned digits = decimal_digits(magnitude);
	if (places == 0) {
		decimal(magnitude, p + digits);
		return p + digits;
	}
	// Written from the end: the last places digits (zeros where magnitude has no more), the
	// point, then what is left of magnitude, at least one digit.
	unsigned shown = digits > places ? digits : places + 1;
	char *end = p + shown + 1, *q = end;
	unsigned k = places;
	for (; k >= 2; k -= 2) {
		unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
		magnitude /= 100;
		*--q = DIGIT_PAIRS[pair + 1];
		*--q = DIGIT_PAIRS[pair];
	}
	if (k) {
		*--q = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	}
	*--q = '.';
	decimal(magnitude, q);
	return end;
}

void textbuf_append_double(textbuf *b, double value)
{
	append_number<double, textbuf_put_double>(b, value);
}

namespace {

// Length of the well-formed UTF-8 sequence at s (of at most left bytes); when there is none,
// minus the length of its longest well-formed beginning (at least one byte), which one
// replacement character stands for.
ptrdiff_t utf8_sequence(const unsigned char *s, size_t left)
{
	unsigned char c = s[0];
	size_t n;
	unsigned char lo = 0x80, hi = 0xbf;	// allowed range of the second byte
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		n = 2;
	else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		if (c == 0xe0)
			lo = 0xa0;		// no overlong forms
		else if (c == 0xed)
			hi = 0x9f;		// no surrogates
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		if (c == 0xf0)
			lo = 0x90;
		else if (c == 0xf4)
			hi = 0x8f;		// nothing past U+10FFFF
	} else
		return -1;
	if (left < 2 || s[1] < lo || s[1] > hi)
		return -1;
	for (size_t i = 2; i < n; i++)
		if (i >= left || (s[i] & 0xc0) != 0x80)
			return -static_cast<ptrdiff_t>(i);
	return static_cast<ptrdiff_t>(n);
}

} // namespace

namespace {

// Bytes that go into a label value as they are: printable ASCII but backslash and double quote.
constexpr struct plain_bytes {
	bool is[256];
	constexpr plain_bytes() : is()
	{
		for (int c = 0x20; c < 0x80; c++)
			is[c] = c != '\\' && c != '"';
	}
} PLAIN;

// Whether the eight bytes at s are all plain, for a quick pass over most of a value: none
// below 0x20 or from 0x80 on, none a double quote or backslash (each test is exact).
inline bool plain_word(const unsigned char *s)
{
	constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
	uint64_t w;
	memcpy(&w, s, 8);
	uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
	uint64_t odd = (w | ((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash)) & HIGH;
	return odd == 0;
}

} // namespace

void textbuf_append_label_value(textbuf *b, std::string_view value)
{
	const unsigned char *s = reinterpret_cast<const unsigned char *>(value.data());
	size_t len = value.size();
	size_t i = 0, plain = 0;	// [plain, i) is copied as it is
	auto flush = [&] {
		if (i > plain)
			textbuf_append(b, std::string_view(value.data() + plain, i - plain));
	};
	// Most values need no escape at all: copied in one go.
	while (i + 8 <= len && plain_word(s + i))
		i += 8;
	while (i < len && PLAIN.is[s[i]])
		i++;
	if (i == len) {
		if (len && textbuf_reserve(b, len)) {
			textbuf_put_bytes(textbuf_end(b), value.data(), len);
			b->len += len;
		}
		return;
	}
	while (i < len) {
		while (i + 8 <= len && plain_word(s + i))
			i += 8;
		while (i < len && PLAIN.is[s[i]])
			i++;
		if (i == len)
			break;
		unsigned char c = s[i];
		ptrdiff_t n = 1;
		if (c >= 0x80) {
			n = utf8_sequence(s + i, len - i);
			if (n > 0) {
				i += static_cast<size_t>(n);
				continue;
			}
		}
		flush();
		if (c == '\\')
			textbuf_append(b, "\\\\");
		else if (c == '"')
			textbuf_append(b, "\\\"");
		else if (c == '\n')
			textbuf_append(b, "\\n");
		else if (c < 0x80)
			textbuf_append_char(b, static_cast<char>(c));	// other control bytes are valid UTF-8
		else
			textbuf_append(b, "\xef\xbf\xbd");
		i += n < 0 ? static_cast<size_t>(-n) : 1;
		plain = i;
	}
	flush();
}

} // namespace tl::exporter

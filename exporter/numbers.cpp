// numbers.cpp - the text of a sample's value: integers exact, doubles in the fewest digits that read back to them
#include "numbers.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace tl::exporter {

namespace {

constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
			    1e13, 1e14, 1e15, 1e16, 1e17};
constexpr double EXACT_INTEGERS = 9007199254740992.0;	// 2^53

// x rounded to a whole number as nearbyint rounds it (to nearest, ties to even, the sign kept),
// without the maths library: below 2^52 adding and taking away 2^52 leaves the whole number
// (the sum rounded to double, whatever precision the FPU keeps); from there on every double is one.
double whole_of(double x)
{
	constexpr double TWO_52 = 4503599627370496.0;
	double a = fabs(x);
	if (!(a < TWO_52))
		return x;
	volatile double up = a + TWO_52;
	return copysign(up - TWO_52, x);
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

size_t copy(char *text, const char *s)
{
	size_t n = strlen(s);
	memcpy(text, s, n);
	return n;
}

} // namespace

size_t format_int(char *text, int64_t value)
{
	char digits[24];
	size_t n = 0;
	// Negated as unsigned: INT64_MIN has no positive counterpart.
	uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
	do {
		digits[n++] = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude);
	size_t len = 0;
	if (value < 0)
		text[len++] = '-';
	while (n)
		text[len++] = digits[--n];
	return len;
}

size_t format_double(char *text, double value)
{
	if (isnan(value))
		return copy(text, "NaN");
	if (isinf(value))
		return copy(text, value > 0 ? "+Inf" : "-Inf");
	int64_t m;
	int places;
	if (!short_decimal(value, &m, &places)) {
		char printed[NUMBER_TEXT_MAX + 1];
		int n = snprintf(printed, sizeof printed, "%.17g", value);
		if (n <= 0 || static_cast<size_t>(n) > NUMBER_TEXT_MAX)
			return 0;
		memcpy(text, printed, static_cast<size_t>(n));
		return static_cast<size_t>(n);
	}
	// The digits of m from the last, the point before the last places of them, at least one
	// digit before the point.
	char digits[24];
	size_t n = 0;
	uint64_t magnitude = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
	for (int i = 0; i <= places || magnitude; i++) {
		if (i == places && places > 0)
			digits[n++] = '.';
		digits[n++] = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	}
	size_t len = 0;
	if (signbit(value))
		text[len++] = '-';
	while (n)
		text[len++] = digits[--n];
	return len;
}

} // namespace tl::exporter

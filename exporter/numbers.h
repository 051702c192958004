// numbers.h - the text of a sample's value: integers exact, doubles in the fewest digits that read back to them
#ifndef TARNLET_EXPORTER_NUMBERS_H
#define TARNLET_EXPORTER_NUMBERS_H

#include <stddef.h>
#include <stdint.h>

namespace tl::exporter {

// A sample's value: a whole number kept exact, or a double.
struct number {
	bool is_double;
	int64_t i;
	double d;
};

inline number whole_number(int64_t i) { return number{false, i, 0}; }
inline number double_number(double d) { return number{true, 0, d}; }

// The text of a number is never longer than this.
constexpr size_t NUMBER_TEXT_MAX = 32;

// Writes the decimal text of value into text (NUMBER_TEXT_MAX bytes, no NUL); returns its length.
size_t format_int(char *text, int64_t value);
// Writes text that reads back to value: the shortest plain decimal with up to 17 places that
// does, else %.17g; NaN and infinities as the exposition spells them. Returns its length.
size_t format_double(char *text, double value);
inline size_t format_number(char *text, const number &n)
{
	return n.is_double ? format_double(text, n.d) : format_int(text, n.i);
}

} // namespace tl::exporter

#endif

// samples.h - writing a family: its HELP and TYPE lines before its first sample, then one line per sample
#ifndef TARNLET_EXPORTER_SAMPLES_H
#define TARNLET_EXPORTER_SAMPLES_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "families.h"
#include "numbers.h"
#include "textbuf.h"

namespace tl::exporter {

struct label {
	std::string_view name, value;
};

// Appends a sample's label set: {name="value",...} with every value escaped; nothing for no labels.
void append_label_set(textbuf *out, const label *labels, size_t count);

// A family being written: its HELP and TYPE lines go out with its first sample.
struct family_writer {
	textbuf *out;
	const family *f;
	bool started;
};

inline family_writer start_family(textbuf *out, const family &f) { return family_writer{out, &f, false}; }

// Appends one sample line: the family's name, the label set (as append_label_set wrote it, or
// empty), the value. The family's HELP and TYPE lines come first when this is its first sample.
// Returns where the label set begins in the text.
size_t write_sample(family_writer *w, std::string_view label_set, const number &value);

// The text of a label value as a label set holds it (textbuf_append_label_value), in scratch;
// scratch has failed when it did not fit.
std::string_view label_text(textbuf *scratch, std::string_view value);

} // namespace tl::exporter

#endif

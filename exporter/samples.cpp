// samples.cpp - writing a family: its HELP and TYPE lines before its first sample, then one line per sample
#include "samples.h"

namespace tl::exporter {

// Two labels come out as {a="1",b="2"}: the brace or comma goes before each label, so no comma
// trails.
void append_label_set(textbuf *out, const label *labels, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		textbuf_append_char(out, i == 0 ? '{' : ',');
		textbuf_append(out, labels[i].name);
		textbuf_append(out, "=\"");
		textbuf_append_label_value(out, labels[i].value);
		textbuf_append_char(out, '"');
	}
	// Closed only if the loop opened it; without labels not even "{}" is written.
	if (count > 0)
		textbuf_append_char(out, '}');
}

namespace {

// The help text goes out without the escaping label values get, so a line break in it would split
// the HELP line.
void write_header(textbuf *out, const family &f)
{
	textbuf_append(out, "# HELP ");
	textbuf_append(out, f.name);
	textbuf_append_char(out, ' ');
	textbuf_append(out, f.help);
	textbuf_append(out, "\n# TYPE ");
	textbuf_append(out, f.name);
	textbuf_append(out, f.type == metric_type::counter ? " counter\n" : " gauge\n");
}

} // namespace

size_t write_sample(family_writer *w, std::string_view label_set, const number &value)
{
	// Written on demand, so a family that gets no sample leaves no header behind.
	if (!w->started) {
		write_header(w->out, *w->f);
		w->started = true;
	}
	textbuf_append(w->out, w->f->name);
	size_t at = w->out->len;
	textbuf_append(w->out, label_set);
	textbuf_append_char(w->out, ' ');
	char text[NUMBER_TEXT_MAX];
	// format_number adds no NUL, so its returned length bounds the view.
	textbuf_append(w->out, std::string_view(text, format_number(text, value)));
	textbuf_append_char(w->out, '\n');
	return at;
}

// The view lies in scratch, so the next call with the same scratch overwrites it.
std::string_view label_text(textbuf *scratch, std::string_view value)
{
	textbuf_clear(scratch);
	textbuf_append_label_value(scratch, value);
	return textbuf_view(scratch);
}

} // namespace tl::exporter

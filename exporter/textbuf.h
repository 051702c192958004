// textbuf.h - a growing text buffer with a hard size limit, room kept in front for an HTTP head
#ifndef TARNLET_EXPORTER_TEXTBUF_H
#define TARNLET_EXPORTER_TEXTBUF_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

namespace tl::exporter {

// Bytes kept free before the text so that a response head can be put in front of it.
constexpr size_t TEXTBUF_HEAD_ROOM = 256;

struct textbuf {
	char *data;		// TEXTBUF_HEAD_ROOM bytes of room, then the text
	size_t len;		// bytes of text
	size_t cap;		// bytes of text that fit without growing
	size_t limit;		// the text never grows past this
	bool failed;		// an append did not fit (limit or memory): the text is incomplete
};

void textbuf_init(textbuf *b, size_t limit);
void textbuf_free(textbuf *b);
// Drops the text and the failure, keeping the storage.
void textbuf_clear(textbuf *b);
// The text itself.
inline const char *textbuf_text(const textbuf *b) { return b->data ? b->data + TEXTBUF_HEAD_ROOM : ""; }
inline std::string_view textbuf_view(const textbuf *b) { return std::string_view(textbuf_text(b), b->len); }

// Makes room for more bytes; false (and failed) when they would pass the limit or memory ran out.
bool textbuf_grow(textbuf *b, size_t more);
inline bool textbuf_reserve(textbuf *b, size_t more)
{
	return (!b->failed && more <= b->cap - b->len) || textbuf_grow(b, more);
}
inline void textbuf_append(textbuf *b, std::string_view text)
{
	if (text.empty() || !textbuf_reserve(b, text.size()))
		return;
	memcpy(b->data + TEXTBUF_HEAD_ROOM + b->len, text.data(), text.size());
	b->len += text.size();
}
inline void textbuf_append_char(textbuf *b, char c)
{
	if (!textbuf_reserve(b, 1))
		return;
	b->data[TEXTBUF_HEAD_ROOM + b->len++] = c;
}
// A number's text as format_int and format_double (numbers.h) write it.
void textbuf_append_int(textbuf *b, int64_t value);
void textbuf_append_double(textbuf *b, double value);
// A label value of the exposition: backslash, double quote and newline escaped; a byte that
// is no part of UTF-8 written as \xNN (two lowercase hexadecimal digits, as radio-report
// writes an ESSID's bytes), so that the scrape stays valid whatever a module holds and names
// that differ in such bytes stay distinct.
void textbuf_append_label_value(textbuf *b, std::string_view value);

// Releases the buffer when the scope ends.
struct textbuf_guard {
	textbuf *b;
	~textbuf_guard() { textbuf_free(b); }
};

} // namespace tl::exporter

#endif

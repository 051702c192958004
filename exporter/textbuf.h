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

bool textbuf_grow(textbuf *b, size_t more);
inline bool textbuf_reserve(textbuf *b, size_t more)
{
	return (!b->failed && more <= b->cap - b->len) || textbuf_grow(b, more);
}
inline void textbuf_append(textbuf *b, std::string_view text)
{
	if (!textbuf_reserve(b, text.size()))
		return;
	__builtin_memcpy(b->data + TEXTBUF_HEAD_ROOM + b->len, text.data(), text.size());
	b->len += text.size();
}
inline void textbuf_append_char(textbuf *b, char c)
{
	if (!textbuf_reserve(b, 1))
		return;
	b->data[TEXTBUF_HEAD_ROOM + b->len++] = c;
}
// The text of a number is never longer than this.
constexpr size_t TEXTBUF_NUMBER_MAX = 48;
// Copies the first and the last word of n bytes (n at least a word) from s to p.
template <typename W>
inline void textbuf_copy_ends(char *p, const char *s, size_t n)
{
	W first, last;
	memcpy(&first, s, sizeof first);
	memcpy(&last, s + n - sizeof last, sizeof last);
	memcpy(p, &first, sizeof first);
	memcpy(p + n - sizeof last, &last, sizeof last);
}

// Copies n bytes to p and returns their end. The names, label sets and label values of an
// exposition are tens of bytes: copied here in 16-byte steps (the last one may overlap the one
// before), each read and written within the n bytes, rather than by a call.
inline char *textbuf_put_bytes(char *p, const char *s, size_t n)
{
	struct chunk {
		char b[16];
	};
	if (n >= sizeof(chunk)) {
		for (size_t i = 0; i + sizeof(chunk) < n; i += sizeof(chunk))
			memcpy(p + i, s + i, sizeof(chunk));
		memcpy(p + n - sizeof(chunk), s + n - sizeof(chunk), sizeof(chunk));
	} else if (n >= 8) {
		textbuf_copy_ends<uint64_t>(p, s, n);
	} else if (n >= 4) {
		textbuf_copy_ends<uint32_t>(p, s, n);
	} else {
		for (size_t i = 0; i < n; i++)
			p[i] = s[i];
	}
	return p + n;
}

// Write the text of a number (as the appends below) at p, with TEXTBUF_NUMBER_MAX bytes of
// room there; return where it ends.
char *textbuf_put_int(char *p, int64_t value);
char *textbuf_put_double(char *p, double value);
// The decimal m / 10^places, as textbuf_put_double writes a double that this is the shortest
// decimal of (m without trailing zeros when places > 0).
char *textbuf_put_decimal(char *p, int64_t m, unsigned places);
// Where appended text goes next; room(b) bytes may be written there.
inline char *textbuf_end(textbuf *b) { return b->data + TEXTBUF_HEAD_ROOM + b->len; }
// Makes room for more bytes only when they fit within the limit, so that a shorter append
// after a false answer may still succeed.
inline bool textbuf_room(textbuf *b, size_t more)
{
	return !b->failed && more <= b->limit - b->len && textbuf_reserve(b, more);
}
void textbuf_append_int(textbuf *b, int64_t value);
// Digits that read back to the same double: the shortest plain decimal with up to 17 places
// that does, else %.17g; NaN and infinities in the exposition's spelling.
void textbuf_append_double(textbuf *b, double value);
// A label value of the exposition: backslash, double quote and newline escaped; bytes
// that are not UTF-8 replaced by U+FFFD, so that the scrape stays valid whatever a module holds.
void textbuf_append_label_value(textbuf *b, std::string_view value);

// Releases the buffer when the scope ends.
struct textbuf_guard {
	textbuf *b;
	~textbuf_guard() { textbuf_free(b); }
};

} // namespace tl::exporter

#endif

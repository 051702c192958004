// textbuf.cpp - a growing text buffer with a hard size limit, room kept in front for an HTTP head
#include "textbuf.h"

#include <stdlib.h>
#include <string.h>

#include "numbers.h"
#include "views.h"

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

void textbuf_append_int(textbuf *b, int64_t value)
{
	char text[NUMBER_TEXT_MAX];
	textbuf_append(b, std::string_view(text, format_int(text, value)));
}

void textbuf_append_double(textbuf *b, double value)
{
	char text[NUMBER_TEXT_MAX];
	textbuf_append(b, std::string_view(text, format_double(text, value)));
}

namespace {

// Length of the well-formed UTF-8 sequence at s (of at most left bytes); 0 when its first
// byte begins none.
size_t utf8_length(const unsigned char *s, size_t left)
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
		return 0;
	if (left < n || s[1] < lo || s[1] > hi)
		return 0;
	for (size_t i = 2; i < n; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	return n;
}

} // namespace

void textbuf_append_label_value(textbuf *b, std::string_view value)
{
	static constexpr char HEX[] = "0123456789abcdef";
	const unsigned char *s = reinterpret_cast<const unsigned char *>(value.data());
	size_t len = value.size();
	size_t i = 0, plain = 0;	// [plain, i) is copied as it is
	while (i < len) {
		std::string_view escaped;
		char byte[5] = {'\\', '\\', 'x', 0, 0};	// \xNN, its backslash escaped
		if (s[i] == '\\') {
			escaped = "\\\\";
		} else if (s[i] == '"') {
			escaped = "\\\"";
		} else if (s[i] == '\n') {
			escaped = "\\n";
		} else if (s[i] >= 0x80) {
			size_t n = utf8_length(s + i, len - i);
			if (n > 0) {
				i += n;
				continue;
			}
			// A byte that begins no UTF-8 sequence stands for itself.
			byte[3] = HEX[s[i] >> 4];
			byte[4] = HEX[s[i] & 15];
			escaped = std::string_view(byte, sizeof byte);
		} else {
			i++;		// the other bytes below 0x80, control bytes too, are valid UTF-8
			continue;
		}
		textbuf_append(b, view_part(value, plain, i - plain));
		textbuf_append(b, escaped);
		plain = ++i;
	}
	textbuf_append(b, view_part(value, plain));
}

} // namespace tl::exporter

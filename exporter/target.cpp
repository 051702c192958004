// target.cpp - the request target of a scrape: the path, and the modules that ?module= selects
#include "target.h"
#include "views.h"

#include <string.h>

namespace tl::exporter {

namespace {

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = static_cast<char>(c | 0x20);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Decodes form-encoded text into out (room for text.size() + 1); -1 when broken.
ptrdiff_t decode(std::string_view text, char *out)
{
	// Each step writes one byte for one or three read, so the output never outgrows the input.
	size_t n = 0;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '+') {
			c = ' ';
		} else if (c == '%') {
			// Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, "%41" has
			// size 3 and passes.
			if (i + 2 >= text.size())
				return -1;
			int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
			if (hi < 0 || lo < 0)
				return -1;
			c = static_cast<char>(hi << 4 | lo);
			i += 2;
		}
		out[n++] = c;
	}
	out[n] = '\0';
	return static_cast<ptrdiff_t>(n);
}

} // namespace

bool selection_has(const selection *s, std::string_view name)
{
	for (size_t i = 0; i < s->count; i++)
		if (name == selection_name(s, i))
			return true;
	return false;
}

target_result parse_target(std::string_view target, selection *out)
{
	out->count = 0;
	size_t question = target.find('?');
	std::string_view path = view_part(target, 0, question);
	// The path is compared undecoded, so "/metrics/" and "/%6detrics" are not found.
	if (path != METRICS_PATH)
		return target_result::not_found;
	if (question == std::string_view::npos)
		return target_result::metrics;

	std::string_view query = view_part(target, question + 1);
	size_t used = 0;		// bytes of out->text taken
	while (!query.empty()) {
		size_t amp = query.find('&');
		std::string_view pair = view_part(query, 0, amp);
		// The query moves on before the pair is examined; otherwise each continue below would loop
		// on the same pair.
		query = amp == std::string_view::npos ? std::string_view() : view_part(query, amp + 1);
		size_t eq = pair.find('=');
		std::string_view raw_key = view_part(pair, 0, eq);
		// Only "module" matters; a key longer than its encoded form cannot be it.
		constexpr size_t KEY_KEEP = 3 * 6;
		if (raw_key.size() > KEY_KEEP)
			continue;
		char key_text[KEY_KEEP + 1];
		ptrdiff_t key_len = decode(raw_key, key_text);
		// A short key is decoded before it is compared, so "m%6Fdule" matches, and a broken escape
		// in another short key is bad too.
		if (key_len < 0)
			return target_result::bad;
		if (std::string_view(key_text, static_cast<size_t>(key_len)) != "module")
			continue;
		std::string_view raw = eq == std::string_view::npos ? std::string_view() : view_part(pair, eq + 1);
		// Room is checked for the undecoded length and a NUL, the most that decode can write.
		if (raw.size() + 1 > sizeof out->text - used)
			return target_result::bad;
		char *name = out->text + used;
		ptrdiff_t len = decode(raw, name);
		// A name with "%00" inside would look shorter to readers of the C string that
		// selection_name returns.
		if (len <= 0 || memchr(name, '\0', static_cast<size_t>(len)))
			return target_result::bad;
		// A repeat leaves used unchanged, so the next name overwrites it, and it is not held
		// against SELECTION_MAX.
		if (selection_has(out, std::string_view(name, static_cast<size_t>(len))))
			continue;
		if (out->count == SELECTION_MAX)
			return target_result::bad;
		// With "module=wifi&module=cpu" the starts are 0 and 5, and used ends at 9.
		out->start[out->count++] = static_cast<uint16_t>(used);
		used += static_cast<size_t>(len) + 1;
	}
	return target_result::metrics;
}

} // namespace tl::exporter

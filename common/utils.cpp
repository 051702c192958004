/* utils.cpp - general helpers for the agent and its modules: text, files, Base64, randomness, UCI options */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "tarnlet-agent.h"
#include "utils.h"

#include <uci.h>

namespace {

/* White space as isspace sees it in the POSIX locale; bytes from 0x80 up never are. */
constexpr bool is_white(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char base64_alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Skips to the next newline, leaving it unread. Returns false on a read error. */
bool skip_rest_of_line(FILE *file)
{
	for (;;) {
		int c = getc(file);
		if (c == EOF)
			return !ferror(file);
		if (c == '\n') {
			ungetc(c, file);
			return true;
		}
	}
}

/* Skips white space up to the next other character, leaving it unread. */
bool skip_white(FILE *file)
{
	for (;;) {
		int c = getc(file);
		if (c == EOF)
			return !ferror(file);
		if (!is_white(static_cast<unsigned char>(c))) {
			ungetc(c, file);
			return true;
		}
	}
}

/* The spread for a magnitude, in 64 bits so that no magnitude overflows. */
int64_t spread(int64_t magnitude)
{
	if (magnitude <= 1)
		return magnitude;
	int64_t r = random();
	return 3 * magnitude / 4 + r % (magnitude / 2);
}

} // namespace

namespace tl::utils {

int text_to_int(const char *text)
{
	long value = strtol(text, nullptr, 10);
	if (value > INT_MAX)
		return INT_MAX;
	if (value < INT_MIN)
		return INT_MIN;
	return static_cast<int>(value);
}

struct uci_option *uci_find_option(struct uci_context *uci, const char *path)
{
	if (uci == nullptr || path == nullptr)
		return nullptr;
	/* The lookup cuts the string it is given apart. */
	char *copy = strdup(path);
	if (copy == nullptr)
		return nullptr;

	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	struct uci_option *option = nullptr;
	/* In C++ the lookup flags are members of struct uci_ptr. */
	if (uci_lookup_ptr(uci, &ptr, copy, true) == UCI_OK && (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE))
		option = ptr.o;
	free(copy);
	return option;
}

} // namespace tl::utils

extern "C" {

TL_API char *tl_string_trim(char *text)
{
	char *start = text;
	while (is_white(static_cast<unsigned char>(*start)))
		start++;
	if (*start == '\0')
		return start;

	char *end = start + strlen(start) - 1;
	while (end > start && is_white(static_cast<unsigned char>(*end)))
		end--;
	end[1] = '\0';
	return start;
}

TL_API int tl_file_line_count(const char *path)
{
	FILE *file = fopen(path, "r");
	if (file == nullptr)
		return -1;

	/*
	 * The first step counts whatever the first line holds; every later one
	 * swallows a line with something on it and the white space after it.
	 */
	int count = 0;
	bool failed = false;
	while (!feof(file)) {
		if (!skip_rest_of_line(file) || !skip_white(file)) {
			failed = true;
			break;
		}
		count++;
	}
	fclose(file);
	return failed ? -1 : count;
}

TL_API int tl_base64_encode(const void *data, size_t length, char *out, size_t out_size)
{
	const unsigned char *in = static_cast<const unsigned char *>(data);
	size_t pos = 0;
	auto put = [&](char c) {
		if (pos >= out_size)
			return false;
		out[pos++] = c;
		return true;
	};

	for (size_t i = 0; i < length; i += 3) {
		size_t left = length - i;
		uint32_t group = static_cast<uint32_t>(in[i]) << 16;
		if (left > 1)
			group |= static_cast<uint32_t>(in[i + 1]) << 8;
		if (left > 2)
			group |= in[i + 2];

		if (!put(base64_alphabet[(group >> 18) & 0x3f]) ||
		    !put(base64_alphabet[(group >> 12) & 0x3f]))
			return -1;
		if (!put(left > 1 ? base64_alphabet[(group >> 6) & 0x3f] : '='))
			return -1;
		if (!put(left > 2 ? base64_alphabet[group & 0x3f] : '='))
			return -1;
	}
	return put('\0') ? 0 : -1;
}

TL_API int tl_read_random_bytes(void *buffer, size_t length)
{
	int fd = open("/dev/urandom", O_RDONLY);
	if (fd < 0)
		return -1;
	/* One read, no retry: the kernel never returns more than fits an int. */
	ssize_t got = read(fd, buffer, length);
	close(fd);
	if (got < 0 || static_cast<size_t>(got) != length)
		return -1;
	return static_cast<int>(got);
}

TL_API int tl_roughly(int value)
{
	/*
	 * The magnitude of INT_MIN and 3 x magnitudes above 715827882 do not fit
	 * an int; the 64-bit result is clamped back into range, which leaves
	 * every smaller argument with exactly the 32-bit result.
	 */
	int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
	int64_t result = spread(magnitude);
	if (value < 0)
		result = -result;
	if (result > INT_MAX)
		return INT_MAX;
	if (result < INT_MIN)
		return INT_MIN;
	return static_cast<int>(result);
}

TL_API char *tl_uci_get_string(struct uci_context *uci, const char *path)
{
	struct uci_option *option = tl::utils::uci_find_option(uci, path);
	if (option == nullptr || option->type != UCI_TYPE_STRING || option->v.string == nullptr)
		return nullptr;
	return strdup(option->v.string);
}

TL_API int tl_uci_get_int(struct uci_context *uci, const char *path)
{
	char *text = tl_uci_get_string(uci, path);
	if (text == nullptr)
		return 0;
	int value = tl::utils::text_to_int(text);
	free(text);
	return value;
}

TL_API int tl_uci_get_limit(struct uci_context *uci, const char *tag, const char *option, int fallback)
{
	char path[96];
	snprintf(path, sizeof path, "tarnlet.@agent[0].%s", option);
	char *text = uci ? tl_uci_get_string(uci, path) : nullptr;
	if (text == nullptr)
		return fallback;
	char *end = text;
	unsigned long value = 0;
	if (*text >= '0' && *text <= '9') {
		errno = 0;
		value = strtoul(text, &end, 10);
		if (errno != 0 || value > INT_MAX)
			value = 0;
	}
	if (value == 0 || *end != '\0') {
		syslog(LOG_WARNING, "%sInvalid value '%s' of option %s; the limit stays %d.", tag, text, option, fallback);
		value = static_cast<unsigned long>(fallback);
	}
	free(text);
	return static_cast<int>(value);
}

} // extern "C"

/* helpers_probe.c - prints what the core library's text, file, Base64 and UCI integer helpers answer, in C and with no C++ runtime, for any C library */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uci.h>

#include "tarnlet-agent.h"

static void trim(const char *name, const char *text)
{
	char buf[64];
	snprintf(buf, sizeof buf, "%s", text);
	printf("trim %s [%s]\n", name, tl_string_trim(buf));
}

static void base64(const char *name, const void *data, size_t length, size_t room)
{
	char out[64];
	memset(out, '#', sizeof out);
	int r = tl_base64_encode(data, length, out, room);
	printf("base64 %s %d [%s]\n", name, r, r == 0 ? out : "");
}

/* Usage: helpers_probe CONFDIR FILE...: the UCI package "probe" in CONFDIR, line counts of FILEs. */
int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;

	trim("plain", "abc");
	trim("ascii-white", " \t\n\v\f\rabc d\r\f\v\n\t ");
	trim("only-white", " \t\v ");
	trim("empty", "");
	trim("high-bytes", "\xa0\x85x\xa0");   /* no white space in the POSIX locale */

	base64("empty", "", 0, 1);
	base64("one", "f", 1, 5);
	base64("two", "fo", 2, 5);
	base64("three", "foo", 3, 5);
	base64("binary", "\x00\xff\xfe\x80", 4, 9);
	base64("no-room", "foo", 3, 4);

	struct uci_context *uci = uci_alloc_context();
	if (!uci || uci_set_confdir(uci, argv[1]) != 0)
		return 3;
	static const char *const options[] = {
		"interval", "mixed", "word", "negative", "zero", "missing", "huge", "hugeneg",
		"plus", "hex", "octal", "spaces", "minus_only", "minus_space", "max", "min",
	};
	for (size_t i = 0; i < sizeof options / sizeof options[0]; i++) {
		char path[64];
		snprintf(path, sizeof path, "probe.main.%s", options[i]);
		printf("uci-int %s %d\n", options[i], tl_uci_get_int(uci, path));
	}
	uci_free_context(uci);

	for (int i = 2; i < argc; i++)
		printf("lines %d %d\n", i - 1, tl_file_line_count(argv[i]));

	int inside = 1;
	for (int i = 0; i < 1000; i++) {
		int r = tl_roughly(1000);
		if (r < 750 || r >= 1250)
			inside = 0;
	}
	printf("roughly-1000-inside %d\n", inside);
	return 0;
}

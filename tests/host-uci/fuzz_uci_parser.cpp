// libFuzzer target: the configuration file parser, and reading back what is written for a parsed file
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uci.h>

#include "elements.h"
#include "parser.h"

namespace {

// Types that the unquoted type field of the written form cannot carry.
bool writable_types(struct uci_package *p)
{
	struct uci_element *e;
	uci_foreach_element(&p->sections, e) {
		if (strpbrk(uci_to_section(e)->type, "'\"\\#;") != nullptr)
			return false;
	}
	return true;
}

// The written form of p (malloc'd), or nullptr.
char *written(struct uci_context *ctx, struct uci_package *p, size_t *len)
{
	char *buf = nullptr;
	FILE *f = open_memstream(&buf, len);
	if (f == nullptr)
		return nullptr;
	int r = uci_export(ctx, f, p, false);
	fclose(f);
	if (r != UCI_OK) {
		free(buf);
		return nullptr;
	}
	return buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct uci_context *ctx = uci_alloc_context();
	if (ctx == nullptr)
		return 0;
	// The first byte chooses strict or lenient parsing.
	if (size > 0 && (data[0] & 1))
		ctx->flags = static_cast<enum uci_flags>(ctx->flags & ~UCI_FLAG_STRICT);

	struct uci_package *p = libuci::package_alloc(ctx, "fuzz");
	if (p != nullptr && libuci::parse_config(ctx, p, reinterpret_cast<const char *>(data), size) == UCI_OK &&
	    writable_types(p)) {
		size_t len1 = 0, len2 = 0;
		char *text1 = written(ctx, p, &len1);
		struct uci_package *q = libuci::package_alloc(ctx, "again");
		ctx->flags = static_cast<enum uci_flags>(ctx->flags | UCI_FLAG_STRICT);
		if (text1 != nullptr && q != nullptr) {
			if (libuci::parse_config(ctx, q, text1, len1) != UCI_OK)
				__builtin_trap();
			char *text2 = written(ctx, q, &len2);
			if (text2 != nullptr && (len1 != len2 || memcmp(text1, text2, len1) != 0))
				__builtin_trap();
			free(text2);
		}
		libuci::package_free(q);
		free(text1);
	}
	libuci::package_free(p);
	uci_free_context(ctx);
	return 0;
}

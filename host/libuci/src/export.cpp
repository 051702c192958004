// uci_export: writing packages in the configuration file format
#include <stdlib.h>
#include <string.h>

#include "errors.h"

namespace libuci {

namespace {

// Inside single quotes the parser takes a backslash literally, so a quote can only be written by
// closing the string, adding an escaped quote and opening the string again.
constexpr const char QUOTE_ESCAPE[] = "'\\''";

// str with every ' replaced by '\'' (in ctx->buf), or NULL when out of memory.
const char *escape(struct uci_context *ctx, const char *str)
{
	// Starts at 1 for the terminating NUL: it's needs 3 plain bytes, 4 for the quote and this one,
	// 8 in all.
	size_t need = 1;
	for (const char *c = str; *c != '\0'; c++)
		need += *c == '\'' ? sizeof(QUOTE_ESCAPE) - 1 : 1;
	if (ctx->buf == nullptr || static_cast<size_t>(ctx->bufsz) < need) {
		size_t size = ctx->bufsz > 0 ? static_cast<size_t>(ctx->bufsz) : 256;
		while (size < need)
			size *= 2;
		char *grown = static_cast<char *>(realloc(ctx->buf, size));
		if (grown == nullptr)
			return nullptr;
		ctx->buf = grown;
		ctx->bufsz = static_cast<int>(size);
	}
	char *out = ctx->buf;
	for (const char *c = str; *c != '\0'; c++) {
		if (*c == '\'') {
			memcpy(out, QUOTE_ESCAPE, sizeof(QUOTE_ESCAPE) - 1);
			out += sizeof(QUOTE_ESCAPE) - 1;
		} else {
			*out++ = *c;
		}
	}
	*out = '\0';
	return ctx->buf;
}

// Writes fmt with the escaped str; false when out of memory.
bool put(struct uci_context *ctx, FILE *stream, const char *fmt, const char *str)
{
	// The result lives in ctx->buf and is overwritten by the next call, so it is printed at once
	// and each string needs a put of its own; fmt must hold exactly one %s.
	const char *escaped = escape(ctx, str);
	if (escaped == nullptr)
		return false;
	fprintf(stream, fmt, escaped);
	return true;
}

bool export_package(struct uci_context *ctx, FILE *stream, struct uci_package *p, bool header)
{
	if (header && !put(ctx, stream, "package %s\n", p->e.name))
		return false;
	struct uci_element *s;
	uci_foreach_element(&p->sections, s) {
		struct uci_section *sec = uci_to_section(s);
		if (!put(ctx, stream, "\nconfig %s", sec->type))
			return false;
		// An anonymous section is written without its name unless the flag asks for it, so reading
		// the output back gives parse_config_statement an empty name.
		if ((!sec->anonymous || (ctx->flags & UCI_FLAG_EXPORT_NAME)) &&
		    !put(ctx, stream, " '%s'", sec->e.name))
			return false;
		fputc('\n', stream);
		struct uci_element *o;
		uci_foreach_element(&sec->options, o) {
			struct uci_option *opt = uci_to_option(o);
			if (opt->type == UCI_TYPE_STRING) {
				if (!put(ctx, stream, "\toption %s", opt->e.name) ||
				    !put(ctx, stream, " '%s'\n", opt->v.string))
					return false;
				continue;
			}
			struct uci_element *item;
			// A list has no line of its own: three items give three list lines, an empty list
			// gives none.
			uci_foreach_element(&opt->v.list, item) {
				if (!put(ctx, stream, "\tlist %s", opt->e.name) ||
				    !put(ctx, stream, " '%s'\n", item->name))
					return false;
			}
		}
	}
	fputc('\n', stream);
	return true;
}

} // namespace

} // namespace libuci

UCI_API int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *package, bool header)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (stream == nullptr)
		return libuci::fail(ctx, UCI_ERR_INVAL);
	if (package != nullptr)
		return libuci::export_package(ctx, stream, package, header) ? UCI_OK
			: libuci::fail(ctx, UCI_ERR_MEM);
	struct uci_element *e;
	// With no package given, the loaded packages go out in list order; a failure leaves in the
	// stream what was already written.
	uci_foreach_element(&ctx->root, e) {
		if (!libuci::export_package(ctx, stream, uci_to_package(e), header))
			return libuci::fail(ctx, UCI_ERR_MEM);
	}
	return UCI_OK;
}

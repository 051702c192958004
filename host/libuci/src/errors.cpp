// Error texts, the entry reset of the error state, uci_perror and uci_get_errorstr
#include "errors.h"

#include <stdio.h>
#include <stdlib.h>

namespace libuci {

namespace {

// Keeps the error state of a context and turns it into text. A call clears the state on entry and
// records a code on failure, with a reason and position for parse errors; the text functions read
// it later. The table is indexed by error code, so its order must follow the enum.
constexpr const char *error_texts[UCI_ERR_LAST] = {
	"Success",
	"Out of memory",
	"Invalid argument",
	"Entry not found",
	"I/O error",
	"Parse error",
	"Duplicate entry",
	"Unknown error",
};

} // namespace

void enter(struct uci_context *ctx)
{
	ctx->err = UCI_OK;
	ctx->func = nullptr;
	// A position left from an earlier parse must not show up with a new error.
	free(ctx->pctx);
	ctx->pctx = nullptr;
}

int fail(struct uci_context *ctx, int err)
{
	ctx->err = err;
	return err;
}

bool set_parse_error(struct uci_context *ctx, const char *reason, int line, int byte)
{
	if (ctx->pctx == nullptr) {
		ctx->pctx = static_cast<struct uci_parse_context *>(calloc(1, sizeof(*ctx->pctx)));
		if (ctx->pctx == nullptr)
			return false;
	}
	// Only the pointer is stored, so the reason must outlive this error state, as a string literal
	// does.
	ctx->pctx->reason = reason;
	ctx->pctx->line = line;
	ctx->pctx->byte = byte;
	return true;
}

} // namespace libuci

UCI_API void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix)
{
	int err = ctx != nullptr ? ctx->err : UCI_ERR_INVAL;
	// Keeps the table index in range.
	if (err < 0 || err >= UCI_ERR_LAST)
		err = UCI_ERR_UNKNOWN;

	char info[160] = "";
	// A null context has become UCI_ERR_INVAL above, so ctx is not dereferenced here.
	if (err == UCI_ERR_PARSE && ctx->pctx != nullptr) {
		snprintf(info, sizeof(info), " (%s) at line %d, byte %d",
			 ctx->pctx->reason != nullptr ? ctx->pctx->reason : "unknown",
			 ctx->pctx->line, ctx->pctx->byte);
	}
	const char *func = ctx != nullptr ? ctx->func : nullptr;
	if (dest != nullptr) {
		if (asprintf(dest, "%s%s%s%s%s%s", prefix != nullptr ? prefix : "",
			     prefix != nullptr ? ": " : "", func != nullptr ? func : "",
			     func != nullptr ? ": " : "", libuci::error_texts[err], info) < 0)
			*dest = nullptr;
	} else {
		fprintf(stderr, "%s%s%s%s%s%s\n", prefix != nullptr ? prefix : "",
			prefix != nullptr ? ": " : "", func != nullptr ? func : "",
			func != nullptr ? ": " : "", libuci::error_texts[err], info);
	}
}

UCI_API void uci_perror(struct uci_context *ctx, const char *prefix)
{
	uci_get_errorstr(ctx, nullptr, prefix);
}

// Parser of the configuration file format
#pragma once

#include <stddef.h>

#include <uci.h>

namespace libuci {

// Parses the contents of a configuration file (data, exactly len bytes, not
// NUL-terminated) and appends its sections to p. Returns UCI_OK,
// UCI_ERR_PARSE (the place is recorded in ctx->pctx) or UCI_ERR_MEM.
// Without UCI_FLAG_STRICT a bad line is skipped; with UCI_FLAG_PERROR
// every parse error is printed.
int parse_config(struct uci_context *ctx, struct uci_package *p, const char *data, size_t len);

// Reads a change file (data, exactly len bytes): calls command(priv, text) with the first
// argument of every line that has one, unquoted as in configuration files. A line whose
// argument is malformed is skipped. UCI_OK, or UCI_ERR_MEM.
int parse_change_lines(const char *data, size_t len, void (*command)(void *priv, char *text), void *priv);

} // namespace libuci

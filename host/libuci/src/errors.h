// Error state of a context: entry reset, error codes and the record of the last parse error
#pragma once

#include <uci.h>

// Exported entry points of the library.
#define UCI_API extern "C" __attribute__((visibility("default")))

// Where the last parse error happened (kept until the next call into the library).
struct uci_parse_context
{
	const char *reason;
	int line;
	int byte;
};

namespace libuci {

// Called on entry of every public function: clears the last error.
void enter(struct uci_context *ctx);
// Stores err as the context's last error and returns it.
int fail(struct uci_context *ctx, int err);
// Records a parse error; false when out of memory.
bool set_parse_error(struct uci_context *ctx, const char *reason, int line, int byte);

} // namespace libuci

// Loading a package from its configuration file into a context
#pragma once

#include <uci.h>

namespace libuci {

// Loads the package called name (see uci_load) and links it into the
// context; returns a UCI error code and sets *package only on success.
int load_package(struct uci_context *ctx, const char *name, struct uci_package **package);

} // namespace libuci

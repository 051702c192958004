// Loading a package from its configuration file into a context
#pragma once

#include <uci.h>

namespace libuci {

// Loads the package called name (see uci_load) and links it into the
// context; returns a UCI error code and sets *package only on success.
int load_package(struct uci_context *ctx, const char *name, struct uci_package **package);

// Reads the whole file: UCI_OK with *data (malloc'd) and *len, UCI_ERR_IO when it cannot be
// opened or read, UCI_ERR_MEM.
int read_file(const char *path, char **data, size_t *len);

} // namespace libuci

// Uncommitted changes: the change files of a package, applied when it is loaded
#pragma once

#include <uci.h>

namespace libuci {

// Applies the change file named after the package from every delta path, in order (the
// save directory is the last one). Lines that do not apply are skipped; a missing file is
// no error. UCI_OK, or UCI_ERR_MEM.
int apply_change_files(struct uci_context *ctx, struct uci_package *p);

// Adds dir to the delta paths in front of the save directory (UCI_ERR_DUPLICATE if it is one).
int add_delta_path(struct uci_context *ctx, const char *dir);
// Makes dir the last delta path, moving it there when it is one already.
int move_delta_path_last(struct uci_context *ctx, const char *dir);
// Frees the delta paths.
void free_delta_paths(struct uci_context *ctx);

} // namespace libuci

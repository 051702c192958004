// Splitting a uci tuple string into a uci_ptr, shared by lookups and change files
#pragma once

#include <uci.h>

namespace libuci {

// Splits "package[.section[.option]][=value]" in place and checks each part: UCI_OK, or
// UCI_ERR_PARSE with ptr zeroed. A section that is not a plain name sets UCI_LOOKUP_EXTENDED.
int parse_ptr(struct uci_ptr *ptr, char *str);

} // namespace libuci

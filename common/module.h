// module.h - the module registry as the rest of the library sees it: lookup and ordered iteration
#ifndef TL_COMMON_MODULE_H
#define TL_COMMON_MODULE_H

#include "tarnlet-agent.h"

namespace tl {

// Registered module records keyed by name, in ascending byte order; owns none of them.
struct avl_tree *module_registry();

// The registered record of that exact name, or null.
tl_module_record *module_find(const char *name);

}  // namespace tl

#endif

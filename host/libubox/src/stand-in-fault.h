// Where the real library would crash or corrupt memory: one clear message on standard error, then abort
#pragma once

#include <stdio.h>
#include <stdlib.h>

namespace ubox {

[[noreturn]] inline void fault(const char *function, const char *what)
{
	fprintf(stderr, "libubox: %s: %s\n", function, what);
	fflush(stderr);
	abort();
}

}  // namespace ubox

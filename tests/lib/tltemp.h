// tltemp.h - where a unit test makes its temporary files: the run's own temporary directory
#pragma once

#include <stdlib.h>

#include <string>

namespace tltest {

// A mkdtemp/mkstemp template for name in $TMPDIR (scripts/check points it at a directory of its
// run, whose leftovers it lists), or in fallback when TMPDIR is not set.
inline std::string temp_template(const char *name, const char *fallback = "/tmp")
{
	const char *dir = getenv("TMPDIR");
	if (dir == nullptr || dir[0] != '/')
		dir = fallback;
	return std::string(dir) + "/" + name + "-XXXXXX";
}

}  // namespace tltest

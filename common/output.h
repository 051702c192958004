// output.h - the feed file as the rest of the library sees it: the document written from each module's kept member
#ifndef TL_COMMON_OUTPUT_H
#define TL_COMMON_OUTPUT_H

namespace tl {

// Replaces the feed file (when exporting) with the document of every registered module, byte
// for byte what json-c writes of tl_module_get_output() (spaced, one line). Each module's
// member is serialized once per data object and kept until that object is replaced, so an
// export serializes only the data handed over since the last one.
void feed_export();

// Forgets the kept member of a module whose data object is about to be released (a new one
// handed over, or the module leaving the registry).
void feed_member_drop(const char *name);

}  // namespace tl

#endif

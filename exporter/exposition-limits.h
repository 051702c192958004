// exposition-limits.h - the bounds of one exposition: the modules written, the generic rule's depth and paths, the label sets kept
#ifndef TARNLET_EXPORTER_EXPOSITION_LIMITS_H
#define TARNLET_EXPORTER_EXPOSITION_LIMITS_H

#include <stddef.h>

namespace tl::exporter {

// Modules of one reply written; a reply from the agent holds far fewer. Those past it count
// as omitted.
constexpr size_t EXPOSITION_MODULES_MAX = 256;
// Depth and JSON Pointer length up to which the generic rule follows nested members.
constexpr unsigned EXPOSITION_DEPTH_MAX = 16;
constexpr size_t EXPOSITION_PATH_MAX = 256;
// Label sets of one group's entries, written once for all of its families; and the names of
// a reply's modules as they are written.
constexpr size_t EXPOSITION_LABEL_SETS_MAX = 4u << 20;

} // namespace tl::exporter

#endif

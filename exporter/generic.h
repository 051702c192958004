// generic.h - the generic rule: every number of a module's data that no family takes, as tarnlet_module_value with its JSON Pointer
#ifndef TARNLET_EXPORTER_GENERIC_H
#define TARNLET_EXPORTER_GENERIC_H

#include <span>
#include <string_view>

#include "families.h"
#include "samples.h"

struct blob_attr;

namespace tl::exporter {

// What the generic rule passes over in one module's data: what its families take (mf; null for
// a module without families), the arrays whose every number they took (in address order), and
// with stations off the parts that the per-station groups read.
struct generic_module {
	const struct blob_attr *data;
	std::string_view name;
	const module_families *mf;
	std::span<const struct blob_attr *const> taken;
	bool stations;
};

// Appends a sample of w (the family tarnlet_module_value) for every other number of the module's
// data, down to EXPOSITION_DEPTH_MAX levels, labelled with the module and the number's JSON
// Pointer (up to EXPOSITION_PATH_MAX bytes; a number with a longer one is left out).
void expose_generic(family_writer *w, const generic_module &m);

} // namespace tl::exporter

#endif

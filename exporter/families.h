// families.h - the metric families the exporter knows: every module's tables, and the agent's own families
#ifndef TARNLET_EXPORTER_FAMILIES_H
#define TARNLET_EXPORTER_FAMILIES_H

#include <span>
#include <string_view>

#include "metric-family.h"

namespace tl::exporter {

// The records of the tables (common/metric-family.h); each module folder has its own tables.
using metrics::family;
using metrics::family_reads;
using metrics::family_group;
using metrics::label_source;
using metrics::LABEL_PATH_MAX;
using metrics::metric_type;
using metrics::module_families;
using metrics::source_step;
using metrics::step_kind;
using metrics::value_rule;

// The modules the exporter knows, each with its groups of families, in the order of the module list.
std::span<const module_families> known_modules();
const module_families *find_module_families(std::string_view module);

// Families of the agent as a whole and of the generic rule.
extern const family FAMILY_AGENT_UP;
extern const family FAMILY_OMITTED_MODULES;
extern const family FAMILY_MODULE_VERSION;
extern const family FAMILY_MODULE_VALUE;
// The exporter's own, and those of the agent's status of each module.
extern const family FAMILY_EXPORTER_BUILD_INFO;
extern const family FAMILY_MODULE_LAST_FINISH;
extern const family FAMILY_MODULE_LAST_DURATION;
extern const family FAMILY_MODULE_ACQUISITIONS;
extern const family FAMILY_MODULE_INTERVAL;

} // namespace tl::exporter

#endif

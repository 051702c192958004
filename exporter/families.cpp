// families.cpp - the metric families the exporter knows: every module's tables (from the module list) and the agent's own
#include "families.h"

#include "module-families.h"

namespace tl::exporter {

using metrics::f;
using enum metric_type;
using enum value_rule;

const family FAMILY_AGENT_UP = f("tarnlet_agent_up", gauge, present, "", "1/0",
	"Whether the agent answered this scrape's get_data call (1) or could not be reached (0).");
const family FAMILY_OMITTED_MODULES = f("tarnlet_agent_omitted_modules", gauge, count, "_omitted", "modules",
	"Modules the agent left out of its reply because it would have exceeded the bus message size.");
const family FAMILY_MODULE_VERSION = f("tarnlet_module_version", gauge, number, "version", "",
	"Version of each module in the agent's reply.");
const family FAMILY_MODULE_VALUE = f("tarnlet_module_value", gauge, number, "", "",
	"A number of a module's data that no other family names; path is its JSON Pointer.");

std::span<const module_families> known_modules()
{
	return families::MODULES;
}

const module_families *find_module_families(std::string_view module)
{
	for (const module_families &m : families::MODULES)
		if (m.module == module)
			return &m;
	return nullptr;
}

} // namespace tl::exporter

// families.cpp - the metric families the exporter knows: every module's tables (from the module list) and the agent's own
#include "families.h"

#include "module-families.h"

namespace tl::exporter {

using metrics::f;
using enum metric_type;
using enum value_rule;

// The sample's value comes straight from write_agent_up, 1 for an answer and 0 for none, so no
// member is named here.
const family FAMILY_AGENT_UP = f("tarnlet_agent_up", gauge, present, "", "1/0",
	"Whether the agent answered this scrape's get_data call (1) or could not be reached (0).");
// read_modules finds the reply's list by this member name and counts the selected strings in it.
// Modules past EXPOSITION_MODULES_MAX are added: 3 names listed and 258 distinct modules to write
// give 3 + 2 = 5.
const family FAMILY_OMITTED_MODULES = f("tarnlet_agent_omitted_modules", gauge, count, "_omitted", "modules",
	"Modules the agent left out of its reply because it would have exceeded the bus message size.");
// The member is looked up in a module's "_meta" table, and number_taken compares with the same
// name, so the generic rule does not write the version a second time.
const family FAMILY_MODULE_VERSION = f("tarnlet_module_version", gauge, number, "version", "",
	"Version of each module in the agent's reply.");
// No member is named because expose_generic picks the numbers by walking the data.
const family FAMILY_MODULE_VALUE = f("tarnlet_module_value", gauge, number, "", "",
	"A number of a module's data that no other family names; path is its JSON Pointer.");
const family FAMILY_EXPORTER_BUILD_INFO = f("tarnlet_exporter_build_info", gauge, info, "", "1",
	"The exporter's version.");
const family FAMILY_MODULE_LAST_FINISH = f("tarnlet_module_last_finish_timestamp_seconds", gauge, number,
	"last_finish_ms", "seconds", "When the module's last acquisition finished (Unix time), from the agent's status.");
const family FAMILY_MODULE_LAST_DURATION = f("tarnlet_module_last_duration_seconds", gauge, number,
	"last_duration_us", "seconds", "How long the module's last acquisition took, from its start to its finish.");
const family FAMILY_MODULE_ACQUISITIONS = f("tarnlet_module_acquisitions_total", counter, number,
	"acquisitions", "acquisitions", "Acquisitions of the module finished since the agent started.");
const family FAMILY_MODULE_INTERVAL = f("tarnlet_module_interval_seconds", gauge, number,
	"interval_seconds", "seconds", "The module's period: from the end of one acquisition to the start of the next.");

std::span<const module_families> known_modules()
{
	return families::MODULES;
}

const module_families *find_module_families(std::string_view module)
{
	for (const module_families &m : families::MODULES)
		if (m.module == module)
			return &m;
	// Null is a normal result: expose_reply then runs no groups for the module, and its numbers
	// fall to the generic rule.
	return nullptr;
}

} // namespace tl::exporter

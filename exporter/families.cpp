// families.cpp - the metric families of the modules the exporter knows: names, types, units, help texts, sources
#include "families.h"

namespace tl::exporter {

namespace {

using enum metric_type;
using enum value_rule;

constexpr family f(std::string_view name, metric_type type, value_rule rule, std::string_view member,
		   std::string_view unit, std::string_view help, double divisor = 1)
{
	return family{name, type, rule, member, unit, help, divisor};
}

// core.routing.olsr

constexpr family olsr_node[] = {
	f("tarnlet_olsr_up", gauge, present, "neighbours", "1/0",
	  "Whether the last acquisition read the OLSR daemon's answer (1) or not (0)."),
	f("tarnlet_olsr_link_local_addresses", gauge, count, "link_local", "addresses",
	  "Interface addresses the OLSR daemon runs on."),
	f("tarnlet_olsr_exported_routes", gauge, count, "exported_routes", "routes",
	  "Networks this node announces into OLSR (HNA)."),
	f("tarnlet_olsr_neighbours", gauge, count, "neighbours", "links",
	  "Links of this node to OLSR neighbours."),
};
constexpr label_source olsr_info_labels[] = {{"router_id", "router_id"}};
constexpr family olsr_info[] = {
	f("tarnlet_olsr_info", gauge, info, "router_id", "1", "The OLSR daemon's main address."),
};
constexpr label_source olsr_link_labels[] = {{"address", "address"}, {"interface", "interface"}};
constexpr family olsr_link[] = {
	f("tarnlet_olsr_neighbour_link_quality_ratio", gauge, number, "lq", "ratio",
	  "Link quality of the link to the neighbour, as this node sees it (0 to 1)."),
	f("tarnlet_olsr_neighbour_inverse_link_quality_ratio", gauge, number, "ilq", "ratio",
	  "Link quality of the link as the neighbour sees it (0 to 1)."),
	f("tarnlet_olsr_neighbour_link_cost", gauge, etx, "cost", "ETX",
	  "Cost (expected transmission count) of the link to the neighbour."),
};
constexpr family_group olsr_groups[] = {
	{"", {}, olsr_node, false},
	{"", olsr_info_labels, olsr_info, false},
	{"neighbours", olsr_link_labels, olsr_link, false},
};

// core.routing.babel

constexpr family babel_node[] = {
	f("tarnlet_babel_up", gauge, present, "router_id", "1/0",
	  "Whether the last acquisition heard the Babel daemon's router id (1) or not (0)."),
	f("tarnlet_babel_link_local_addresses", gauge, count, "link_local", "addresses",
	  "IPv6 link-local addresses of this node's interfaces that are up."),
	f("tarnlet_babel_neighbours", gauge, count, "neighbours", "neighbours",
	  "Babel neighbours of this node."),
	f("tarnlet_babel_exported_routes", gauge, count, "exported_routes", "routes",
	  "Routes this node exports into Babel."),
};
constexpr label_source babel_info_labels[] = {{"router_id", "router_id"}};
constexpr family babel_info[] = {
	f("tarnlet_babel_info", gauge, info, "router_id", "1", "The Babel daemon's router id."),
};
constexpr label_source babel_neighbour_labels[] = {{"address", "address"}, {"interface", "interface"}};
constexpr family babel_neighbour[] = {
	f("tarnlet_babel_neighbour_reachability_ratio", gauge, bits16_ratio, "reachability", "ratio",
	  "Share of the neighbour's last 16 hellos that were heard (0 to 1)."),
	f("tarnlet_babel_neighbour_rxcost", gauge, number, "rxcost", "Babel cost",
	  "Cost of receiving from the neighbour."),
	f("tarnlet_babel_neighbour_txcost", gauge, number, "txcost", "Babel cost",
	  "Cost of sending to the neighbour, as the neighbour reports it."),
	f("tarnlet_babel_neighbour_rtt_seconds", gauge, scaled, "rtt", "seconds",
	  "Round-trip time to the neighbour.", 1e6),
	f("tarnlet_babel_neighbour_rttcost", gauge, number, "rttcost", "Babel cost",
	  "Part of the neighbour's cost that its round-trip time adds."),
	f("tarnlet_babel_neighbour_cost", gauge, number, "cost", "Babel cost",
	  "Cost of the link to the neighbour."),
};
constexpr label_source babel_route_labels[] = {{"dst_prefix", "dst_prefix"}, {"src_prefix", "src_prefix"}};
constexpr family babel_route[] = {
	f("tarnlet_babel_exported_route_metric", gauge, number, "metric", "Babel metric",
	  "Metric of a route this node exports."),
};
constexpr family_group babel_groups[] = {
	{"", {}, babel_node, false},
	{"", babel_info_labels, babel_info, false},
	{"neighbours", babel_neighbour_labels, babel_neighbour, false},
	{"exported_routes", babel_route_labels, babel_route, false},
};

constexpr module_families modules[] = {
	{"core.routing.olsr", olsr_groups},
	{"core.routing.babel", babel_groups},
};

} // namespace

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
	return modules;
}

const module_families *find_module_families(std::string_view module)
{
	for (const module_families &m : modules)
		if (m.module == module)
			return &m;
	return nullptr;
}

} // namespace tl::exporter

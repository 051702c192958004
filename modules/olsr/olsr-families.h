// olsr-families.h - the metric families of core.routing.olsr: names, types, units, help texts, sources
#ifndef TL_OLSR_FAMILIES_H
#define TL_OLSR_FAMILIES_H

#include "metric-family.h"

namespace tl::families::olsr {

using namespace tl::metrics::words;

// Maps the core.routing.olsr data object to metrics with compile-time tables alone. Each family
// names the member it reads, and a group joins families with the path to their object and the
// labels taken there. FAMILIES ties the groups to the module's name.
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
constexpr label_source olsr_info_labels[] = {from("router_id", "router_id")};
constexpr family olsr_info[] = {
	f("tarnlet_olsr_info", gauge, info, "router_id", "1", "The OLSR daemon's main address."),
};
// The path enters the neighbours array and then each element, so the labels and families used with
// it name members of one link, not of the data object.
constexpr source_step olsr_links[] = {member("neighbours"), EACH};
constexpr label_source olsr_link_labels[] = {from("address", "address"), from("interface", "interface")};
constexpr family olsr_link[] = {
	f("tarnlet_olsr_neighbour_link_quality_ratio", gauge, number, "lq", "ratio",
	  "Link quality of the link to the neighbour, as this node sees it (0 to 1)."),
	f("tarnlet_olsr_neighbour_inverse_link_quality_ratio", gauge, number, "ilq", "ratio",
	  "Link quality of the link as the neighbour sees it (0 to 1)."),
	f("tarnlet_olsr_neighbour_link_cost", gauge, etx, "cost", "ETX",
	  "Cost (expected transmission count) of the link to the neighbour."),
};
// The first two groups have an empty path because their members sit directly in the data object.
constexpr family_group olsr_groups[] = {
	{{}, {}, olsr_node, false},
	{{}, olsr_info_labels, olsr_info, false},
	{olsr_links, olsr_link_labels, olsr_link, false},
};

// The string equals the name registered with TL_MODULE in olsr-collector.cpp, so a rename has to
// change both.
constexpr module_families FAMILIES{"core.routing.olsr", olsr_groups};

} // namespace tl::families::olsr

#endif

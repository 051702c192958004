// babel-families.h - the metric families of core.routing.babel: names, types, units, help texts, sources
#ifndef TL_BABEL_FAMILIES_H
#define TL_BABEL_FAMILIES_H

#include "metric-family.h"

namespace tl::families::babel {

using namespace tl::metrics::words;

// The source names here are members of the object that babel-lines.cpp fills, so a rename has to
// be made in both places. router_id appears only once the daemon has sent it, and the two
// installed_* counts are added only when the dump ended properly and no count was lost. The
// neighbours and exported_routes arrays are made with their first entry, so a node without any
// lacks the member.
constexpr family babel_node[] = {
	f("tarnlet_babel_up", gauge, present, "router_id", "1/0",
	  "Whether the last acquisition heard the Babel daemon's router id (1) or not (0)."),
	f("tarnlet_babel_link_local_addresses", gauge, count, "link_local", "addresses",
	  "IPv6 link-local addresses of this node's interfaces that are up."),
	f("tarnlet_babel_neighbours", gauge, count, "neighbours", "neighbours",
	  "Babel neighbours of this node."),
	f("tarnlet_babel_exported_routes", gauge, count, "exported_routes", "routes",
	  "Routes this node exports into Babel."),
	f("tarnlet_babel_installed_routes", gauge, number, "installed_routes", "routes",
	  "Routes the Babel daemon has installed with a finite metric (after a complete dump)."),
	f("tarnlet_babel_installed_router_ids", gauge, number, "installed_router_ids", "routers",
	  "Distinct router ids of the installed routes: the routers this node reaches (after a complete dump)."),
};
constexpr label_source babel_info_labels[] = {from("router_id", "router_id")};
// The id is text, so it travels as a label and not as the sample's value.
constexpr family babel_info[] = {
	f("tarnlet_babel_info", gauge, info, "router_id", "1", "The Babel daemon's router id."),
};
constexpr source_step babel_neighbours[] = {member("neighbours"), EACH};
// A link-local address is unique only on its link, so the interface is needed to tell neighbours
// apart.
constexpr label_source babel_neighbour_labels[] = {from("address", "address"), from("interface", "interface")};
constexpr family babel_neighbour[] = {
	f("tarnlet_babel_neighbour_reachability_ratio", gauge, bits16_ratio, "reachability", "ratio",
	  "Share of the neighbour's last 16 hellos that were heard (0 to 1)."),
	f("tarnlet_babel_neighbour_rxcost", gauge, number, "rxcost", "Babel cost",
	  "Cost of receiving from the neighbour."),
	f("tarnlet_babel_neighbour_txcost", gauge, number, "txcost", "Babel cost",
	  "Cost of sending to the neighbour, as the neighbour reports it."),
	divided("tarnlet_babel_neighbour_rtt_seconds", gauge, "rtt", 1e6, "seconds",
		"Round-trip time to the neighbour."),
	f("tarnlet_babel_neighbour_rttcost", gauge, number, "rttcost", "Babel cost",
	  "Part of the neighbour's cost that its round-trip time adds."),
	f("tarnlet_babel_neighbour_cost", gauge, number, "cost", "Babel cost",
	  "Cost of the link to the neighbour."),
};
constexpr source_step babel_routes[] = {member("exported_routes"), EACH};
// Routes to one destination can differ in their source prefix alone, so both are labels.
constexpr label_source babel_route_labels[] = {from("dst_prefix", "dst_prefix"), from("src_prefix", "src_prefix")};
constexpr family babel_route[] = {
	f("tarnlet_babel_exported_route_metric", gauge, number, "metric", "Babel metric",
	  "Metric of a route this node exports."),
};
// The first two groups have an empty path and read the result object itself; the others yield
// samples per array entry.
constexpr family_group babel_groups[] = {
	{{}, {}, babel_node, false},
	{{}, babel_info_labels, babel_info, false},
	{babel_neighbours, babel_neighbour_labels, babel_neighbour, false},
	{babel_routes, babel_route_labels, babel_route, false},
};

// The same module name that the collector passes to TL_MODULE.
constexpr module_families FAMILIES{"core.routing.babel", babel_groups};

} // namespace tl::families::babel

#endif

// netdev-families.h - the metric families of core.netdev: names, types, units, help texts, sources
#ifndef TL_NETDEV_FAMILIES_H
#define TL_NETDEV_FAMILIES_H

#include "metric-family.h"

namespace tl::families::netdev {

using namespace tl::metrics::words;

// Its group below has no source steps, so "interfaces" is looked up in the data object itself and
// the array's length is the value. The collector writes that array only after the link dump has
// completed.
constexpr family netdev_node[] = {
	f("tarnlet_netdev_interfaces", gauge, length, "interfaces", "interfaces", "Network interfaces of the node."),
};
// Steps into the "interfaces" array and then visits each element, so the labels and families used
// with this path name members of a single interface object.
constexpr source_step netdev_source[] = {member("interfaces"), EACH};
constexpr label_source netdev_labels[] = {from("interface", "name")};
// "mac" is missing from interfaces whose hardware address is not 6 bytes long.
constexpr label_source netdev_info_labels[] = {from("interface", "name"), from("mac", "mac")};
constexpr family netdev_info[] = {
	f("tarnlet_netdev_info", gauge, info, "name", "1", "A network interface and its hardware address."),
};
// The member names have to match what link_object in the collector writes. Several of them are
// optional: "mtu", the rx_/tx_ counters, "carrier_changes" and "speed" depend on what the kernel
// or driver gave. "ipv4" and "ipv6" are written only when the address dump completed; an interface
// without addresses then has an empty array, length 0, which differs from a missing one. The speed
// comes in Mbit/s and 1 Mbit/s is 125000 bytes/s, so 1000 becomes 125000000.
constexpr family netdev_interface[] = {
	f("tarnlet_netdev_index", gauge, number, "index", "", "The kernel's index of the interface."),
	f("tarnlet_netdev_up", gauge, number, "up", "1/0", "Whether the interface is administratively up."),
	f("tarnlet_netdev_carrier", gauge, number, "carrier", "1/0", "Whether the interface has a carrier."),
	f("tarnlet_netdev_mtu_bytes", gauge, number, "mtu", "bytes", "Largest packet the interface sends."),
	f("tarnlet_netdev_ipv4_addresses", gauge, length, "ipv4", "addresses", "IPv4 addresses of the interface."),
	f("tarnlet_netdev_ipv6_addresses", gauge, length, "ipv6", "addresses", "IPv6 addresses of the interface."),
	f("tarnlet_netdev_receive_bytes_total", counter, number, "rx_bytes", "bytes", "Bytes received."),
	f("tarnlet_netdev_receive_packets_total", counter, number, "rx_packets", "packets", "Packets received."),
	f("tarnlet_netdev_receive_errors_total", counter, number, "rx_errors", "packets", "Packets received with errors."),
	f("tarnlet_netdev_receive_dropped_total", counter, number, "rx_dropped", "packets", "Received packets dropped."),
	f("tarnlet_netdev_transmit_bytes_total", counter, number, "tx_bytes", "bytes", "Bytes sent."),
	f("tarnlet_netdev_transmit_packets_total", counter, number, "tx_packets", "packets", "Packets sent."),
	f("tarnlet_netdev_transmit_errors_total", counter, number, "tx_errors", "packets", "Packets that failed to go out."),
	f("tarnlet_netdev_transmit_dropped_total", counter, number, "tx_dropped", "packets", "Packets dropped on the way out."),
	f("tarnlet_netdev_carrier_changes_total", counter, number, "carrier_changes", "changes",
	  "Times the interface's carrier came or went."),
	multiplied("tarnlet_netdev_speed_bytes_per_second", gauge, "speed", 125000, "bytes/s",
		   "Speed of the link as its driver reports it."),
};
// These labels change with the state of the link. They sit apart from netdev_info_labels, so an
// interface going down alters the label set of the link info family and leaves that of
// tarnlet_netdev_info alone.
constexpr label_source netdev_link_labels[] = {
	from("interface", "name"), from("operstate", "operstate"), from("duplex", "duplex"),
};
constexpr family netdev_link[] = {
	f("tarnlet_netdev_link_info", gauge, info, "operstate", "1",
	  "Operational state of the interface (RFC 2863) and the duplex of its link."),
};
// Two nested walks, interfaces and then their addresses: an interface with three IPv4 addresses
// yields three entries.
constexpr source_step netdev_v4_source[] = {member("interfaces"), EACH, member("ipv4"), EACH};
constexpr source_step netdev_v6_source[] = {member("interfaces"), EACH, member("ipv6"), EACH};
// The last argument picks the EACH whose element holds the member: 0 is the interface object with
// "name", 1 the address object with "address". Both address paths nest in the same way, so they
// share these labels.
constexpr label_source netdev_address_labels[] = {from("interface", "name", 0), from("address", "address", 1)};
constexpr family netdev_v4[] = {
	f("tarnlet_netdev_ipv4_prefix_length", gauge, number, "prefix_length", "bits",
	  "Prefix length of an IPv4 address of the interface."),
};
constexpr family netdev_v6[] = {
	f("tarnlet_netdev_ipv6_prefix_length", gauge, number, "prefix_length", "bits",
	  "Prefix length of an IPv6 address of the interface."),
};
// Each row ties a source path to the labels and families read at its end, so the three must agree
// on the object they describe. A new family table takes effect through a row here.
constexpr family_group netdev_groups[] = {
	{{}, {}, netdev_node, false},
	{netdev_source, netdev_info_labels, netdev_info, false},
	{netdev_source, netdev_labels, netdev_interface, false},
	{netdev_v4_source, netdev_address_labels, netdev_v4, false},
	{netdev_v6_source, netdev_address_labels, netdev_v6, false},
	{netdev_source, netdev_link_labels, netdev_link, false},
};

// The name is the one the collector registers with TL_MODULE, whose data object has the members
// named above.
constexpr module_families FAMILIES{"core.netdev", netdev_groups};

} // namespace tl::families::netdev

#endif

// wireguard-families.h - the metric families of core.wireguard: names, types, units, help texts, sources
#ifndef TL_WIREGUARD_FAMILIES_H
#define TL_WIREGUARD_FAMILIES_H

#include "metric-family.h"

namespace tl::families::wireguard {

using namespace tl::metrics::words;

constexpr family wireguard_node[] = {
	f("tarnlet_wireguard_interfaces", gauge, length, "interfaces", "interfaces", "WireGuard interfaces of the node."),
};
constexpr source_step wireguard_source[] = {member("interfaces"), EACH};
constexpr label_source wireguard_labels[] = {from("interface", "name")};
constexpr label_source wireguard_info_labels[] = {from("interface", "name"), from("public_key", "public_key")};
constexpr family wireguard_info[] = {
	f("tarnlet_wireguard_interface_info", gauge, info, "name", "1", "A WireGuard interface and its public key."),
};
constexpr family wireguard_interface[] = {
	f("tarnlet_wireguard_ifindex", gauge, number, "ifindex", "", "The kernel's index of the interface."),
	f("tarnlet_wireguard_listen_port", gauge, number, "listen_port", "", "UDP port the interface listens on."),
	f("tarnlet_wireguard_peers", gauge, number, "peer_count", "peers", "Peers of the interface."),
};
constexpr source_step wireguard_peer_source[] = {member("interfaces"), EACH, member("peers"), EACH};
constexpr label_source wireguard_peer_labels[] = {from("interface", "name", 0), from("public_key", "public_key", 1)};
constexpr label_source wireguard_peer_info_labels[] = {
	from("interface", "name", 0), from("public_key", "public_key", 1), from("endpoint", "endpoint", 1),
};
constexpr family wireguard_peer_info[] = {
	f("tarnlet_wireguard_peer_info", gauge, info, "public_key", "1", "A peer of a WireGuard interface and its endpoint."),
};
constexpr family wireguard_peer[] = {
	f("tarnlet_wireguard_peer_latest_handshake_timestamp_seconds", gauge, number, "latest_handshake", "seconds",
	  "Time of the peer's latest handshake, in seconds since the epoch (0: none yet)."),
	f("tarnlet_wireguard_peer_receive_bytes_total", counter, number, "rx_bytes", "bytes", "Bytes received from the peer."),
	f("tarnlet_wireguard_peer_transmit_bytes_total", counter, number, "tx_bytes", "bytes", "Bytes sent to the peer."),
	f("tarnlet_wireguard_peer_allowed_ips", gauge, number, "allowed_ips", "networks",
	  "Networks whose traffic goes to and may come from the peer."),
	f("tarnlet_wireguard_peer_persistent_keepalive_seconds", gauge, number, "persistent_keepalive", "seconds",
	  "Interval of the peer's keep-alive packets (0: off)."),
};
constexpr family_group wireguard_groups[] = {
	{{}, {}, wireguard_node, false},
	{wireguard_source, wireguard_info_labels, wireguard_info, false},
	{wireguard_source, wireguard_labels, wireguard_interface, false},
	{wireguard_peer_source, wireguard_peer_info_labels, wireguard_peer_info, false},
	{wireguard_peer_source, wireguard_peer_labels, wireguard_peer, false},
};

constexpr module_families FAMILIES{"core.wireguard", wireguard_groups};

} // namespace tl::families::wireguard

#endif

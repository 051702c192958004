// families.cpp - the metric families of the modules the exporter knows: names, types, units, help texts, sources
#include "families.h"

namespace tl::exporter {

namespace {

using enum metric_type;
using enum value_rule;

constexpr family f(std::string_view name, metric_type type, value_rule rule, std::string_view member,
		   std::string_view unit, std::string_view help)
{
	return family{name, type, rule, member, unit, help, 1, 1};
}

constexpr family divided(std::string_view name, metric_type type, std::string_view member, double divisor,
			 std::string_view unit, std::string_view help)
{
	return family{name, type, scaled, member, unit, help, divisor, 1};
}

constexpr family multiplied(std::string_view name, metric_type type, std::string_view member, int64_t factor,
			    std::string_view unit, std::string_view help)
{
	return family{name, type, times, member, unit, help, 1, factor};
}

constexpr label_source from(std::string_view label, std::string_view member, uint8_t level = 0)
{
	return label_source{label, {member, {}, {}}, level, false};
}

constexpr label_source from_path(std::string_view label, std::string_view a, std::string_view b,
				 std::string_view c = {})
{
	return label_source{label, {a, b, c}, 0, false};
}

constexpr label_source key_of(std::string_view label, uint8_t level = 0)
{
	return label_source{label, {}, level, true};
}

constexpr source_step member(std::string_view name)
{
	return source_step{step_kind::member, name};
}

constexpr source_step EACH{step_kind::each, {}};

// ---- core.routing.olsr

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
constexpr family_group olsr_groups[] = {
	{{}, {}, olsr_node, false},
	{{}, olsr_info_labels, olsr_info, false},
	{olsr_links, olsr_link_labels, olsr_link, false},
};

// ---- core.routing.babel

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
constexpr label_source babel_info_labels[] = {from("router_id", "router_id")};
constexpr family babel_info[] = {
	f("tarnlet_babel_info", gauge, info, "router_id", "1", "The Babel daemon's router id."),
};
constexpr source_step babel_neighbours[] = {member("neighbours"), EACH};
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
constexpr label_source babel_route_labels[] = {from("dst_prefix", "dst_prefix"), from("src_prefix", "src_prefix")};
constexpr family babel_route[] = {
	f("tarnlet_babel_exported_route_metric", gauge, number, "metric", "Babel metric",
	  "Metric of a route this node exports."),
};
constexpr family_group babel_groups[] = {
	{{}, {}, babel_node, false},
	{{}, babel_info_labels, babel_info, false},
	{babel_neighbours, babel_neighbour_labels, babel_neighbour, false},
	{babel_routes, babel_route_labels, babel_route, false},
};

// ---- core.system

constexpr family system_node[] = {
	f("tarnlet_system_uptime_seconds", gauge, number, "uptime_seconds", "seconds",
	  "Time since the node started."),
	f("tarnlet_system_load1", gauge, number, "load_1m", "",
	  "Run-queue length averaged over 1 minute."),
	f("tarnlet_system_load5", gauge, number, "load_5m", "",
	  "Run-queue length averaged over 5 minutes."),
	f("tarnlet_system_load15", gauge, number, "load_15m", "",
	  "Run-queue length averaged over 15 minutes."),
	f("tarnlet_system_processes", gauge, number, "processes", "processes",
	  "Processes running on the node."),
};
constexpr label_source system_info_labels[] = {
	from("hostname", "hostname"),
	from("kernel_release", "kernel_release"),
	from_path("model", "board", "model"),
	from_path("board_name", "board", "board_name"),
	from_path("distribution", "board", "release", "distribution"),
	from_path("firmware", "board", "release", "version"),
	from_path("revision", "board", "release", "revision"),
	from_path("target", "board", "release", "target"),
};
constexpr family system_info[] = {
	f("tarnlet_system_info", gauge, info, "hostname", "1",
	  "The node's host name, kernel, board and firmware."),
};
constexpr source_step system_memory_source[] = {member("memory")};
constexpr family system_memory[] = {
	f("tarnlet_system_memory_total_bytes", gauge, number, "total_bytes", "bytes", "Memory the kernel manages."),
	f("tarnlet_system_memory_free_bytes", gauge, number, "free_bytes", "bytes", "Memory not in use at all."),
	f("tarnlet_system_memory_available_bytes", gauge, number, "available_bytes", "bytes",
	  "Memory available to new work without swapping."),
	f("tarnlet_system_memory_buffers_bytes", gauge, number, "buffers_bytes", "bytes", "Memory in block device buffers."),
	f("tarnlet_system_memory_cached_bytes", gauge, number, "cached_bytes", "bytes", "Memory in the page cache."),
};
constexpr source_step system_fs_source[] = {member("filesystems"), EACH};
constexpr label_source system_fs_labels[] = {key_of("filesystem")};
constexpr family system_fs[] = {
	f("tarnlet_system_filesystem_size_bytes", gauge, number, "size_bytes", "bytes", "Size of the file system."),
	f("tarnlet_system_filesystem_used_bytes", gauge, number, "used_bytes", "bytes", "Space in use."),
	f("tarnlet_system_filesystem_available_bytes", gauge, number, "available_bytes", "bytes",
	  "Space an unprivileged writer may still use."),
};
constexpr family_group system_groups[] = {
	{{}, {}, system_node, false},
	{{}, system_info_labels, system_info, false},
	{system_memory_source, {}, system_memory, false},
	{system_fs_source, system_fs_labels, system_fs, false},
};

// ---- core.netdev

constexpr family netdev_node[] = {
	f("tarnlet_netdev_interfaces", gauge, length, "interfaces", "interfaces", "Network interfaces of the node."),
};
constexpr source_step netdev_source[] = {member("interfaces"), EACH};
constexpr label_source netdev_labels[] = {from("interface", "name")};
constexpr label_source netdev_info_labels[] = {from("interface", "name"), from("mac", "mac")};
constexpr family netdev_info[] = {
	f("tarnlet_netdev_info", gauge, info, "name", "1", "A network interface and its hardware address."),
};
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
constexpr label_source netdev_link_labels[] = {
	from("interface", "name"), from("operstate", "operstate"), from("duplex", "duplex"),
};
constexpr family netdev_link[] = {
	f("tarnlet_netdev_link_info", gauge, info, "operstate", "1",
	  "Operational state of the interface (RFC 2863) and the duplex of its link."),
};
constexpr source_step netdev_v4_source[] = {member("interfaces"), EACH, member("ipv4"), EACH};
constexpr source_step netdev_v6_source[] = {member("interfaces"), EACH, member("ipv6"), EACH};
constexpr label_source netdev_address_labels[] = {from("interface", "name", 0), from("address", "address", 1)};
constexpr family netdev_v4[] = {
	f("tarnlet_netdev_ipv4_prefix_length", gauge, number, "prefix_length", "bits",
	  "Prefix length of an IPv4 address of the interface."),
};
constexpr family netdev_v6[] = {
	f("tarnlet_netdev_ipv6_prefix_length", gauge, number, "prefix_length", "bits",
	  "Prefix length of an IPv6 address of the interface."),
};
constexpr family_group netdev_groups[] = {
	{{}, {}, netdev_node, false},
	{netdev_source, netdev_info_labels, netdev_info, false},
	{netdev_source, netdev_labels, netdev_interface, false},
	{netdev_v4_source, netdev_address_labels, netdev_v4, false},
	{netdev_v6_source, netdev_address_labels, netdev_v6, false},
	{netdev_source, netdev_link_labels, netdev_link, false},
};

// ---- core.radio

constexpr family radio_node[] = {
	f("tarnlet_radio_interfaces", gauge, length, "interfaces", "interfaces", "Wireless interfaces of the node."),
};
constexpr source_step radio_source[] = {member("interfaces"), EACH};
constexpr label_source radio_labels[] = {from("interface", "name")};
constexpr label_source radio_info_labels[] = {
	from("interface", "name"), from("mode", "mode"), from("phy", "phy"), from("mac", "mac"),
	from("essid", "essid"), from("bssid", "bssid"),
};
constexpr family radio_info[] = {
	f("tarnlet_radio_info", gauge, info, "name", "1", "A wireless interface: its mode, radio, address, ESSID and BSSID."),
};
constexpr family radio_interface[] = {
	f("tarnlet_radio_ifindex", gauge, number, "ifindex", "", "The kernel's index of the interface."),
	f("tarnlet_radio_channel", gauge, number, "channel", "", "Channel number the interface is on."),
	multiplied("tarnlet_radio_frequency_hertz", gauge, "frequency", 1000000, "hertz",
		   "Centre frequency of the channel."),
	multiplied("tarnlet_radio_channel_width_hertz", gauge, "channel_width", 1000000, "hertz",
		   "Width of the channel."),
	f("tarnlet_radio_txpower_dbm", gauge, number, "txpower", "dBm", "Transmit power."),
	f("tarnlet_radio_signal_dbm", gauge, number, "signal", "dBm", "Signal of the access point this station is associated with."),
	divided("tarnlet_radio_bitrate_bytes_per_second", gauge, "bitrate", 8, "bytes/s",
		"Transmit rate towards the access point this station is associated with (bit rate / 8)."),
	f("tarnlet_radio_noise_dbm", gauge, number, "noise", "dBm", "Noise floor of the channel in use."),
	f("tarnlet_radio_fragmentation_threshold_bytes", gauge, number, "frag_threshold", "bytes",
	  "Fragmentation threshold of the radio (0: off)."),
	f("tarnlet_radio_rts_threshold_bytes", gauge, number, "rts_threshold", "bytes",
	  "RTS threshold of the radio (0: off)."),
	f("tarnlet_radio_stations", gauge, number, "station_count", "stations",
	  "Stations (peers, or the access point) the interface has."),
};
constexpr source_step radio_survey_source[] = {member("interfaces"), EACH, member("survey")};
constexpr family radio_survey[] = {
	divided("tarnlet_radio_channel_active_seconds_total", counter, "time_active", 1000, "seconds",
		"Time the radio was on the channel in use."),
	divided("tarnlet_radio_channel_busy_seconds_total", counter, "time_busy", 1000, "seconds",
		"Time the channel in use was sensed busy."),
	divided("tarnlet_radio_channel_receive_seconds_total", counter, "time_rx", 1000, "seconds",
		"Time the radio spent receiving on the channel in use."),
	divided("tarnlet_radio_channel_transmit_seconds_total", counter, "time_tx", 1000, "seconds",
		"Time the radio spent sending on the channel in use."),
};
constexpr source_step radio_station_source[] = {member("interfaces"), EACH, member("stations"), EACH};
constexpr label_source radio_station_labels[] = {from("interface", "name", 0), from("station", "mac", 1)};
constexpr label_source radio_station_info_labels[] = {
	from("interface", "name", 0), from("station", "mac", 1), from("plink_state", "plink_state", 1),
};
constexpr family radio_station_info[] = {
	f("tarnlet_radio_station_info", gauge, info, "plink_state", "1", "Mesh peer link state of a station."),
};
constexpr family radio_station[] = {
	f("tarnlet_radio_station_signal_dbm", gauge, number, "signal", "dBm", "Signal of the station's last frame."),
	f("tarnlet_radio_station_signal_average_dbm", gauge, number, "signal_avg", "dBm", "Average signal of the station."),
	divided("tarnlet_radio_station_transmit_rate_bytes_per_second", gauge, "tx_bitrate", 8, "bytes/s",
		"Rate of the last frame sent to the station (bit rate / 8)."),
	divided("tarnlet_radio_station_receive_rate_bytes_per_second", gauge, "rx_bitrate", 8, "bytes/s",
		"Rate of the last frame received from the station (bit rate / 8)."),
	divided("tarnlet_radio_station_inactive_seconds", gauge, "inactive_time", 1000, "seconds",
		"Time since the station was last heard."),
	f("tarnlet_radio_station_connected_seconds", gauge, number, "connected_time", "seconds",
	  "Time the station has been connected."),
	f("tarnlet_radio_station_receive_bytes_total", counter, number, "rx_bytes", "bytes", "Bytes received from the station."),
	f("tarnlet_radio_station_transmit_bytes_total", counter, number, "tx_bytes", "bytes", "Bytes sent to the station."),
	f("tarnlet_radio_station_receive_packets_total", counter, number, "rx_packets", "packets",
	  "Packets received from the station."),
	f("tarnlet_radio_station_transmit_packets_total", counter, number, "tx_packets", "packets",
	  "Packets sent to the station."),
	f("tarnlet_radio_station_transmit_retries_total", counter, number, "tx_retries", "packets",
	  "Retries of packets sent to the station."),
	f("tarnlet_radio_station_transmit_failed_total", counter, number, "tx_failed", "packets",
	  "Packets to the station that failed after all retries."),
	divided("tarnlet_radio_station_expected_throughput_bytes_per_second", gauge, "expected_throughput", 8, "bytes/s",
		"Throughput the rate control expects towards the station (bit rate / 8)."),
	divided("tarnlet_radio_station_receive_airtime_seconds_total", counter, "rx_duration", 1e6, "seconds",
		"Airtime of the frames received from the station."),
	divided("tarnlet_radio_station_transmit_airtime_seconds_total", counter, "tx_duration", 1e6, "seconds",
		"Airtime of the frames sent to the station."),
};
constexpr family_group radio_groups[] = {
	{{}, {}, radio_node, false},
	{radio_source, radio_info_labels, radio_info, false},
	{radio_source, radio_labels, radio_interface, false},
	{radio_survey_source, radio_labels, radio_survey, false},
	{radio_station_source, radio_station_info_labels, radio_station_info, true},
	{radio_station_source, radio_station_labels, radio_station, true},
};

// ---- core.wireguard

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

// ---- core.kernel

constexpr family kernel_node[] = {
	f("tarnlet_kernel_cpus", gauge, length, "cpus", "CPUs", "CPUs the kernel has online."),
	f("tarnlet_kernel_context_switches_total", counter, number, "context_switches", "switches",
	  "Context switches of all CPUs."),
	f("tarnlet_kernel_interrupts_total", counter, number, "interrupts", "interrupts", "Interrupts serviced."),
	f("tarnlet_kernel_forks_total", counter, number, "forks", "processes", "Processes and threads created."),
	f("tarnlet_kernel_processes_running", gauge, number, "processes_running", "processes",
	  "Processes running or ready to run."),
	f("tarnlet_kernel_processes_blocked", gauge, number, "processes_blocked", "processes",
	  "Processes waiting for input or output to finish."),
};
constexpr source_step kernel_conntrack_source[] = {member("conntrack")};
constexpr family kernel_conntrack[] = {
	f("tarnlet_kernel_conntrack_entries", gauge, number, "entries", "entries",
	  "Entries of the connection tracking table."),
	f("tarnlet_kernel_conntrack_entries_limit", gauge, number, "limit", "entries",
	  "Size of the connection tracking table: new connections are dropped once it is full."),
};
constexpr source_step kernel_cpu_source[] = {member("cpus"), EACH};
constexpr label_source kernel_cpu_labels[] = {from("cpu", "name")};
constexpr family kernel_cpu[] = {
	divided("tarnlet_kernel_cpu_user_seconds_total", counter, "user", 1000, "seconds",
		"Time the CPU ran processes (and guests)."),
	divided("tarnlet_kernel_cpu_nice_seconds_total", counter, "nice", 1000, "seconds",
		"Time the CPU ran processes of lowered priority (and such guests)."),
	divided("tarnlet_kernel_cpu_system_seconds_total", counter, "system", 1000, "seconds",
		"Time the CPU ran the kernel for processes."),
	divided("tarnlet_kernel_cpu_idle_seconds_total", counter, "idle", 1000, "seconds", "Time the CPU was idle."),
	divided("tarnlet_kernel_cpu_iowait_seconds_total", counter, "iowait", 1000, "seconds",
		"Time the CPU was idle while input or output was waited for."),
	divided("tarnlet_kernel_cpu_irq_seconds_total", counter, "irq", 1000, "seconds",
		"Time the CPU served interrupts."),
	divided("tarnlet_kernel_cpu_softirq_seconds_total", counter, "softirq", 1000, "seconds",
		"Time the CPU ran deferred interrupt work (network traffic mostly)."),
	divided("tarnlet_kernel_cpu_steal_seconds_total", counter, "steal", 1000, "seconds",
		"Time a hypervisor gave the CPU to others."),
};
constexpr family_group kernel_groups[] = {
	{{}, {}, kernel_node, false},
	{kernel_conntrack_source, {}, kernel_conntrack, false},
	{kernel_cpu_source, kernel_cpu_labels, kernel_cpu, false},
};

// ---- core.thermal

constexpr family thermal_node[] = {
	f("tarnlet_thermal_zones", gauge, length, "zones", "zones", "Thermal zones of the node."),
	f("tarnlet_thermal_sensors", gauge, length, "sensors", "sensors", "Temperature sensors of the hardware monitors."),
};
constexpr source_step thermal_zone_source[] = {member("zones"), EACH};
constexpr label_source thermal_zone_labels[] = {from("zone", "zone"), from("type", "type")};
constexpr family thermal_zone[] = {
	divided("tarnlet_thermal_zone_temperature_celsius", gauge, "temperature", 1000, "celsius",
		"Temperature of the thermal zone."),
};
constexpr source_step thermal_sensor_source[] = {member("sensors"), EACH};
constexpr label_source thermal_sensor_labels[] = {
	from("hwmon", "hwmon"), from("chip", "chip"), from("sensor", "sensor"), from("label", "label"),
};
constexpr family thermal_sensor[] = {
	divided("tarnlet_thermal_sensor_temperature_celsius", gauge, "temperature", 1000, "celsius",
		"Temperature a hardware monitor's sensor reads."),
};
constexpr family_group thermal_groups[] = {
	{{}, {}, thermal_node, false},
	{thermal_zone_source, thermal_zone_labels, thermal_zone, false},
	{thermal_sensor_source, thermal_sensor_labels, thermal_sensor, false},
};

constexpr module_families modules[] = {
	{"core.routing.olsr", olsr_groups},
	{"core.routing.babel", babel_groups},
	{"core.system", system_groups},
	{"core.netdev", netdev_groups},
	{"core.radio", radio_groups},
	{"core.wireguard", wireguard_groups},
	{"core.kernel", kernel_groups},
	{"core.thermal", thermal_groups},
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

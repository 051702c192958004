// radio-families.h - the metric families of core.radio: names, types, units, help texts, sources
#ifndef TL_RADIO_FAMILIES_H
#define TL_RADIO_FAMILIES_H

#include "metric-family.h"

namespace tl::families::radio {

using namespace tl::metrics::words;

// Describes at compile time how the object built in radio-data.cpp becomes metrics. Source paths
// lead from the data object to an interface, its survey or one of its stations, and the families
// of a group read their members from the object reached. Label tables add the names that tell the
// series apart. The member strings have to match those written in radio-data.cpp, and the factors
// convert its units to the ones declared here.
constexpr family radio_node[] = {
	f("tarnlet_radio_interfaces", gauge, length, "interfaces", "interfaces", "Wireless interfaces of the node."),
};
// Goes into the interfaces array and visits each entry, so names used with this path are members
// of one interface object.
constexpr source_step radio_source[] = {member("interfaces"), EACH};
constexpr label_source radio_labels[] = {from("interface", "name")};
// Mode, address, ESSID and BSSID are labels of the info family alone. The numeric families carry
// just the interface name, so a change of access point leaves their labels as they are.
constexpr label_source radio_info_labels[] = {
	from("interface", "name"), from("mode", "mode"), from("phy", "phy"), from("mac", "mac"),
	from("essid", "essid"), from("bssid", "bssid"),
};
constexpr family radio_info[] = {
	f("tarnlet_radio_info", gauge, info, "name", "1", "A wireless interface: its mode, radio, address, ESSID and BSSID."),
};
// Frequency and width arrive in MHz: 2412 becomes 2,412,000,000 hertz. The bitrate arrives in
// bit/s: 86,600,000 becomes 10,825,000 bytes/s. The signal and bitrate members exist only when a
// station matched the BSSID found by the scan, and station_count only after a station dump that
// ended normally.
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
// No EACH at the end, because survey is a single object and not an array. It is there only if the
// survey dump had an entry for the channel in use.
constexpr source_step radio_survey_source[] = {member("interfaces"), EACH, member("survey")};
// The times arrive in milliseconds: 12,500 becomes 12.5 seconds.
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
// Two EACH steps, first over interfaces and then over the stations of each. Stations past the list
// limits have no entry here, though tarnlet_radio_stations still counts them.
constexpr source_step radio_station_source[] = {member("interfaces"), EACH, member("stations"), EACH};
// The last argument picks the EACH level whose object holds the member: 0 is the interface, which
// has the name, and 1 is the station, which has the MAC. Adding an EACH step to the path would
// shift these numbers.
constexpr label_source radio_station_labels[] = {from("interface", "name", 0), from("station", "mac", 1)};
constexpr label_source radio_station_info_labels[] = {
	from("interface", "name", 0), from("station", "mac", 1), from("plink_state", "plink_state", 1),
};
constexpr family radio_station_info[] = {
	f("tarnlet_radio_station_info", gauge, info, "plink_state", "1", "Mesh peer link state of a station."),
};
// Divisors follow the unit of each member: 8 turns bits into bytes, 1000 milliseconds into seconds
// and 1e6 microseconds into seconds. An inactive_time of 2500 gives 2.5 seconds, an rx_duration of
// 3,000,000 gives 3 seconds, and an expected_throughput of 54,000,000 gives 6,750,000 bytes/s.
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
// Labels belong to a whole group, so info families need groups of their own even where they share
// a path with numeric ones.
constexpr family_group radio_groups[] = {
	{{}, {}, radio_node, false},
	{radio_source, radio_info_labels, radio_info, false},
	{radio_source, radio_labels, radio_interface, false},
	{radio_survey_source, radio_labels, radio_survey, false},
	{radio_station_source, radio_station_info_labels, radio_station_info, true},
	{radio_station_source, radio_station_labels, radio_station, true},
};

// Has to stay equal to the name given to TL_MODULE in radio-collector.cpp.
constexpr module_families FAMILIES{"core.radio", radio_groups};

} // namespace tl::families::radio

#endif

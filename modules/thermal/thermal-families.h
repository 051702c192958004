// thermal-families.h - the metric families of core.thermal: names, types, units, help texts, sources
#ifndef TL_THERMAL_FAMILIES_H
#define TL_THERMAL_FAMILIES_H

#include "metric-family.h"

namespace tl::families::thermal {

using namespace tl::metrics::words;

// Constant tables that map the arrays built in thermal-collector.cpp to metrics: one group for the
// array lengths, and one each for the entries of "zones" and "sensors". The lengths also count
// entries without a temperature, since the collector appends those too.
constexpr family thermal_node[] = {
	f("tarnlet_thermal_zones", gauge, length, "zones", "zones", "Thermal zones of the node."),
	f("tarnlet_thermal_sensors", gauge, length, "sensors", "sensors", "Temperature sensors of the hardware monitors."),
};
constexpr source_step thermal_zone_source[] = {member("zones"), EACH};
constexpr label_source thermal_zone_labels[] = {from("zone", "zone"), from("type", "type")};
// The collector reports thousandths of a degree, so 45500 becomes 45.5.
constexpr family thermal_zone[] = {
	divided("tarnlet_thermal_zone_temperature_celsius", gauge, "temperature", 1000, "celsius",
		"Temperature of the thermal zone."),
};
constexpr source_step thermal_sensor_source[] = {member("sensors"), EACH};
// Chips can share a name, so hwmon tells them apart; label is missing where the sensor has none.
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

constexpr module_families FAMILIES{"core.thermal", thermal_groups};

} // namespace tl::families::thermal

#endif

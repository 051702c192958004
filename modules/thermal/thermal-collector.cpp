// thermal-collector.cpp - module "core.thermal": the temperatures of the node's thermal zones and hardware monitor sensors
#include <stdio.h>
#include <syslog.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"
#include "tarnlet-json.h"

#include "thermal-sensors.h"

namespace {

// Reports the node's temperatures as the data object of module core.thermal. Each acquisition runs
// start to end inside thermal_start_acquire: thermal_read refills state.readings, add_readings
// turns the records into JSON arrays, and the result is handed over before the function returns.
// The readings are reused between runs and only their counts and flags are reset, so entries
// beyond the counts may be stale and must not be read.
struct thermal_state {
	tl_module_record *record;
	thermal_readings readings;	/* the latest reading (large: kept out of the stack) */
};

thermal_state state;

// Rebuilds the sysfs name from its number, 3 giving "thermal_zone3". The longest prefix used has
// 12 characters, so with ten digits and the NUL it needs 23 of the 32 bytes.
json_object *numbered(const char *prefix, unsigned n)
{
	char text[32];
	snprintf(text, sizeof text, "%s%u", prefix, n);
	return json_object_new_string(text);
}

json_object *zone_object(const thermal_zone *z)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	tl_json_add_new(numbered("thermal_zone", z->index), o, "zone");
	tl_json_add_new(json_object_new_string(z->type), o, "type");
	// Left out when the file could not be read or parsed, so a reported 0 is a real reading. The
	// value stays in thousandths of a degree.
	if (z->has_temperature)
		tl_json_add_new(json_object_new_int64(z->millicelsius), o, "temperature");
	return o;
}

json_object *sensor_object(const thermal_sensor *s)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	tl_json_add_new(numbered("hwmon", s->chip), o, "hwmon");
	tl_json_add_new(json_object_new_string(s->name), o, "chip");
	tl_json_add_new(numbered("temp", s->index), o, "sensor");
	if (s->label[0])
		tl_json_add_new(json_object_new_string(s->label), o, "label");
	if (s->has_temperature)
		tl_json_add_new(json_object_new_int64(s->millicelsius), o, "temperature");
	return o;
}

void add_readings(const thermal_readings *r, json_object *result)
{
	// The flag means the directory could be opened: a node without zones then reports an empty
	// array, and one without the directory no member at all.
	if (r->has_zones) {
		json_object *zones = json_object_new_array();
		if (zones)
			for (int i = 0; i < r->zone_count; i++)
				tl_json_append(zone_object(&r->zones[i]), zones);
		tl_json_add_new(zones, result, "zones");
	}
	if (r->has_sensors) {
		json_object *sensors = json_object_new_array();
		if (sensors)
			for (int i = 0; i < r->sensor_count; i++)
				tl_json_append(sensor_object(&r->sensors[i]), sensors);
		tl_json_add_new(sensors, result, "sensors");
	}
}

int thermal_init(tl_module_record *record, ubus_context *, uci_context *)
{
	state.record = record;
	return 0;
}

int thermal_start_acquire(tl_module_record *, ubus_context *, uci_context *)
{
	json_object *result = json_object_new_object();
	if (!result) {
		syslog(LOG_WARNING, "thermal: Not enough memory to start an acquisition.");
		tl_scheduler_retry_module(state.record);
		return -1;
	}
	thermal_read(&state.readings);
	add_readings(&state.readings, result);
	tl_module_finish_acquire_data(state.record, result);
	return 0;
}

} // namespace

TL_MODULE("core.thermal", "tarnlet developers", 1, thermal_init, thermal_start_acquire, 30);

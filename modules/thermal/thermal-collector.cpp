// thermal-collector.cpp - module "core.thermal": the temperatures of the node's thermal zones and hardware monitor sensors
#include <stdio.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"

#include "thermal-sensors.h"

namespace {

struct thermal_state {
	tl_module_record *record;
	thermal_readings readings;	/* the latest reading (large: kept out of the stack) */
};

thermal_state state;

int thermal_init(tl_module_record *record, ubus_context *, uci_context *);
int thermal_start_acquire(tl_module_record *record, ubus_context *, uci_context *);

} // namespace

extern "C" {
TL_API tl_module_record tl_module = {
	.name = "core.thermal",
	.author = "tarnlet developers",
	.version = 1,
	.init_hook = thermal_init,
	.start_acquire_hook = thermal_start_acquire,
	.schedule_interval = 30,
	.avl = {},
	.status = 0,
	.timer = {},
	.data = nullptr,
};
}

namespace {

/*
 * Adds value under name, or drops it: json-c's add takes the reference only on success.
 * Every name is a literal of this module, added once to a new object: json-c keeps the
 * pointer instead of a copy.
 */
void add(json_object *target, const char *name, json_object *value)
{
	if (value && json_object_object_add_ex(target, name, value,
					       JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT) != 0)
		json_object_put(value);
}

void append(json_object *array, json_object *value)
{
	if (value && json_object_array_add(array, value) != 0)
		json_object_put(value);
}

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
	add(o, "zone", numbered("thermal_zone", z->index));
	add(o, "type", json_object_new_string(z->type));
	if (z->has_temperature)
		add(o, "temperature", json_object_new_int64(z->millicelsius));
	return o;
}

json_object *sensor_object(const thermal_sensor *s)
{
	json_object *o = json_object_new_object();
	if (!o)
		return nullptr;
	add(o, "hwmon", numbered("hwmon", s->chip));
	add(o, "chip", json_object_new_string(s->name));
	add(o, "sensor", numbered("temp", s->index));
	if (s->label[0])
		add(o, "label", json_object_new_string(s->label));
	if (s->has_temperature)
		add(o, "temperature", json_object_new_int64(s->millicelsius));
	return o;
}

void add_readings(const thermal_readings *r, json_object *result)
{
	if (r->has_zones) {
		json_object *zones = json_object_new_array();
		if (zones)
			for (int i = 0; i < r->zone_count; i++)
				append(zones, zone_object(&r->zones[i]));
		add(result, "zones", zones);
	}
	if (r->has_sensors) {
		json_object *sensors = json_object_new_array();
		if (sensors)
			for (int i = 0; i < r->sensor_count; i++)
				append(sensors, sensor_object(&r->sensors[i]));
		add(result, "sensors", sensors);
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
	if (!result)
		return -1;
	thermal_read(&state.readings);
	add_readings(&state.readings, result);
	tl_module_finish_acquire_data(state.record, result);
	return 0;
}

} // namespace

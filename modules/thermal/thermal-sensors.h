/* thermal-sensors.h - the node's temperatures: thermal zones (/sys/class/thermal) and hardware monitor sensors (/sys/class/hwmon) as plain records */
#ifndef THERMAL_SENSORS_H
#define THERMAL_SENSORS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THERMAL_ZONE_MAX 64	/* zones kept */
#define THERMAL_SENSOR_MAX 256	/* hwmon temperature sensors kept, over all chips */
#define THERMAL_TEXT 32		/* a zone's type, a chip's name, a sensor's label: longer ones are cut */

struct thermal_zone {
	unsigned index;			/* N of thermal_zoneN */
	char type[THERMAL_TEXT];	/* "type", trimmed; empty when unreadable */
	bool has_temperature;
	int64_t millicelsius;		/* "temp" */
};

struct thermal_sensor {
	unsigned chip;			/* N of hwmonN */
	unsigned index;			/* K of tempK_input */
	char name[THERMAL_TEXT];	/* the chip's "name"; empty when it has none */
	char label[THERMAL_TEXT];	/* "tempK_label"; empty when it has none */
	bool has_temperature;
	int64_t millicelsius;		/* "tempK_input" */
};

/* Each has_* flag says whether its directory could be listed: without it nothing is known. */
struct thermal_readings {
	bool has_zones;
	int zone_count;
	struct thermal_zone zones[THERMAL_ZONE_MAX];		/* by zone number */
	bool has_sensors;
	int sensor_count;
	struct thermal_sensor sensors[THERMAL_SENSOR_MAX];	/* by chip, then sensor number */
};

/* Reads every thermal zone and every hwmon temperature sensor into readings. */
void thermal_read(struct thermal_readings *readings);

/* The value of a sysfs temperature file: a whole number, maybe negative, then a newline. */
bool thermal_parse_millicelsius(const char *text, int64_t *value);

#ifdef __cplusplus
}
#endif

#endif

// thermal-sensors.cpp - the node's temperatures: thermal zones (/sys/class/thermal) and hardware monitor sensors (/sys/class/hwmon) as plain records
#include "thermal-sensors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr const char *THERMAL_DIR = "/sys/class/thermal";
constexpr const char *HWMON_DIR = "/sys/class/hwmon";
constexpr unsigned TEMPS_PER_CHIP = 64;	/* tempK_input with K above this are not looked at */

/* N of "<prefix>N" (digits only, no sign, no leading zero but "0"), or false. */
bool numbered(std::string_view name, std::string_view prefix, std::string_view suffix, unsigned *n)
{
	// (No substr: it may throw, and the modules have no C++ library to catch with.)
	if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
		return false;
	std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
	if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0'))
		return false;
	unsigned v = 0;
	for (char c : digits) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<unsigned>(c - '0');
	}
	*n = v;
	return true;
}

/* A small sysfs file, NUL-terminated, trailing white space taken off; false when unreadable. */
bool read_text(const char *path, char *out, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t got;
	do
		got = read(fd, out, size - 1);
	while (got < 0 && errno == EINTR);
	close(fd);
	if (got < 0)
		return false;
	size_t n = static_cast<size_t>(got);
	while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == ' ' || out[n - 1] == '\t'))
		n--;
	out[n] = '\0';
	return true;
}

bool read_temperature(const char *path, int64_t *value)
{
	char text[32];
	return read_text(path, text, sizeof(text)) && thermal_parse_millicelsius(text, value);
}

/* Inserts v into the first count entries of a, kept in ascending order of key. */
template <typename T, typename K> void insert_sorted(T *a, int count, const T &v, K key)
{
	int i = count;
	for (; i > 0 && key(a[i - 1]) > key(v); i--)
		a[i] = a[i - 1];
	a[i] = v;
}

void read_zones(thermal_readings *r)
{
	DIR *dir = opendir(THERMAL_DIR);
	if (!dir)
		return;
	r->has_zones = true;
	while (const dirent *e = readdir(dir)) {
		thermal_zone zone;
		memset(&zone, 0, sizeof(zone));
		if (!numbered(e->d_name, "thermal_zone", "", &zone.index))
			continue;
		char path[128];
		snprintf(path, sizeof(path), "%s/thermal_zone%u/type", THERMAL_DIR, zone.index);
		if (!read_text(path, zone.type, sizeof(zone.type)))
			zone.type[0] = '\0';
		snprintf(path, sizeof(path), "%s/thermal_zone%u/temp", THERMAL_DIR, zone.index);
		zone.has_temperature = read_temperature(path, &zone.millicelsius);
		if (r->zone_count < THERMAL_ZONE_MAX) {
			insert_sorted(r->zones, r->zone_count, zone, [](const thermal_zone &z) { return z.index; });
			r->zone_count++;
		} else if (zone.index < r->zones[THERMAL_ZONE_MAX - 1].index) {
			/* The lowest numbers are kept, whatever order the directory lists them in. */
			insert_sorted(r->zones, THERMAL_ZONE_MAX - 1, zone, [](const thermal_zone &z) { return z.index; });
		}
	}
	closedir(dir);
}

uint64_t sensor_key(const thermal_sensor &s)
{
	return static_cast<uint64_t>(s.chip) << 32 | s.index;
}

void keep_sensor(thermal_readings *r, const thermal_sensor &s)
{
	if (r->sensor_count < THERMAL_SENSOR_MAX) {
		insert_sorted(r->sensors, r->sensor_count, s, sensor_key);
		r->sensor_count++;
	} else if (sensor_key(s) < sensor_key(r->sensors[THERMAL_SENSOR_MAX - 1])) {
		insert_sorted(r->sensors, THERMAL_SENSOR_MAX - 1, s, sensor_key);
	}
}

/* The temperature sensors of one chip, in dir: hwmonN itself or, with older drivers, its "device". */
void read_chip(thermal_readings *r, unsigned chip, const char *dir, const char *name)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	while (const dirent *e = readdir(d)) {
		thermal_sensor s;
		memset(&s, 0, sizeof(s));
		if (!numbered(e->d_name, "temp", "_input", &s.index) || s.index > TEMPS_PER_CHIP)
			continue;
		s.chip = chip;
		snprintf(s.name, sizeof(s.name), "%s", name);
		char path[192];
		snprintf(path, sizeof(path), "%s/temp%u_input", dir, s.index);
		s.has_temperature = read_temperature(path, &s.millicelsius);
		snprintf(path, sizeof(path), "%s/temp%u_label", dir, s.index);
		if (!read_text(path, s.label, sizeof(s.label)))
			s.label[0] = '\0';
		keep_sensor(r, s);
	}
	closedir(d);
}

void read_hwmon(thermal_readings *r)
{
	DIR *dir = opendir(HWMON_DIR);
	if (!dir)
		return;
	r->has_sensors = true;
	while (const dirent *e = readdir(dir)) {
		unsigned chip;
		if (!numbered(e->d_name, "hwmon", "", &chip))
			continue;
		char base[128], path[160], name[THERMAL_TEXT];
		snprintf(base, sizeof(base), "%s/hwmon%u", HWMON_DIR, chip);
		snprintf(path, sizeof(path), "%s/name", base);
		if (read_text(path, name, sizeof(name))) {
			read_chip(r, chip, base, name);
			continue;
		}
		/* Drivers before the hwmon class kept their attributes beside the device's own. */
		snprintf(path, sizeof(path), "%s/device/name", base);
		if (!read_text(path, name, sizeof(name)))
			name[0] = '\0';
		read_chip(r, chip, base, name);
		snprintf(path, sizeof(path), "%s/device", base);
		read_chip(r, chip, path, name);
	}
	closedir(dir);
}

}  // namespace

extern "C" {

bool thermal_parse_millicelsius(const char *text, int64_t *value)
{
	const char *p = text;
	bool negative = *p == '-';
	if (negative)
		p++;
	if (*p < '0' || *p > '9')
		return false;
	int64_t v = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		if (v > (INT64_MAX - 9) / 10)
			return false;
		v = v * 10 + (*p - '0');
	}
	if (*p != '\0')
		return false;
	*value = negative ? -v : v;
	return true;
}

void thermal_read(thermal_readings *readings)
{
	// The counts and flags only: the entries are written as they are kept, so that the pages
	// of the entries a node does not have are never touched.
	readings->has_zones = readings->has_sensors = false;
	readings->zone_count = readings->sensor_count = 0;
	read_zones(readings);
	read_hwmon(readings);
}

}  // extern "C"

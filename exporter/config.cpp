// config.cpp - the exporter's options in section "exporter" of /etc/config/tarnlet
#include "config.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uci.h>

namespace tl::exporter {

namespace {

constexpr size_t INTERFACE_NAME_MAX = 32;

// Calls fn for each value of an option, a string or a list ("list name value" lines). Returns
// the number of values, or -1 when fn refused one.
template <typename F>
int each_value(uci_context *uci, const char *option, F fn)
{
	char path[96];
	snprintf(path, sizeof path, "tarnlet.@exporter[0].%s", option);
	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof ptr);
	if (uci_lookup_ptr(uci, &ptr, path, true) != UCI_OK || !(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) || !ptr.o)
		return 0;
	if (ptr.o->type == UCI_TYPE_STRING)
		return fn(ptr.o->v.string) ? 1 : -1;
	int n = 0;
	struct uci_element *e;
	uci_foreach_element(&ptr.o->v.list, e) {
		if (!fn(e->name))
			return -1;
		n++;
	}
	return n;
}

// One value of an option that is not a list, copied into out (size bytes with its NUL); true
// when the option is not set or its value fits.
bool one_value(uci_context *uci, const char *option, char *out, size_t size, bool *set = nullptr)
{
	bool fits = true;
	int n = each_value(uci, option, [&](const char *v) {
		size_t len = strlen(v);
		fits = len > 0 && len < size;
		if (fits)
			memcpy(out, v, len + 1);
		return fits;
	});
	if (set)
		*set = n > 0;
	return n <= 1 && fits;
}

bool valid_port(const char *text)
{
	long port = 0;
	for (const char *p = text; *p; p++) {
		// A sixth character is refused before it is added in, so port stays at 99999 or less;
		// 00080 passes as 80.
		if (*p < '0' || *p > '9' || p - text >= 5)
			return false;
		port = port * 10 + (*p - '0');
	}
	// Empty text leaves port at 0 and is refused here.
	return port >= 1 && port <= 65535;
}

// An IPv4 or IPv6 literal, the IPv6 one possibly with a zone ("fe80::1%br-lan").
bool valid_literal(const char *text)
{
	unsigned char buf[16];
	if (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1)
		return true;
	const char *zone = strchr(text, '%');
	if (!zone || zone == text || !zone[1] || static_cast<size_t>(zone - text) >= INET6_ADDRSTRLEN)
		return false;
	char address[INET6_ADDRSTRLEN];
	memcpy(address, text, static_cast<size_t>(zone - text));
	address[zone - text] = '\0';
	return inet_pton(AF_INET6, address, buf) == 1;
}

// The spellings of a boolean that OpenWrt's own configuration accepts: 1, 0 or -1.
int boolean_of(const char *text)
{
	static constexpr const char *yes[] = {"1", "true", "yes", "on", "enabled"};
	static constexpr const char *no[] = {"0", "false", "no", "off", "disabled"};
	for (const char *w : yes)
		if (!strcmp(text, w))
			return 1;
	for (const char *w : no)
		if (!strcmp(text, w))
			return 0;
	// The comparison is exact, so Yes ends up here too.
	return -1;
}

// The option that cannot be used, or null.
const char *read_options(uci_context *uci, exporter_config *c)
{
	c->n_listen = 0;
	int n = each_value(uci, "listen_address", [&](const char *v) {
		size_t len = strlen(v);
		if (c->n_listen == LISTEN_MAX || len == 0 || len >= LISTEN_NAME_MAX ||
		    (!valid_literal(v) && !listen_is_interface(v)))
			return false;
		memcpy(c->listen[c->n_listen++], v, len + 1);
		return true;
	});
	if (n < 0)
		return "listen_address";
	if (n == 0) {
		memcpy(c->listen[0], DEFAULT_LISTEN_ADDRESS, sizeof DEFAULT_LISTEN_ADDRESS);
		c->n_listen = 1;
	}
	if (!one_value(uci, "listen_port", c->listen_port, sizeof c->listen_port) || !valid_port(c->listen_port))
		return "listen_port";
	c->n_sources = 0;
	if (each_value(uci, "allowed_source", [&](const char *v) {
		    return c->n_sources < SOURCES_MAX && parse_prefix(v, &c->sources[c->n_sources++]);
	    }) < 0)
		return "allowed_source";

	bool user_set, hash_set;
	if (!one_value(uci, "auth_user", c->auth_user, sizeof c->auth_user, &user_set) || strchr(c->auth_user, ':'))
		return "auth_user";
	if (!one_value(uci, "auth_hash", c->auth_hash, sizeof c->auth_hash, &hash_set) ||
	    (hash_set && !auth_hash_usable(c->auth_hash)))
		return "auth_hash";
	if (user_set != hash_set)
		return user_set ? "auth_hash" : "auth_user";	// the one that is missing

	// What the per-station series carry: the MAC address ('mac', or a boolean's yes), a keyed
	// hash of it ('hash', under station_key), or no per-station series ('none', or no).
	char stations[16] = "mac";
	if (!one_value(uci, "stations", stations, sizeof stations))
		return "stations";
	int value = boolean_of(stations);
	bool hash = !strcmp(stations, "hash");
	if (value < 0 && !hash && strcmp(stations, "mac") && strcmp(stations, "none"))
		return "stations";
	c->exposition.stations = value == 1 || hash || !strcmp(stations, "mac");
	c->exposition.station_hash = hash;
	char key[STATION_KEY_MAX + 1] = "";
	bool key_set;
	if (!one_value(uci, "station_key", key, sizeof key, &key_set) || (key_set && strlen(key) < STATION_KEY_MIN) ||
	    (hash && !key_set))
		return "station_key";
	keyed_hash_key_from_text(&c->exposition.station_key, key);
	memset(key, 0, sizeof key);
	return nullptr;
}

} // namespace

bool listen_is_interface(const char *value)
{
	// netifd's interfaces are the sections of /etc/config/network: names of letters, digits
	// and underscores.
	size_t len = strlen(value);
	if (len == 0 || len > INTERFACE_NAME_MAX)
		return false;
	for (const char *p = value; *p; p++)
		if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
			return false;
	return true;
}

config_result config_read(exporter_config *config, config_error *error)
{
	*config = exporter_config{};
	memcpy(config->listen[0], DEFAULT_LISTEN_ADDRESS, sizeof DEFAULT_LISTEN_ADDRESS);
	config->n_listen = 1;
	memcpy(config->listen_port, DEFAULT_LISTEN_PORT, sizeof DEFAULT_LISTEN_PORT);
	config->exposition.stations = true;
	error->option = nullptr;
	error->reason[0] = '\0';

	uci_context *uci = uci_alloc_context();
	if (!uci) {
		snprintf(error->reason, sizeof error->reason, "out of memory");
		return config_result::unreadable;
	}
	// Loaded first, so that a file that is there and cannot be read is told from one that is not.
	uci_package *package = nullptr;
	int err = uci_load(uci, "tarnlet", &package);
	if (err != UCI_OK && err != UCI_ERR_NOTFOUND) {
		char *reason = nullptr;
		uci_get_errorstr(uci, &reason, nullptr);
		snprintf(error->reason, sizeof error->reason, "%s", reason ? reason : "unknown error");
		free(reason);
		uci_free_context(uci);
		return config_result::unreadable;
	}
	config_result result = config_result::ok;
	if (err == UCI_OK) {
		error->option = read_options(uci, config);
		if (error->option)
			result = config_result::bad_option;
	}
	uci_free_context(uci);
	return result;
}

} // namespace tl::exporter

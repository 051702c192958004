// config.cpp - the exporter's options in section "exporter" of /etc/config/tarnlet
#include "config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uci.h>

#include "tarnlet-agent.h"

namespace tl::exporter {

namespace {

// Copies an option's value into out; true when the option is not set or fits.
bool read_option(uci_context *uci, const char *path, char *out, size_t size)
{
	char *value = tl_uci_get_string(uci, path);
	if (!value)
		return true;
	size_t len = strlen(value);
	bool fits = len > 0 && len < size;
	if (fits)
		memcpy(out, value, len + 1);
	free(value);
	return fits;
}

bool valid_port(const char *text)
{
	long port = 0;
	for (const char *p = text; *p; p++) {
		if (*p < '0' || *p > '9' || p - text >= 5)
			return false;
		port = port * 10 + (*p - '0');
	}
	return port >= 1 && port <= 65535;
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
	return -1;
}

} // namespace

config_result config_read(exporter_config *config, config_error *error)
{
	memcpy(config->listen_address, DEFAULT_LISTEN_ADDRESS, sizeof DEFAULT_LISTEN_ADDRESS);
	memcpy(config->listen_port, DEFAULT_LISTEN_PORT, sizeof DEFAULT_LISTEN_PORT);
	config->stations = true;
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
	if (err == UCI_ERR_NOTFOUND) {
		uci_free_context(uci);
		return result;
	}
	if (!read_option(uci, "tarnlet.@exporter[0].listen_address", config->listen_address,
			 sizeof config->listen_address)) {
		error->option = "listen_address";
	} else if (!read_option(uci, "tarnlet.@exporter[0].listen_port", config->listen_port,
				sizeof config->listen_port) || !valid_port(config->listen_port)) {
		error->option = "listen_port";
	} else {
		char stations[16] = "1";
		int value = -1;
		if (read_option(uci, "tarnlet.@exporter[0].stations", stations, sizeof stations))
			value = boolean_of(stations);
		if (value < 0)
			error->option = "stations";
		else
			config->stations = value == 1;
	}
	if (error->option)
		result = config_result::bad_option;
	uci_free_context(uci);
	return result;
}

} // namespace tl::exporter

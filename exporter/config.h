// config.h - the exporter's options in section "exporter" of /etc/config/tarnlet
#ifndef TARNLET_EXPORTER_CONFIG_H
#define TARNLET_EXPORTER_CONFIG_H

#include <stddef.h>

namespace tl::exporter {

constexpr const char DEFAULT_LISTEN_ADDRESS[] = "127.0.0.1";
constexpr const char DEFAULT_LISTEN_PORT[] = "9190";

struct exporter_config {
	char listen_address[64];	// an IPv4 or IPv6 literal
	char listen_port[8];		// 1 to 65535, decimal
	bool stations;			// per-station families
};

// Reads tarnlet.@exporter[0]; an option that is not set keeps its default. Returns false
// (with *bad naming the option) when an option's value cannot be used.
bool config_read(exporter_config *config, const char **bad);

} // namespace tl::exporter

#endif

// config.h - the exporter's options in section "exporter" of /etc/config/tarnlet
#ifndef TARNLET_EXPORTER_CONFIG_H
#define TARNLET_EXPORTER_CONFIG_H

#include <stddef.h>

namespace tl::exporter {

constexpr const char CONFIG_FILE[] = "/etc/config/tarnlet";
constexpr const char DEFAULT_LISTEN_ADDRESS[] = "127.0.0.1";
constexpr const char DEFAULT_LISTEN_PORT[] = "9190";

struct exporter_config {
	char listen_address[64];	// an IPv4 or IPv6 literal
	char listen_port[8];		// 1 to 65535, decimal
	bool stations;			// per-station families
};

enum class config_result : unsigned char {
	ok,
	unreadable,	// the file is there and cannot be read or parsed: reason says why
	bad_option,	// an option's value cannot be used: option names it
};

struct config_error {
	const char *option;
	char reason[160];
};

// Reads tarnlet.@exporter[0]. No file, no section or an option that is not set keeps the
// defaults; a file that is there must be read whole.
config_result config_read(exporter_config *config, config_error *error);

} // namespace tl::exporter

#endif

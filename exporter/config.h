// config.h - the exporter's options in section "exporter" of /etc/config/tarnlet
#ifndef TARNLET_EXPORTER_CONFIG_H
#define TARNLET_EXPORTER_CONFIG_H

#include <stddef.h>

#include "access.h"
#include "exposition.h"

namespace tl::exporter {

constexpr const char CONFIG_FILE[] = "/etc/config/tarnlet";
constexpr const char DEFAULT_LISTEN_ADDRESS[] = "127.0.0.1";
constexpr const char DEFAULT_LISTEN_PORT[] = "9190";
// Values of listen_address: address literals and netifd interface names.
constexpr size_t LISTEN_MAX = 8;
constexpr size_t LISTEN_NAME_MAX = 64;
// Values of allowed_source.
constexpr size_t SOURCES_MAX = 32;
// The secret of stations 'hash'.
constexpr size_t STATION_KEY_MIN = 16;
constexpr size_t STATION_KEY_MAX = 128;

struct exporter_config {
	char listen[LISTEN_MAX][LISTEN_NAME_MAX];	// an IPv4 or IPv6 literal, or an interface name
	size_t n_listen;
	char listen_port[8];				// 1 to 65535, decimal
	net_prefix sources[SOURCES_MAX];		// none: every source
	size_t n_sources;
	char auth_user[AUTH_USER_MAX + 1];		// "": no authentication
	char auth_hash[AUTH_HASH_MAX + 1];
	exposition_options exposition;			// what per-station series carry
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

// Whether a listen_address value names a netifd interface (else it is an address literal).
bool listen_is_interface(const char *value);

// Reads tarnlet.@exporter[0]. No file, no section or an option that is not set keeps the
// defaults; a file that is there must be read whole.
config_result config_read(exporter_config *config, config_error *error);

} // namespace tl::exporter

#endif

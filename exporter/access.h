// access.h - who may read the metrics: the source networks allowed, and HTTP basic authentication against a sha512-crypt hash
#ifndef TARNLET_EXPORTER_ACCESS_H
#define TARNLET_EXPORTER_ACCESS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string_view>

namespace tl::exporter {

constexpr size_t AUTH_USER_MAX = 64;
constexpr size_t AUTH_HASH_MAX = 255;
// crypt(3) runs for credentials not known to be right: a bucket of this many, refilled by one
// every AUTH_REFILL_MS. What comes while it is empty is answered 401 without a run, so that
// wrong passwords cost at most this much CPU whatever their rate (sha512-crypt: a few
// milliseconds here, some tens on a router). Right credentials, once verified, are known
// by a keyed hash and need no run.
constexpr unsigned AUTH_RUNS_BURST = 4;
constexpr int AUTH_REFILL_MS = 1000;
// Failed tries are logged at most once a minute, with their count since the last line.
constexpr int AUTH_LOG_INTERVAL_MS = 60000;
// Refused sources likewise.
constexpr int REFUSED_LOG_INTERVAL_MS = 60000;

// An IPv4 or IPv6 network: the first bits of addr.
struct net_prefix {
	uint8_t family;		// AF_INET or AF_INET6
	uint8_t bits;
	uint8_t addr[16];
};

// "10.0.0.0/8", "fd00::/8", or one address ("10.1.2.3" is /32); false when it is neither, or
// when bits are set past the prefix's length.
bool parse_prefix(const char *text, net_prefix *out);
// Whether the peer's address lies in one of the networks; every peer when there are none. An
// IPv4 peer on an IPv6 socket (::ffff:a.b.c.d) counts as the IPv4 address.
bool prefix_allows(const net_prefix *nets, size_t n, const struct sockaddr *peer);

// Whether a hash is one the exporter takes: sha512-crypt ("$6$", with or without "rounds=")
// that crypt(3) here can verify.
bool auth_hash_usable(const char *hash);

enum class auth_result : uint8_t {
	allowed,	// no authentication, or the right credentials
	missing,	// no (Basic) credentials: 401 with a challenge
	wrong,		// credentials that do not match: 401, the try counted
	later,		// not verified: too many tries in a row (401 as well)
};

struct auth_config {
	const char *user;	// "": no authentication
	const char *hash;
};

// Checks an Authorization field's value (empty: none given). Compares in time that does not
// depend on where the credentials differ from the right ones.
auth_result auth_check(const auth_config *config, std::string_view authorization);
// Forgets the known right credentials and the tries (the end of the process, and tests).
void auth_reset();

} // namespace tl::exporter

#endif

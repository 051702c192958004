// wireguard-reply.h: the kernel's answers about WireGuard as plain records: links of kind "wireguard", a device and its peers
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sys/socket.h>

struct nl_msg;
struct nlattr;

namespace wireguard {

// The kernel's "wireguard" generic netlink family (version 1): the device query and its
// attributes, as its user-space interface defines them.
constexpr const char *FAMILY = "wireguard";
constexpr uint8_t FAMILY_VERSION = 1;
constexpr uint8_t CMD_GET_DEVICE = 0;
constexpr int KEY_SIZE = 32;

constexpr int DEVICE_IFINDEX = 1;
constexpr int DEVICE_IFNAME = 2;
constexpr int DEVICE_PRIVATE_KEY = 3;
constexpr int DEVICE_PUBLIC_KEY = 4;
constexpr int DEVICE_FLAGS = 5;
constexpr int DEVICE_LISTEN_PORT = 6;
constexpr int DEVICE_FWMARK = 7;
constexpr int DEVICE_PEERS = 8;
constexpr int DEVICE_MAX = DEVICE_PEERS;

constexpr int PEER_PUBLIC_KEY = 1;
constexpr int PEER_PRESHARED_KEY = 2;
constexpr int PEER_FLAGS = 3;
constexpr int PEER_ENDPOINT = 4;
constexpr int PEER_PERSISTENT_KEEPALIVE_INTERVAL = 5;
constexpr int PEER_LAST_HANDSHAKE_TIME = 6;
constexpr int PEER_RX_BYTES = 7;
constexpr int PEER_TX_BYTES = 8;
constexpr int PEER_ALLOWEDIPS = 9;
constexpr int PEER_PROTOCOL_VERSION = 10;
constexpr int PEER_MAX = PEER_PROTOCOL_VERSION;

constexpr size_t NAME_SIZE = 16;  // IFNAMSIZ

// One RTM_NEWLINK of the link dump.
struct link_reply {
	uint32_t ifindex;
	char name[NAME_SIZE];
};

// A record points into the reply it was read from and lives no longer than that reply;
// a has_ flag is set when the attribute came with a payload of its size, a pointer is
// null when its attribute did not come (or had the wrong size).

// One message of a device dump. Only the first message of a dump carries the device's
// own attributes; every message may carry peers.
struct device_reply {
	bool has_ifindex;
	uint32_t ifindex;
	const uint8_t *public_key;   // KEY_SIZE bytes; absent while the device has no private key
	bool has_listen_port;
	uint16_t listen_port;
	bool interrupted;            // NLM_F_DUMP_INTR: the device changed while it was dumped
	struct nlattr *peers;        // the nest of peers, for next_peer
};

// One peer of a device message. A peer whose allowed IPs did not fit one message is
// continued at the head of the next one: the same public key, more allowed IPs, and
// nothing else.
struct peer_reply {
	const uint8_t *public_key;   // KEY_SIZE bytes; a peer without it is passed over
	const struct sockaddr *endpoint;  // AF_INET or AF_INET6 only
	socklen_t endpoint_size;
	bool has_keepalive;
	uint16_t keepalive;          // seconds, 0: off
	bool has_handshake;
	int64_t handshake_seconds;   // since the epoch; 0: never
	bool has_rx_bytes;
	uint64_t rx_bytes;
	bool has_tx_bytes;
	uint64_t tx_bytes;
	int allowed_ips;             // entries of the allowed-IP nest in this message (0 without one)
};

// Builds the link dump that asks for links of kind "wireguard" (kernels that cannot
// filter send every link: decode_link tells them apart). Null without memory.
struct nl_msg *link_request();

// Builds the device dump of one interface. Null without memory.
struct nl_msg *device_request(int family_id, uint32_t ifindex);

// Reads an RTM_NEWLINK: 1 for a link of kind "wireguard" with its index and name,
// 0 for any other link, -1 for a damaged message.
int decode_link(struct nl_msg *msg, link_reply *out);

// Reads one message of a device dump; 0, or -1 when it breaks the attribute policy.
// The device's private key and every peer's preshared key are wiped in the message
// itself: nothing secret outlives the reply.
int decode_device(struct nl_msg *msg, device_reply *out);

// Walks the peers of a device message: each call gives the next peer that keeps the
// attribute policy (others are passed over), false at the end.
struct peer_walk {
	struct nlattr *next;
	int remaining;
};
void peers_begin(const device_reply *device, peer_walk *walk);
bool next_peer(peer_walk *walk, peer_reply *out);

// "addr:port", "[addr6]:port" (with "%scope" where the address has one). False when it
// cannot be written.
bool format_endpoint(const struct sockaddr *endpoint, socklen_t size, char *out, size_t out_size);

constexpr size_t ENDPOINT_SIZE = 80;  // "[" INET6_ADDRSTRLEN "%" IFNAMSIZ "]:65535"

}  // namespace wireguard

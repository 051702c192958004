// bench-wireguard-least.h - the least work of reading WireGuard's replies: each decoded into core.wireguard's plain records, the figures summed
#ifndef BENCH_WIREGUARD_LEAST_H
#define BENCH_WIREGUARD_LEAST_H

#include <stdint.h>

#include <netlink/handlers.h>

#include <vector>

#include "wireguard-reply.h"

namespace bench {

struct wireguard_tally {
	uint64_t sum;
	int peers;
	std::vector<uint32_t> ifindexes;  // the links of kind "wireguard", in the dump's order
};

// Handlers of the link dump and of a device dump (libnl valid-message callbacks, arg the tally).
inline int wireguard_read_link(struct nl_msg *msg, void *arg)
{
	wireguard_tally *t = static_cast<wireguard_tally *>(arg);
	wireguard::link_reply r;
	if (wireguard::decode_link(msg, &r) == 1) {
		t->ifindexes.push_back(r.ifindex);
		t->sum += static_cast<uint8_t>(r.name[0]);
	}
	return NL_SKIP;
}

inline int wireguard_read_device(struct nl_msg *msg, void *arg)
{
	wireguard_tally *t = static_cast<wireguard_tally *>(arg);
	wireguard::device_reply d;
	if (wireguard::decode_device(msg, &d) < 0)
		return NL_SKIP;
	t->sum += d.ifindex + d.listen_port + (d.public_key ? d.public_key[0] : 0);
	wireguard::peer_walk walk;
	wireguard::peer_reply p;
	wireguard::peers_begin(&d, &walk);
	while (wireguard::next_peer(&walk, &p)) {
		t->peers++;
		t->sum += p.public_key[0] + p.endpoint_size + p.keepalive + static_cast<uint64_t>(p.handshake_seconds) +
		          p.rx_bytes + p.tx_bytes + static_cast<uint64_t>(p.allowed_ips);
	}
	return NL_SKIP;
}

}  // namespace bench

#endif

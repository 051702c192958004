// netdev-dump.cpp - rtnetlink link and address dumps: the socket, the requests and the replies as plain records; a link's speed and duplex
#include "netdev-dump.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <netinet/in.h>

namespace {

/* The first eight fields of struct rtnl_link_stats64, which every kernel since 2.6.35 has. */
constexpr size_t STATS64_LEAST = 8 * sizeof(uint64_t);

// Netlink aligns attribute payloads to 4 bytes only, so a direct uint64_t load could be
// misaligned; memcpy works at any address. The caller must have checked that 8 bytes are there.
uint64_t read_u64(const uint8_t *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

// Builds one record on the stack and lends it to the sink, which has to copy what it wants to keep
// before it returns. The zeroed record makes an absent attribute read as has_* false, and each
// attribute is taken only when its payload is long enough.
void parse_link(const nlmsghdr *h, const netdev_sink *sink)
{
	if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return;
	const ifinfomsg *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
	netdev_link link;
	memset(&link, 0, sizeof link);
	link.index = ifi->ifi_index;
	link.up = (ifi->ifi_flags & IFF_UP) != 0;
	link.carrier = (ifi->ifi_flags & IFF_LOWER_UP) != 0;

	// Signed on purpose: RTA_NEXT subtracts each attribute's aligned length, which can pass the
	// end by the padding, and RTA_OK must then see a negative rest rather than a huge one.
	int left = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
	for (const rtattr *a = IFLA_RTA(ifi); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
		const uint8_t *payload = static_cast<const uint8_t *>(RTA_DATA(a));
		size_t size = RTA_PAYLOAD(a);
		switch (a->rta_type) {
		case IFLA_IFNAME: {
			const void *nul = memchr(payload, '\0', size);
			size_t length = nul ? (size_t)(static_cast<const uint8_t *>(nul) - payload) : 0;
			// The name is copied with its terminator, so at most 15 characters fit: "eth0" has
			// length 4 and copies 5 bytes. An empty, unterminated or longer name leaves has_name
			// false.
			if (nul && length > 0 && length < sizeof link.name) {
				memcpy(link.name, payload, length + 1);
				link.has_name = true;
			}
			break;
		}
		case IFLA_MTU:
			if (size >= sizeof(uint32_t)) {
				memcpy(&link.mtu, payload, sizeof link.mtu);
				link.has_mtu = true;
			}
			break;
		case IFLA_CARRIER:
			if (size >= 1)
				link.carrier = payload[0] != 0;
			break;
		case IFLA_ADDRESS:
			// Only 6-byte hardware addresses are kept; link types with a shorter or longer one are
			// reported without a MAC.
			if (size == NETDEV_MAC_SIZE) {
				memcpy(link.mac, payload, NETDEV_MAC_SIZE);
				link.has_mac = true;
			}
			break;
		case IFLA_OPERSTATE:
			if (size >= 1) {
				link.operstate = payload[0];
				link.has_operstate = true;
			}
			break;
		case IFLA_CARRIER_CHANGES:
			if (size >= sizeof(uint32_t)) {
				memcpy(&link.carrier_changes, payload, sizeof link.carrier_changes);
				link.has_carrier_changes = true;
			}
			break;
		case IFLA_STATS64:
			// Accepts a longer structure too, since newer kernels append fields after these 64
			// bytes. The source pairs rx with tx while the enum groups by direction, so every
			// counter is moved by name; a block copy would mix them up.
			if (size >= STATS64_LEAST) {
				/* rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped */
				link.counters[NETDEV_RX_PACKETS] = read_u64(payload + 0 * 8);
				link.counters[NETDEV_TX_PACKETS] = read_u64(payload + 1 * 8);
				link.counters[NETDEV_RX_BYTES] = read_u64(payload + 2 * 8);
				link.counters[NETDEV_TX_BYTES] = read_u64(payload + 3 * 8);
				link.counters[NETDEV_RX_ERRORS] = read_u64(payload + 4 * 8);
				link.counters[NETDEV_TX_ERRORS] = read_u64(payload + 5 * 8);
				link.counters[NETDEV_RX_DROPPED] = read_u64(payload + 6 * 8);
				link.counters[NETDEV_TX_DROPPED] = read_u64(payload + 7 * 8);
				link.has_counters = true;
			}
			break;
		default:
			break;
		}
	}
	// A link without a usable name is dropped here, so sinks can rely on link->name being a
	// non-empty, terminated string.
	if (link.has_name)
		sink->link(sink->context, &link);
}

// Hands over the interface's own address. The two candidate pointers point into the received
// datagram, so the bytes are copied out before the sink is called.
void parse_address(const nlmsghdr *h, const netdev_sink *sink)
{
	if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
		return;
	const ifaddrmsg *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
	// The family fixes the address length, and 0 marks a family that is not reported.
	size_t want = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
	if (want == 0)
		return;
	const uint8_t *local = nullptr, *address = nullptr;
	int left = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
	for (const rtattr *a = IFA_RTA(ifa); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
		// The size test makes the later copy of want bytes stay inside the payload. It does not
		// identify an address by itself: IFA_CACHEINFO is 16 bytes as well, like an IPv6 address,
		// so the type is still compared below.
		if (RTA_PAYLOAD(a) != want)
			continue;
		if (a->rta_type == IFA_LOCAL)
			local = static_cast<const uint8_t *>(RTA_DATA(a));
		else if (a->rta_type == IFA_ADDRESS)
			address = static_cast<const uint8_t *>(RTA_DATA(a));
	}
	/* On a point-to-point link IFA_ADDRESS is the far end; the node's own is IFA_LOCAL. */
	const uint8_t *own = local ? local : address;
	if (!own)
		return;
	netdev_address out;
	memset(&out, 0, sizeof out);
	out.index = (int)ifa->ifa_index;
	out.family = ifa->ifa_family;
	out.prefix_length = ifa->ifa_prefixlen;
	// For IPv4 this fills the first 4 bytes, and the other 12 stay zero from the memset.
	memcpy(out.bytes, own, want);
	sink->address(sink->context, &out);
}

} // namespace

extern "C" {

const char *netdev_operstate_name(uint8_t operstate)
{
	// Indexed by the IF_OPER_* value, so the order is fixed: 0 gives "unknown", 6 gives "up", and
	// 7 or more falls back to "unknown".
	static constexpr const char *NAMES[] = {
		"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
	};
	return operstate < sizeof NAMES / sizeof NAMES[0] ? NAMES[operstate] : "unknown";
}

// True means the driver answered, not that it knew anything: both has_* flags can still be false.
// Clearing *out first leaves no stale figures behind on a false return.
bool netdev_link_settings(int fd, const char *name, netdev_settings *out)
{
	memset(out, 0, sizeof *out);
	ethtool_cmd cmd;
	memset(&cmd, 0, sizeof cmd);
	cmd.cmd = ETHTOOL_GSET;
	ifreq request;
	memset(&request, 0, sizeof request);
	// This check bounds the strcpy below: ifr_name must hold the name and its terminator.
	if (strlen(name) >= sizeof request.ifr_name)
		return false;
	strcpy(request.ifr_name, name);
	request.ifr_data = reinterpret_cast<char *>(&cmd);
	if (ioctl(fd, SIOCETHTOOL, &request) != 0)
		return false;
	// The speed is split over two 16-bit fields, which ethtool_cmd_speed joins: 100000 Mbit/s is 1
	// in the high half and 34464 in the low one. Both 0 and SPEED_UNKNOWN (all bits set) count as
	// no speed.
	uint32_t speed = ethtool_cmd_speed(&cmd);
	out->has_speed = speed != 0 && speed != (uint32_t)SPEED_UNKNOWN;
	out->speed_mbps = out->has_speed ? speed : 0;
	out->has_duplex = cmd.duplex == DUPLEX_HALF || cmd.duplex == DUPLEX_FULL;
	out->full_duplex = cmd.duplex == DUPLEX_FULL;
	return true;
}

int netdev_dump_open(void)
{
	return socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
}

// The request is a header followed by the body that fits the type; any type but RTM_GETLINK gets
// the address body. The kernel echoes seq in its replies, which is how netdev_dump_parse tells two
// dumps on one socket apart.
int netdev_dump_request(int fd, int type, uint32_t seq)
{
	struct {
		nlmsghdr header;
		union {
			ifinfomsg link;
			ifaddrmsg address;
		};
	} request;
	memset(&request, 0, sizeof request);
	size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
	// Only the body in use is counted, not the whole union: 16 + 16 = 32 bytes for links, 16 + 8 =
	// 24 for addresses.
	request.header.nlmsg_len = NLMSG_LENGTH(body);
	request.header.nlmsg_type = (uint16_t)type;
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.header.nlmsg_seq = seq;
	/* ifi_family and ifa_family are the first byte of either: AF_UNSPEC, every family. */

	sockaddr_nl kernel;
	memset(&kernel, 0, sizeof kernel);
	// The port id stays 0 from the memset, which addresses the kernel itself.
	kernel.nl_family = AF_NETLINK;
	ssize_t sent;
	do
		sent = sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
			      sizeof kernel);
	while (sent < 0 && errno == EINTR);
	return sent == (ssize_t)request.header.nlmsg_len ? 0 : -1;
}

// Messages are read in place, so data must be aligned for nlmsghdr. Records go to the sink as they
// are met, so it may already hold some when FAILED comes back. An empty datagram, or one that ends
// without NLMSG_DONE, gives MORE.
int netdev_dump_parse(const void *data, size_t length, uint32_t seq, const netdev_sink *sink)
{
	const nlmsghdr *h = static_cast<const nlmsghdr *>(data);
	// NLMSG_NEXT can take the rest below zero by the padding of the last message, so the count is
	// signed and the length is capped to fit it.
	int left = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
	for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
		// Tested before the type, so that a late NLMSG_DONE or error of another dump cannot end
		// this one.
		if (h->nlmsg_seq != seq)
			continue;
		switch (h->nlmsg_type) {
		case NLMSG_DONE:
			return NETDEV_DUMP_DONE;
		case NLMSG_ERROR:
			return NETDEV_DUMP_FAILED;
		case RTM_NEWLINK:
			parse_link(h, sink);
			break;
		case RTM_NEWADDR:
			parse_address(h, sink);
			break;
		default:
			break;
		}
	}
	return NETDEV_DUMP_MORE;
}

// The -1 for an empty queue lies outside the NETDEV_DUMP_* values (0 to 2), so a caller can tell
// "wait for the socket" from "read again at once", which is MORE.
int netdev_dump_receive(int fd, void *buffer, size_t size, uint32_t seq, const netdev_sink *sink)
{
	sockaddr_nl from;
	iovec io = {buffer, size};
	msghdr message;
	memset(&message, 0, sizeof message);
	message.msg_name = &from;
	message.msg_namelen = sizeof from;
	message.msg_iov = &io;
	message.msg_iovlen = 1;
	ssize_t got;
	do
		got = recvmsg(fd, &message, MSG_DONTWAIT);
	while (got < 0 && errno == EINTR);
	if (got < 0)
		return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : NETDEV_DUMP_FAILED;
	// A cut datagram has lost records for good, since the kernel discards the part that did not
	// fit; going on would pass off a partial list as complete.
	if (message.msg_flags & MSG_TRUNC)
		return NETDEV_DUMP_FAILED;
	/* Only the kernel's answers count; anything another sender put here is passed over. */
	if (message.msg_namelen < sizeof from || from.nl_pid != 0)
		return NETDEV_DUMP_MORE;
	return netdev_dump_parse(buffer, (size_t)got, seq, sink);
}

} // extern "C"

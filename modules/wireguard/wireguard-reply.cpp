// wireguard-reply.cpp: the kernel's answers about WireGuard as plain records: links of kind "wireguard", a device and its peers
#include "wireguard-reply.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#if __has_include(<linux/wireguard.h>)
#include <linux/wireguard.h>
static_assert(wireguard::CMD_GET_DEVICE == WG_CMD_GET_DEVICE && wireguard::FAMILY_VERSION == WG_GENL_VERSION &&
              wireguard::KEY_SIZE == WG_KEY_LEN);
static_assert(wireguard::DEVICE_IFINDEX == WGDEVICE_A_IFINDEX && wireguard::DEVICE_PRIVATE_KEY == WGDEVICE_A_PRIVATE_KEY &&
              wireguard::DEVICE_PUBLIC_KEY == WGDEVICE_A_PUBLIC_KEY &&
              wireguard::DEVICE_LISTEN_PORT == WGDEVICE_A_LISTEN_PORT && wireguard::DEVICE_PEERS == WGDEVICE_A_PEERS);
static_assert(wireguard::PEER_PUBLIC_KEY == WGPEER_A_PUBLIC_KEY && wireguard::PEER_PRESHARED_KEY == WGPEER_A_PRESHARED_KEY &&
              wireguard::PEER_ENDPOINT == WGPEER_A_ENDPOINT &&
              wireguard::PEER_PERSISTENT_KEEPALIVE_INTERVAL == WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL &&
              wireguard::PEER_LAST_HANDSHAKE_TIME == WGPEER_A_LAST_HANDSHAKE_TIME &&
              wireguard::PEER_RX_BYTES == WGPEER_A_RX_BYTES && wireguard::PEER_TX_BYTES == WGPEER_A_TX_BYTES &&
              wireguard::PEER_ALLOWEDIPS == WGPEER_A_ALLOWEDIPS);
#endif

namespace wireguard {

namespace {

constexpr const char *KIND = "wireguard";
constexpr int LINK_ATTR_MAX = IFLA_LINKINFO;
constexpr int HANDSHAKE_SIZE = 16;  // struct __kernel_timespec: 64-bit seconds and nanoseconds

constexpr struct nla_policy any = {0, 0, 0};
constexpr struct nla_policy u16 = {NLA_U16, 0, 0};
constexpr struct nla_policy u32 = {NLA_U32, 0, 0};
constexpr struct nla_policy u64 = {NLA_U64, 0, 0};
constexpr struct nla_policy nested = {NLA_NESTED, 0, 0};

// Entries by attribute type; binary ones are checked for their size where they are read.
constexpr struct nla_policy device_policy[DEVICE_MAX + 1] = {
	any,
	u32,     // DEVICE_IFINDEX
	any,     // DEVICE_IFNAME
	any,     // DEVICE_PRIVATE_KEY
	any,     // DEVICE_PUBLIC_KEY
	u32,     // DEVICE_FLAGS
	u16,     // DEVICE_LISTEN_PORT
	u32,     // DEVICE_FWMARK
	nested,  // DEVICE_PEERS
};

constexpr struct nla_policy peer_policy[PEER_MAX + 1] = {
	any,
	any,     // PEER_PUBLIC_KEY
	any,     // PEER_PRESHARED_KEY
	u32,     // PEER_FLAGS
	any,     // PEER_ENDPOINT
	u16,     // PEER_PERSISTENT_KEEPALIVE_INTERVAL
	any,     // PEER_LAST_HANDSHAKE_TIME
	u64,     // PEER_RX_BYTES
	u64,     // PEER_TX_BYTES
	nested,  // PEER_ALLOWEDIPS
	u32,     // PEER_PROTOCOL_VERSION
};

// nla_parse only reads the policy; some libnl versions declare it non-const.
int parse(struct nlattr **tb, int maxtype, struct nlattr *head, int len, const struct nla_policy *policy)
{
	return nla_parse(tb, maxtype, head, len, const_cast<struct nla_policy *>(policy));
}

const uint8_t *key_of(struct nlattr *attr)
{
	return attr && nla_len(attr) == KEY_SIZE ? static_cast<const uint8_t *>(nla_data(attr)) : nullptr;
}

// Writes value in decimal (no terminating NUL); returns its length.
size_t decimal(uint32_t value, char *out)
{
	char digits[10];
	size_t n = 0;
	do
		digits[n++] = static_cast<char>('0' + value % 10);
	while ((value /= 10) != 0);
	for (size_t i = 0; i < n; i++)
		out[i] = digits[n - 1 - i];
	return n;
}

void wipe(struct nlattr *attr)
{
	if (attr)
		explicit_bzero(nla_data(attr), static_cast<size_t>(nla_len(attr)));
}

bool get_u64(struct nlattr *attr, uint64_t *value)
{
	if (!attr || nla_len(attr) < 8)
		return false;
	memcpy(value, nla_data(attr), sizeof(*value));
	return true;
}

}  // namespace

struct nl_msg *link_request()
{
	struct nl_msg *msg = nlmsg_alloc_simple(RTM_GETLINK, NLM_F_DUMP);
	if (!msg)
		return nullptr;
	struct ifinfomsg ifi;
	memset(&ifi, 0, sizeof(ifi));
	struct nlattr *info = nullptr;
	if (nlmsg_append(msg, &ifi, sizeof(ifi), NLMSG_ALIGNTO) < 0 || !(info = nla_nest_start(msg, IFLA_LINKINFO)) ||
	    nla_put_string(msg, IFLA_INFO_KIND, KIND) < 0) {
		nlmsg_free(msg);
		return nullptr;
	}
	nla_nest_end(msg, info);
	return msg;
}

struct nl_msg *device_request(int family_id, uint32_t ifindex)
{
	struct nl_msg *msg = nlmsg_alloc();
	if (!msg)
		return nullptr;
	if (!genlmsg_put(msg, NL_AUTO_PID, NL_AUTO_SEQ, family_id, 0, NLM_F_DUMP, CMD_GET_DEVICE, FAMILY_VERSION) ||
	    nla_put(msg, DEVICE_IFINDEX, sizeof(ifindex), &ifindex) < 0) {
		nlmsg_free(msg);
		return nullptr;
	}
	return msg;
}

int decode_link(struct nl_msg *msg, link_reply *out)
{
	struct nlmsghdr *h = nlmsg_hdr(msg);
	if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
		return -1;
	const struct ifinfomsg *ifi = static_cast<const struct ifinfomsg *>(nlmsg_data(h));
	struct nlattr *tb[LINK_ATTR_MAX + 1];
	if (nlmsg_parse(h, sizeof(struct ifinfomsg), tb, LINK_ATTR_MAX, nullptr) < 0)
		return -1;
	struct nlattr *info[IFLA_INFO_KIND + 1];
	if (!tb[IFLA_LINKINFO] ||
	    parse(info, IFLA_INFO_KIND, static_cast<struct nlattr *>(nla_data(tb[IFLA_LINKINFO])), nla_len(tb[IFLA_LINKINFO]),
	          nullptr) < 0 || !info[IFLA_INFO_KIND])
		return 0;
	struct nlattr *kind = info[IFLA_INFO_KIND];
	size_t kind_len = strnlen(static_cast<const char *>(nla_data(kind)), static_cast<size_t>(nla_len(kind)));
	if (kind_len != strlen(KIND) || memcmp(nla_data(kind), KIND, kind_len) != 0)
		return 0;
	struct nlattr *name = tb[IFLA_IFNAME];
	if (!name || ifi->ifi_index <= 0)
		return -1;
	size_t name_len = strnlen(static_cast<const char *>(nla_data(name)), static_cast<size_t>(nla_len(name)));
	if (name_len == 0 || name_len >= NAME_SIZE)
		return -1;
	memcpy(out->name, nla_data(name), name_len);
	out->name[name_len] = '\0';
	out->ifindex = static_cast<uint32_t>(ifi->ifi_index);
	return 1;
}

int decode_device(struct nl_msg *msg, device_reply *out)
{
	*out = {};
	struct nlmsghdr *h = nlmsg_hdr(msg);
	if (h->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN))
		return -1;
	out->interrupted = (h->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
	struct genlmsghdr *gnlh = static_cast<struct genlmsghdr *>(nlmsg_data(h));
	struct nlattr *tb[DEVICE_MAX + 1];
	if (parse(tb, DEVICE_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), device_policy) < 0)
		return -1;
	wipe(tb[DEVICE_PRIVATE_KEY]);
	if ((out->has_ifindex = tb[DEVICE_IFINDEX] != nullptr))
		out->ifindex = nla_get_u32(tb[DEVICE_IFINDEX]);
	out->public_key = key_of(tb[DEVICE_PUBLIC_KEY]);
	if ((out->has_listen_port = tb[DEVICE_LISTEN_PORT] != nullptr))
		out->listen_port = nla_get_u16(tb[DEVICE_LISTEN_PORT]);
	out->peers = tb[DEVICE_PEERS];
	return 0;
}

void peers_begin(const device_reply *device, peer_walk *walk)
{
	walk->next = device->peers ? static_cast<struct nlattr *>(nla_data(device->peers)) : nullptr;
	walk->remaining = device->peers ? nla_len(device->peers) : 0;
}

bool next_peer(peer_walk *walk, peer_reply *out)
{
	while (walk->next && nla_ok(walk->next, walk->remaining)) {
		struct nlattr *peer = walk->next;
		walk->next = nla_next(peer, &walk->remaining);
		struct nlattr *tb[PEER_MAX + 1];
		if (parse(tb, PEER_MAX, static_cast<struct nlattr *>(nla_data(peer)), nla_len(peer), peer_policy) < 0)
			continue;
		wipe(tb[PEER_PRESHARED_KEY]);
		*out = {};
		if (!(out->public_key = key_of(tb[PEER_PUBLIC_KEY])))
			continue;
		if (struct nlattr *e = tb[PEER_ENDPOINT]) {
			const struct sockaddr *sa = static_cast<const struct sockaddr *>(nla_data(e));
			int len = nla_len(e);
			if ((len == sizeof(struct sockaddr_in) && sa->sa_family == AF_INET) ||
			    (len == sizeof(struct sockaddr_in6) && sa->sa_family == AF_INET6)) {
				out->endpoint = sa;
				out->endpoint_size = static_cast<socklen_t>(len);
			}
		}
		if ((out->has_keepalive = tb[PEER_PERSISTENT_KEEPALIVE_INTERVAL] != nullptr))
			out->keepalive = nla_get_u16(tb[PEER_PERSISTENT_KEEPALIVE_INTERVAL]);
		if (struct nlattr *t = tb[PEER_LAST_HANDSHAKE_TIME]; t && nla_len(t) == HANDSHAKE_SIZE) {
			memcpy(&out->handshake_seconds, nla_data(t), sizeof(out->handshake_seconds));
			out->has_handshake = true;
		}
		out->has_rx_bytes = get_u64(tb[PEER_RX_BYTES], &out->rx_bytes);
		out->has_tx_bytes = get_u64(tb[PEER_TX_BYTES], &out->tx_bytes);
		if (struct nlattr *ips = tb[PEER_ALLOWEDIPS]) {
			struct nlattr *ip;
			int rem;
			nla_for_each_nested(ip, ips, rem)
				out->allowed_ips++;
		}
		return true;
	}
	return false;
}

bool format_endpoint(const struct sockaddr *endpoint, socklen_t size, char *out, size_t out_size)
{
	// Numeric as the C library's getnameinfo writes it (an IPv4 address without its
	// formatting machinery): a scope for every IPv6 address that has one, the interface's
	// name for a link-local one.
	char text[ENDPOINT_SIZE];
	size_t n = 0;
	uint16_t port;
	if (endpoint->sa_family == AF_INET && size >= sizeof(struct sockaddr_in)) {
		const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(endpoint);
		const uint8_t *a = reinterpret_cast<const uint8_t *>(&sin->sin_addr);
		for (int i = 0; i < 4; i++) {
			if (i)
				text[n++] = '.';
			n += decimal(a[i], text + n);
		}
		port = ntohs(sin->sin_port);
	} else if (endpoint->sa_family == AF_INET6 && size >= sizeof(struct sockaddr_in6)) {
		const struct sockaddr_in6 *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(endpoint);
		text[n++] = '[';
		if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text + n, sizeof(text) - n))
			return false;
		n += strlen(text + n);
		if (uint32_t scope = sin6->sin6_scope_id) {
			char name[IF_NAMESIZE];
			bool named = (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&sin6->sin6_addr)) &&
			             if_indextoname(scope, name);
			text[n++] = '%';
			n += named ? strlen(strcpy(text + n, name)) : decimal(scope, text + n);
		}
		text[n++] = ']';
		port = ntohs(sin6->sin6_port);
	} else {
		return false;
	}
	text[n++] = ':';
	n += decimal(port, text + n);
	if (n >= out_size)
		return false;
	memcpy(out, text, n);
	out[n] = '\0';
	return true;
}

}  // namespace wireguard

// bench-wireguard.cpp - core.wireguard's acquisition over generated link and device dumps, against decoding the same replies with no JSON
//
// Both sides receive the same replies through libnl's own receive path (the datagrams handed
// in instead of read from the kernel, which this machine may lack) and decode every one with
// the module's reply records; the collector also builds the data object. The replies are
// shaped as the bench guest's kernel sends them: links of kind "wireguard", then each one's
// device dump in messages of up to 16 KiB (what libnl reads at once), its peers with an
// endpoint, two allowed networks and a keep-alive, none handshaken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <json-c/json.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "bench-data.h"
#include "bench-netlink.h"
#include "bench-parts.h"
#include "bench-wireguard-least.h"
#include "wireguard-data.h"
#include "wireguard-reply.h"

namespace bench {
namespace {

using namespace wireguard;

constexpr size_t DATAGRAM_MAX = 16384;
constexpr int FIRST_IFINDEX = 10;

struct wireguard_input {
	int interfaces, peers;
	std::string links;                   // the link dump, one datagram
	std::vector<std::vector<std::string>> devices;  // each interface's device dump, datagram by datagram
	size_t bytes;
};

void put_key(struct nl_msg *m, int type, uint32_t seed)
{
	uint8_t key[KEY_SIZE];
	for (int i = 0; i < KEY_SIZE; i++)
		key[i] = static_cast<uint8_t>(seed * 2654435761u >> (i % 4 * 8)) ^ static_cast<uint8_t>(i * 37);
	nla_put(m, type, KEY_SIZE, key);
}

void put_peer(struct nl_msg *m, int index, int interface, int p)
{
	struct nlattr *peer = nla_nest_start(m, index);
	put_key(m, PEER_PUBLIC_KEY, static_cast<uint32_t>(interface * 4096 + p + 1));
	uint8_t zero[KEY_SIZE] = {};
	nla_put(m, PEER_PRESHARED_KEY, KEY_SIZE, zero);
	uint8_t never[16] = {};
	nla_put(m, PEER_LAST_HANDSHAKE_TIME, sizeof never, never);
	nla_put_u16(m, PEER_PERSISTENT_KEEPALIVE_INTERVAL, 25);
	nla_put_u64(m, PEER_TX_BYTES, 0);
	nla_put_u64(m, PEER_RX_BYTES, 0);
	nla_put_u32(m, PEER_PROTOCOL_VERSION, 1);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(51820 + p));
	sin.sin_addr.s_addr = htonl(0xc0000200u + 1 + static_cast<uint32_t>(p % 250));
	nla_put(m, PEER_ENDPOINT, sizeof sin, &sin);
	struct nlattr *ips = nla_nest_start(m, PEER_ALLOWEDIPS);
	struct nlattr *ip = nla_nest_start(m, 0);
	nla_put_u16(m, 1, AF_INET);
	uint32_t v4 = htonl(0x0a000000u | static_cast<uint32_t>(interface << 16 | (p & 255) << 8));
	nla_put(m, 2, sizeof v4, &v4);
	nla_put_u8(m, 3, 24);
	nla_nest_end(m, ip);
	ip = nla_nest_start(m, 0);
	nla_put_u16(m, 1, AF_INET6);
	uint8_t v6[16] = {0xfd, static_cast<uint8_t>(interface), 0, static_cast<uint8_t>(p)};
	nla_put(m, 2, sizeof v6, v6);
	nla_put_u8(m, 3, 64);
	nla_nest_end(m, ip);
	nla_nest_end(m, ips);
	nla_nest_end(m, peer);
}

// The bytes one peer takes in a device message.
size_t peer_size()
{
	struct nl_msg *m = nlmsg_alloc_size(DATAGRAM_MAX);
	size_t before = nlmsg_hdr(m)->nlmsg_len;
	put_peer(m, 0, 0, 0);
	size_t size = nlmsg_hdr(m)->nlmsg_len - before;
	nlmsg_free(m);
	return size;
}

std::string link_dump(int interfaces)
{
	std::string out;
	for (int i = 0; i < interfaces; i++) {
		struct nl_msg *m = nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_MULTI);
		struct ifinfomsg ifi = {};
		ifi.ifi_index = FIRST_IFINDEX + i;
		ifi.ifi_type = 65534;  // ARPHRD_NONE
		ifi.ifi_flags = 0x10041;  // up, running, no ARP
		nlmsg_append(m, &ifi, sizeof ifi, NLMSG_ALIGNTO);
		std::string name = "wg" + std::to_string(i);
		nla_put_string(m, IFLA_IFNAME, name.c_str());
		nla_put_u32(m, IFLA_TXQLEN, 1000);
		nla_put_u8(m, IFLA_OPERSTATE, 0);
		nla_put_u32(m, IFLA_MTU, 1420);
		// The statistics and the rest of what a link message carries besides.
		std::string stats(sizeof(struct rtnl_link_stats64) + sizeof(struct rtnl_link_stats) + 600, '\0');
		nla_put(m, IFLA_STATS64, sizeof(struct rtnl_link_stats64), stats.data());
		nla_put(m, IFLA_STATS, sizeof(struct rtnl_link_stats), stats.data());
		nla_put(m, IFLA_AF_SPEC, 600, stats.data());
		struct nlattr *info = nla_nest_start(m, IFLA_LINKINFO);
		nla_put_string(m, IFLA_INFO_KIND, "wireguard");
		nla_nest_end(m, info);
		append_message(out, m);
		nlmsg_free(m);
	}
	append_end(out, true);
	return out;
}

// One device's dump: the device's own attributes, then its peers, as many to a message as fit.
std::vector<std::string> device_dump(int interface, int peers)
{
	std::vector<std::string> datagrams;
	size_t one = peer_size();
	int p = 0;
	do {
		struct nl_msg *m = nlmsg_alloc_size(DATAGRAM_MAX);
		genlmsg_put(m, 0, 0, 0x20, 0, NLM_F_MULTI, CMD_GET_DEVICE, FAMILY_VERSION);
		if (datagrams.empty()) {
			nla_put_u32(m, DEVICE_IFINDEX, static_cast<uint32_t>(FIRST_IFINDEX + interface));
			std::string name = "wg" + std::to_string(interface);
			nla_put_string(m, DEVICE_IFNAME, name.c_str());
			put_key(m, DEVICE_PRIVATE_KEY, 0x9000u + static_cast<uint32_t>(interface));
			put_key(m, DEVICE_PUBLIC_KEY, 0xa000u + static_cast<uint32_t>(interface));
			nla_put_u16(m, DEVICE_LISTEN_PORT, static_cast<uint16_t>(51820 + interface));
			nla_put_u32(m, DEVICE_FWMARK, 0);
		}
		struct nlattr *nest = nla_nest_start(m, DEVICE_PEERS);
		for (int in = 0; p < peers && nlmsg_hdr(m)->nlmsg_len + one + NLA_HDRLEN + 20 <= DATAGRAM_MAX; in++, p++)
			put_peer(m, in, interface, p);
		nla_nest_end(m, nest);
		std::string datagram;
		append_message(datagram, m);
		nlmsg_free(m);
		if (p == peers)
			append_end(datagram, true);
		datagrams.push_back(datagram);
	} while (p < peers);
	return datagrams;
}

wireguard_input wireguard_replies(int interfaces, int peers)
{
	wireguard_input in{interfaces, peers, link_dump(interfaces), {}, 0};
	in.bytes = in.links.size();
	for (int i = 0; i < interfaces; i++) {
		in.devices.push_back(device_dump(i, peers));
		for (const std::string &d : in.devices.back())
			in.bytes += d.size();
	}
	return in;
}

void report(benchmark::State &state, long faults, const wireguard_input &in)
{
	int units = in.interfaces * in.peers;
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * units);
	state.counters["units"] = units;
	state.counters["input_bytes"] = static_cast<double>(in.bytes);
	state.counters["faults_per_unit"] = static_cast<double>(faults) / static_cast<double>(state.iterations()) / units;
}

void baseline(benchmark::State &state, const wireguard_input *in)
{
	struct nl_sock *sock = nl_socket_alloc();
	long faults = minor_faults();
	for (auto _ : state) {
		wireguard_tally t = {0, 0, {}};
		receive(sock, in->links, wireguard_read_link, &t);
		for (const std::vector<std::string> &device : in->devices)
			for (const std::string &datagram : device)
				receive(sock, datagram, wireguard_read_device, &t);
		benchmark::DoNotOptimize(t);
	}
	report(state, minor_faults() - faults, *in);
	nl_socket_free(sock);
}

// One acquisition as the collector runs it, up to the data object it hands over.
json_object *acquire(struct nl_sock *sock, const wireguard_input *in)
{
	wg_data d;
	json_object *result = json_object_new_object();
	if (wg_data_init(&d) < 0)
		return result;
	receive(sock, in->links, wg_data_link, &d);
	for (d.current = 0; d.current < d.count; d.current++) {
		wg_data_device_begin(&d);
		for (const std::string &datagram : in->devices[static_cast<size_t>(d.current)])
			receive(sock, datagram, wg_data_device, &d);
		wg_data_device_end(&d, true);
	}
	wg_data_finish(&d, result);
	return result;
}

// The number of peers the data object lists.
int listed_peers(json_object *result)
{
	json_object *interfaces = nullptr;
	int listed = 0;
	if (!json_object_object_get_ex(result, "interfaces", &interfaces))
		return -1;
	for (size_t i = 0; i < json_object_array_length(interfaces); i++) {
		json_object *peers = nullptr;
		if (json_object_object_get_ex(json_object_array_get_idx(interfaces, i), "peers", &peers))
			listed += static_cast<int>(json_object_array_length(peers));
	}
	return listed;
}

void collector(benchmark::State &state, const wireguard_input *in)
{
	struct nl_sock *sock = nl_socket_alloc();
	json_object *first = acquire(sock, in);
	int listed = listed_peers(first);
	json_object_put(first);
	if (listed != in->interfaces * in->peers) {
		nl_socket_free(sock);
		state.SkipWithError("the data object does not list every peer");
		return;
	}
	// As the library does: the latest data object is released when the next one arrives.
	json_object *latest = nullptr;
	long faults = minor_faults();
	for (auto _ : state) {
		json_object *result = acquire(sock, in);
		benchmark::DoNotOptimize(result);
		json_object_put(latest);
		latest = result;
	}
	report(state, minor_faults() - faults, *in);
	json_object_put(latest);
	nl_socket_free(sock);
}

std::deque<wireguard_input> inputs;

}  // namespace

void register_wireguard(const int (*sizes)[2], size_t count)
{
	for (size_t i = 0; i < count; i++) {
		wireguard_input *in = &inputs.emplace_back(wireguard_replies(sizes[i][0], sizes[i][1]));
		std::string size = std::to_string(sizes[i][0] * sizes[i][1]);
		benchmark::RegisterBenchmark(("wireguard/baseline/" + size).c_str(), baseline, in)->UseRealTime();
		benchmark::RegisterBenchmark(("wireguard/collector/" + size).c_str(), collector, in)->UseRealTime();
	}
}

}  // namespace bench

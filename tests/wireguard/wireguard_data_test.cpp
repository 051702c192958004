// wireguard_data_test.cpp: core.wireguard's data object from crafted kernel replies: continued peers, damaged ones, secrets, limits
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include "wireguard-data.h"
#include "wireguard-reply.h"

using namespace wireguard;

namespace {

// libnl messages are reference counted and nlmsg_free drops one reference; unique_ptr calls this
// for non-null pointers only.
struct MsgFree {
	void operator()(struct nl_msg *msg) const { nlmsg_free(msg); }
};
using Msg = std::unique_ptr<struct nl_msg, MsgFree>;

struct Key {
	uint8_t bytes[KEY_SIZE];
};

Key key(uint8_t fill)
{
	Key k;
	memset(k.bytes, fill, sizeof(k.bytes));
	return k;
}

// Base64 of a key made of 32 equal bytes, worked out here so that the expected text does not come
// from the code under test. The result is 44 characters: ten groups of four, then a padded group.
std::string b64(uint8_t fill)
{
	// 32 equal bytes: the same 3-byte group ten times, then two bytes and "=".
	static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	// The multiplication copies the byte into all three places: 0x11 becomes 0x111111, whose 6-bit
	// parts are 4, 17, 4, 17, giving "ERER". The shifts bind tighter than the mask.
	uint32_t g = fill * 0x010101u;
	std::string group = {alphabet[g >> 18 & 63], alphabet[g >> 12 & 63], alphabet[g >> 6 & 63], alphabet[g & 63]};
	std::string out;
	for (int i = 0; i < 10; i++)
		out += group;
	// Bytes 31 and 32 with an empty third place, so the third character carries four bits of key
	// and two zero bits; for 0x11 the group is "ERE=".
	uint32_t t = (fill << 16) | (fill << 8);
	out += {alphabet[t >> 18 & 63], alphabet[t >> 12 & 63], alphabet[t >> 6 & 63], '='};
	return out;
}

// One message of a device dump; fill adds what follows the generic netlink header.
Msg device_msg(const std::function<void(struct nl_msg *)> &fill, int flags = NLM_F_MULTI)
{
	Msg msg(nlmsg_alloc());
	// Port and sequence number stay 0 because these messages go straight to the callbacks and
	// never pass through a socket.
	genlmsg_put(msg.get(), 0, 0, 0x20, 0, flags, CMD_GET_DEVICE, FAMILY_VERSION);
	fill(msg.get());
	return msg;
}

// A peer nest inside WGDEVICE_A_PEERS; fill adds its attributes after the public key.
void peer(struct nl_msg *msg, int index, uint8_t key_fill, const std::function<void(struct nl_msg *)> &fill = {})
{
	// The position in the list is the attribute type of the nest. The nest's length is written by
	// nla_nest_end, so all of the peer's attributes must be added before it.
	struct nlattr *p = nla_nest_start(msg, index);
	Key k = key(key_fill);
	nla_put(msg, PEER_PUBLIC_KEY, KEY_SIZE, k.bytes);
	if (fill)
		fill(msg);
	nla_nest_end(msg, p);
}

// Puts count IPv4 entries, each a /32, into the open peer nest. An entry takes 28 bytes with
// headers and padding, so 150 of them (4200 bytes) would not fit a message buffer of one 4096-byte
// page.
void allowed_ips(struct nl_msg *msg, int count)
{
	struct nlattr *ips = nla_nest_start(msg, PEER_ALLOWEDIPS);
	for (int i = 0; i < count; i++) {
		struct nlattr *ip = nla_nest_start(msg, 0);
		nla_put_u16(msg, 1, AF_INET);
		uint32_t a = htonl(0x0a000000u + static_cast<uint32_t>(i));
		nla_put(msg, 2, 4, &a);
		nla_put_u8(msg, 3, 32);
		nla_nest_end(msg, ip);
	}
	nla_nest_end(msg, ips);
}

// The attributes that describe the device itself. Private and public key have different fill
// bytes, so a test can tell which of the two turned up in the reply or in the data.
void device_head(struct nl_msg *msg, uint32_t ifindex)
{
	Key priv = key(0x11), pub = key(0x22);
	nla_put_u32(msg, DEVICE_IFINDEX, ifindex);
	nla_put_string(msg, DEVICE_IFNAME, "wg0");
	nla_put(msg, DEVICE_PRIVATE_KEY, KEY_SIZE, priv.bytes);
	nla_put(msg, DEVICE_PUBLIC_KEY, KEY_SIZE, pub.bytes);
	nla_put_u16(msg, DEVICE_LISTEN_PORT, 51820);
	nla_put_u32(msg, DEVICE_FWMARK, 0);
}

// One RTM_NEWLINK message. A null kind leaves out IFLA_LINKINFO altogether, as for a link that
// reports no kind.
Msg link_msg(uint32_t ifindex, const char *name, const char *kind)
{
	Msg msg(nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_MULTI));
	struct ifinfomsg ifi;
	memset(&ifi, 0, sizeof(ifi));
	ifi.ifi_index = static_cast<int>(ifindex);
	// The fixed ifinfomsg header has to come before the attributes, since a parser looks for the
	// first attribute right behind it.
	nlmsg_append(msg.get(), &ifi, sizeof(ifi), NLMSG_ALIGNTO);
	nla_put_string(msg.get(), IFLA_IFNAME, name);
	if (kind) {
		struct nlattr *info = nla_nest_start(msg.get(), IFLA_LINKINFO);
		nla_put_string(msg.get(), IFLA_INFO_KIND, kind);
		nla_nest_end(msg.get(), info);
	}
	return msg;
}

// The data of one acquisition: the links, then each interface's device dump messages.
class Acquisition {
public:
	Acquisition() { EXPECT_EQ(wg_data_init(&d_), 0); }
	// result_ is still null when a test never asked for the data; json_object_put accepts that.
	~Acquisition()
	{
		json_object_put(result_);
		wg_data_free(&d_);
	}

	void link(uint32_t ifindex, const char *name, const char *kind = "wireguard")
	{
		Msg m = link_msg(ifindex, name, kind);
		wg_data_link(m.get(), &d_);
	}

	// The device dump of interface `at`; complete is how the exchange ended.
	void dump(int at, const std::vector<Msg *> &messages, bool complete = true)
	{
		// The device callbacks get nothing but d_, so the interface that the replies belong to
		// must be set before the exchange begins.
		d_.current = at;
		wg_data_device_begin(&d_);
		for (Msg *m : messages)
			wg_data_device(m->get(), &d_);
		wg_data_device_end(&d_, complete);
	}

	// The object stays owned by the fixture: callers must not release it, and pointers taken from
	// it end with the Acquisition.
	json_object *finish()
	{
		result_ = json_object_new_object();
		wg_data_finish(&d_, result_);
		return result_;
	}

	// Builds the data at the first call and reads the same object afterwards, so every link() and
	// dump() has to come before it. The position counts listed interfaces, not all links.
	json_object *interface(int at)
	{
		json_object *ifs = nullptr;
		if (!result_)
			finish();
		json_object_object_get_ex(result_, "interfaces", &ifs);
		return json_object_array_get_idx(ifs, static_cast<size_t>(at));
	}

private:
	wg_data d_;
	json_object *result_ = nullptr;
};

// Returns a borrowed pointer, or null both for an absent member and for one holding a JSON null.
json_object *member(json_object *o, const char *name)
{
	json_object *v = nullptr;
	return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

// An absent member is recorded as a failure under its name, and the -1 lets the test go on instead
// of reading through null.
int64_t number(json_object *o, const char *name)
{
	json_object *v = member(o, name);
	EXPECT_NE(v, nullptr) << name;
	return v ? json_object_get_int64(v) : -1;
}

std::string text(json_object *o, const char *name)
{
	json_object *v = member(o, name);
	return v ? json_object_get_string(v) : "(absent)";
}

// The kinds "wireguard2" and "wireguar" are one character longer and shorter than the real one, so
// a comparison by prefix in either direction would fail here.
TEST(WireguardLinks, OnlyLinksOfTheKindAreListed)
{
	struct Case {
		const char *name;
		const char *kind;
		bool listed;
	} cases[] = {
		{"wg0", "wireguard", true},
		{"eth0", nullptr, false},
		{"br-lan", "bridge", false},
		{"wgx", "wireguard2", false},
		{"wg", "wireguar", false},
	};
	for (const Case &c : cases) {
		Msg m = link_msg(7, c.name, c.kind);
		link_reply r;
		EXPECT_EQ(decode_link(m.get(), &r), c.listed ? 1 : 0) << c.name;
		if (c.listed) {
			EXPECT_STREQ(r.name, c.name);
			EXPECT_EQ(r.ifindex, 7u);
		}
	}
}

// Index 9 comes before 4, so sorting would show. Comparing the whole text also proves that an
// interface without a device dump has no members beyond name and index.
TEST(WireguardLinks, DataListsNameAndIndexInTheKernelsOrder)
{
	Acquisition a;
	a.link(9, "wg-b");
	a.link(2, "eth0", nullptr);
	a.link(4, "wg-a");
	json_object *data = a.finish();
	EXPECT_STREQ(json_object_to_json_string_ext(data, JSON_C_TO_STRING_PLAIN),
	             "{\"interfaces\":[{\"name\":\"wg-b\",\"ifindex\":9},{\"name\":\"wg-a\",\"ifindex\":4}]}");
}

// Peer 0xb2 is at position 1 in the first message and 0 in the second, so the two halves can be
// joined only by key. Its allowed IPs add up to 100 + 50 = 150, repeated addresses included, and
// the peers number three, not four.
TEST(WireguardDevice, PeerContinuedInTheNextMessageIsOnePeer)
{
	Acquisition a;
	a.link(5, "wg0");
	Msg first = device_msg([](struct nl_msg *m) {
		device_head(m, 5);
		struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
		peer(m, 0, 0xa1, [](struct nl_msg *m) {
			nla_put_u64(m, PEER_RX_BYTES, 1000);
			nla_put_u64(m, PEER_TX_BYTES, 2000);
			allowed_ips(m, 3);
		});
		peer(m, 1, 0xb2, [](struct nl_msg *m) { allowed_ips(m, 100); });
		nla_nest_end(m, peers);
	});
	// The kernel's next message: the same peer again, with only its key and more allowed IPs.
	Msg second = device_msg([](struct nl_msg *m) {
		struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
		peer(m, 0, 0xb2, [](struct nl_msg *m) { allowed_ips(m, 50); });
		peer(m, 1, 0xc3);
		nla_nest_end(m, peers);
	});
	a.dump(0, {&first, &second});
	json_object *wg0 = a.interface(0);
	EXPECT_EQ(text(wg0, "public_key"), b64(0x22));
	EXPECT_EQ(number(wg0, "listen_port"), 51820);
	EXPECT_EQ(number(wg0, "peer_count"), 3);
	json_object *peers = member(wg0, "peers");
	ASSERT_EQ(json_object_array_length(peers), 3u);
	json_object *p0 = json_object_array_get_idx(peers, 0), *p1 = json_object_array_get_idx(peers, 1),
		    *p2 = json_object_array_get_idx(peers, 2);
	EXPECT_EQ(text(p0, "public_key"), b64(0xa1));
	// The extra parentheses keep the commas inside the braces from splitting the macro's
	// arguments.
	EXPECT_EQ((std::pair{number(p0, "rx_bytes"), number(p0, "tx_bytes")}), (std::pair<int64_t, int64_t>{1000, 2000}));
	EXPECT_EQ(number(p0, "allowed_ips"), 3);
	EXPECT_EQ(text(p1, "public_key"), b64(0xb2));
	EXPECT_EQ(number(p1, "allowed_ips"), 150);
	EXPECT_EQ(number(p2, "allowed_ips"), 0);
	EXPECT_EQ(member(p2, "endpoint"), nullptr);
}

// The wipe must happen in the message buffer itself, so the bytes are read from the same message
// after the dump. The keys are then searched for in the JSON in base64, the form in which public
// keys appear there.
TEST(WireguardDevice, SecretsAreWipedInTheReplyAndNeverInTheData)
{
	Acquisition a;
	a.link(5, "wg0");
	Key psk = key(0x5e);
	Msg m = device_msg([&](struct nl_msg *m) {
		device_head(m, 5);
		struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
		peer(m, 0, 0xa1, [&](struct nl_msg *m) { nla_put(m, PEER_PRESHARED_KEY, KEY_SIZE, psk.bytes); });
		nla_nest_end(m, peers);
	});
	a.dump(0, {&m});
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(nlmsg_hdr(m.get()));
	// Built from a pointer range because the message contains zero bytes, which would end a C
	// string early.
	std::string raw(bytes, bytes + nlmsg_hdr(m.get())->nlmsg_len);
	EXPECT_EQ(raw.find(std::string(KEY_SIZE, '\x11')), std::string::npos) << "private key left in the reply";
	EXPECT_EQ(raw.find(std::string(KEY_SIZE, '\x5e')), std::string::npos) << "preshared key left in the reply";
	std::string json = json_object_to_json_string(a.finish());
	EXPECT_EQ(json.find(b64(0x11)), std::string::npos);
	EXPECT_EQ(json.find(b64(0x5e)), std::string::npos);
}

// The first four peers each have one fault that drops the whole peer: two attributes of the wrong
// size, a missing key and a key one byte short. The fifth has faults only in optional values, so
// it stays without them, and peer_count is 1.
TEST(WireguardDevice, DamagedPeersArePassedOverAndTheRestKept)
{
	Acquisition a;
	a.link(5, "wg0");
	Msg m = device_msg([](struct nl_msg *m) {
		device_head(m, 5);
		struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
		peer(m, 0, 0xa1, [](struct nl_msg *m) { nla_put_u32(m, PEER_RX_BYTES, 7); });  // 4 bytes for a u64
		peer(m, 1, 0xb2, [](struct nl_msg *m) { nla_put_u8(m, PEER_PERSISTENT_KEEPALIVE_INTERVAL, 1); });
		struct nlattr *nokey = nla_nest_start(m, 2);
		nla_put_u64(m, PEER_RX_BYTES, 1);
		nla_nest_end(m, nokey);
		struct nlattr *shortkey = nla_nest_start(m, 3);
		nla_put(m, PEER_PUBLIC_KEY, 31, std::string(31, 'k').data());
		nla_nest_end(m, shortkey);
		peer(m, 4, 0xc3, [](struct nl_msg *m) {
			// A handshake time of the wrong size is left out, not misread.
			uint32_t t[2] = {1, 2};
			nla_put(m, PEER_LAST_HANDSHAKE_TIME, sizeof(t), t);
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET6;  // a family that does not match the size
			nla_put(m, PEER_ENDPOINT, sizeof(sin), &sin);
		});
		nla_nest_end(m, peers);
	});
	a.dump(0, {&m});
	json_object *wg0 = a.interface(0);
	EXPECT_EQ(number(wg0, "peer_count"), 1);
	json_object *only = json_object_array_get_idx(member(wg0, "peers"), 0);
	EXPECT_EQ(text(only, "public_key"), b64(0xc3));
	EXPECT_EQ(member(only, "latest_handshake"), nullptr);
	EXPECT_EQ(member(only, "endpoint"), nullptr);
}

// A partial list must not look like a full one, so both peers and peer_count are absent, rather
// than empty or 0, while the interface keeps its name.
TEST(WireguardDevice, DumpThatFailedOrWasInterruptedHasNoPeers)
{
	auto one_peer = [](int flags) {
		return device_msg([](struct nl_msg *m) {
			device_head(m, 5);
			struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
			peer(m, 0, 0xa1);
			nla_nest_end(m, peers);
		}, flags);
	};
	for (bool interrupted : {false, true}) {
		Acquisition a;
		a.link(5, "wg0");
		Msg m = one_peer(NLM_F_MULTI | (interrupted ? NLM_F_DUMP_INTR : 0));
		// Each pass has exactly one reason to reject the dump: without the interrupted flag the
		// exchange ends incomplete, and with the flag it ends normally.
		a.dump(0, {&m}, /*complete=*/interrupted);
		json_object *wg0 = a.interface(0);
		EXPECT_EQ(member(wg0, "peers"), nullptr) << interrupted;
		EXPECT_EQ(member(wg0, "peer_count"), nullptr) << interrupted;
		EXPECT_EQ(text(wg0, "name"), "wg0");
	}
}

// The link has index 5 and the reply says 6, so neither its key nor its peer is taken. The
// exchange itself ended well, hence a peer_count of 0 instead of an absent one.
TEST(WireguardDevice, ReplyAboutAnotherDeviceIsPassedOver)
{
	Acquisition a;
	a.link(5, "wg0");
	Msg m = device_msg([](struct nl_msg *m) {
		device_head(m, 6);
		struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
		peer(m, 0, 0xa1);
		nla_nest_end(m, peers);
	});
	a.dump(0, {&m});
	json_object *wg0 = a.interface(0);
	EXPECT_EQ(member(wg0, "public_key"), nullptr);
	EXPECT_EQ(number(wg0, "peer_count"), 0);
}

// Every interface has 88 peers more than may be listed for one, and there is one interface more
// than the total limit can serve. The counts must still cover all peers.
TEST(WireguardDevice, PeersListedUpToTheLimitsAndAllCounted)
{
	// A peer with only a key takes 40 bytes, so 100 of them and the headers come to 4024 bytes and
	// fit a 4096-byte message buffer; 102 would not.
	constexpr int PER_MESSAGE = 100;
	constexpr int PEERS = MAX_PEERS + 88;
	const int ifaces = MAX_LISTED / MAX_PEERS + 1;
	Acquisition a;
	for (int i = 0; i < ifaces; i++)
		a.link(10 + i, ("wg" + std::to_string(i)).c_str());
	for (int i = 0; i < ifaces; i++) {
		std::vector<Msg> messages;
		for (int first = 0; first < PEERS; first += PER_MESSAGE)
			messages.push_back(device_msg([&](struct nl_msg *m) {
				struct nlattr *peers = nla_nest_start(m, DEVICE_PEERS);
				for (int p = first; p < first + PER_MESSAGE && p < PEERS; p++) {
					struct nlattr *n = nla_nest_start(m, p - first);
					uint8_t k[KEY_SIZE] = {};
					// The peer number in the first bytes and the interface number in the last make
					// each key unique, so no peer is taken for the continuation of another.
					memcpy(k, &p, sizeof(p));
					k[31] = static_cast<uint8_t>(i);
					nla_put(m, PEER_PUBLIC_KEY, KEY_SIZE, k);
					nla_nest_end(m, n);
				}
				nla_nest_end(m, peers);
			}));
		// The pointers are collected once the vector is complete, because a push_back that
		// reallocates would leave earlier ones dangling.
		std::vector<Msg *> list;
		for (Msg &m : messages)
			list.push_back(&m);
		a.dump(i, list);
	}
	for (int i = 0; i < ifaces; i++) {
		json_object *iface = a.interface(i);
		EXPECT_EQ(number(iface, "peer_count"), PEERS) << i;
		size_t listed = json_object_array_length(member(iface, "peers"));
		// The 0 for the last interface supposes that MAX_PEERS divides MAX_LISTED evenly, so that
		// the interfaces before it use up the total.
		EXPECT_EQ(listed, static_cast<size_t>(i < MAX_LISTED / MAX_PEERS ? MAX_PEERS : 0)) << i;
	}
}

// The C library's numeric getnameinfo, in wg's brackets: what the endpoint must read.
std::string libc_text(const sockaddr *sa, socklen_t size)
{
	char host[NI_MAXHOST], port[NI_MAXSERV];
	if (getnameinfo(sa, size, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
		return "(failed)";
	// IPv6 needs the brackets to set the port apart from the address's own colons; a scope suffix
	// from getnameinfo ends up inside them.
	return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

TEST(WireguardEndpoint, FormattedAsTheCLibraryWritesItNumerically)
{
	struct Case {
		int family;
		const char *address;
		uint16_t port;
		uint32_t scope;
	} cases[] = {
		{AF_INET, "192.0.2.7", 51820, 0},
		{AF_INET, "0.0.0.0", 0, 0},
		{AF_INET, "255.255.255.255", 65535, 0},
		{AF_INET, "10.0.100.9", 1, 0},
		{AF_INET6, "2001:db8::1", 51820, 0},
		{AF_INET6, "::ffff:192.0.2.1", 443, 0},
		{AF_INET6, "fe80::4", 51823, if_nametoindex("lo")},   // link-local: the interface's name
		{AF_INET6, "fe80::4", 51823, 4000000000u},             // no such interface: the number
		{AF_INET6, "2001:db8::2", 7, 3},                       // a scope on a global address: the number
		{AF_INET6, "ff02::1", 9, if_nametoindex("lo")},        // link-local multicast
	};
	for (const Case &c : cases) {
		// sockaddr_storage is large enough and aligned for both families, and zeroing it clears
		// the fields that a case does not set.
		sockaddr_storage ss = {};
		socklen_t size;
		if (c.family == AF_INET) {
			sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&ss);
			sin->sin_family = AF_INET;
			sin->sin_port = htons(c.port);
			inet_pton(AF_INET, c.address, &sin->sin_addr);
			size = sizeof(*sin);
		} else {
			sockaddr_in6 *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = htons(c.port);
			sin6->sin6_scope_id = c.scope;
			inet_pton(AF_INET6, c.address, &sin6->sin6_addr);
			size = sizeof(*sin6);
		}
		char out[ENDPOINT_SIZE];
		// Stops the test at a refusal, since out would then hold no text worth comparing.
		ASSERT_TRUE(format_endpoint(reinterpret_cast<sockaddr *>(&ss), size, out, sizeof(out))) << c.address;
		EXPECT_EQ(out, libc_text(reinterpret_cast<sockaddr *>(&ss), size)) << c.address;
	}
}

// "[2001:db8::1]:0" has 15 characters, the port being 0 from the zeroed address. A room of 16
// holds it with its terminating zero; 15 and 10 must be refused, not filled with a shortened text.
TEST(WireguardEndpoint, TooSmallARoomIsRefused)
{
	sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
	char out[ENDPOINT_SIZE];
	EXPECT_FALSE(format_endpoint(reinterpret_cast<sockaddr *>(&v6), sizeof(v6), out, 10));
	EXPECT_TRUE(format_endpoint(reinterpret_cast<sockaddr *>(&v6), sizeof(v6), out, strlen("[2001:db8::1]:0") + 1));
	EXPECT_FALSE(format_endpoint(reinterpret_cast<sockaddr *>(&v6), sizeof(v6), out, strlen("[2001:db8::1]:0")));
}

}  // namespace

// netdev_dump_test.cpp - rtnetlink dump replies as the collector reads them: made-up datagrams and the running kernel's
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include "netdev-dump.h"

namespace {

/* A datagram of netlink messages, built one message and attribute at a time. */
struct Datagram {
	std::vector<uint8_t> bytes;
	// Offset of the current message's header in bytes; an offset stays valid when the vector
	// reallocates, which a pointer would not.
	size_t start = 0;

	// Starts a new message behind the previous ones. The header goes in with length zero, and
	// finish() fills it in once the body is there.
	void begin(uint16_t type, uint32_t seq, const void *body, size_t size)
	{
		start = bytes.size();
		nlmsghdr h = {};
		h.nlmsg_type = type;
		h.nlmsg_seq = seq;
		h.nlmsg_flags = NLM_F_MULTI;
		append(&h, sizeof h);
		append(body, size);
		finish();
	}
	// Adds an attribute to the message begun last, so a begin() must come first. rta_len leaves
	// the padding out: a 6-byte name gives 4 + 6 = 10, though it takes up 12 bytes.
	void attr(uint16_t type, const void *data, size_t size)
	{
		rtattr a = {};
		a.rta_len = (unsigned short)RTA_LENGTH(size);
		a.rta_type = type;
		append(&a, sizeof a);
		append(data, size);
		finish();
	}
	void append(const void *data, size_t size)
	{
		const uint8_t *p = static_cast<const uint8_t *>(data);
		bytes.insert(bytes.end(), p, p + size);
		// Netlink aligns messages and attributes to 4 bytes. Padding after every append keeps the
		// next header or attribute on such a boundary.
		while (bytes.size() % 4)
			bytes.push_back(0);
	}
	// Rewrites the length of the current message to reach the end of the buffer, so it has to run
	// after each addition. A link message is 16 + 16 = 32 bytes, and 44 once "wlan0" with its NUL
	// is attached.
	void finish()
	{
		uint32_t length = (uint32_t)(bytes.size() - start);
		// nlmsg_len is the first field of nlmsghdr, so the length goes right at the start of the
		// message.
		memcpy(&bytes[start], &length, sizeof length);
	}
	void link(uint32_t seq, int index, unsigned flags)
	{
		ifinfomsg ifi = {};
		ifi.ifi_index = index;
		ifi.ifi_flags = flags;
		begin(RTM_NEWLINK, seq, &ifi, sizeof ifi);
	}
	void address(uint32_t seq, int family, int index, unsigned prefix)
	{
		ifaddrmsg ifa = {};
		ifa.ifa_family = (uint8_t)family;
		ifa.ifa_index = (uint32_t)index;
		ifa.ifa_prefixlen = (uint8_t)prefix;
		begin(RTM_NEWADDR, seq, &ifa, sizeof ifa);
	}
	void done(uint32_t seq)
	{
		int zero = 0;
		begin(NLMSG_DONE, seq, &zero, sizeof zero);
	}
};

// Gathers what the parser reports by copying each record into a vector. The sink carries this
// object's own address, so parse through the object where it was built: a copy's sink would still
// fill the first one.
struct Collected {
	std::vector<netdev_link> links;
	std::vector<netdev_address> addresses;
	netdev_sink sink = {
		[](void *c, const netdev_link *l) { static_cast<Collected *>(c)->links.push_back(*l); },
		[](void *c, const netdev_address *a) { static_cast<Collected *>(c)->addresses.push_back(*a); },
		this,
	};
	int parse(const Datagram &d, uint32_t seq)
	{
		return netdev_dump_parse(d.bytes.data(), d.bytes.size(), seq, &sink);
	}
};

// Takes only AF_INET and AF_INET6 addresses, since inet_ntop returns null for other families. The
// string copies the characters before the local buffer goes away.
std::string text(const netdev_address &a)
{
	char buffer[INET6_ADDRSTRLEN];
	return inet_ntop(a.family, a.bytes, buffer, sizeof buffer);
}

TEST(NetdevDump, LinkAttributesBecomeTheRecord)
{
	Datagram d;
	// IFF_LOWER_UP says there is a carrier while the IFLA_CARRIER attribute below says there is
	// none, so the test shows which one wins.
	d.link(7, 3, IFF_UP | IFF_LOWER_UP);
	d.attr(IFLA_IFNAME, "wlan0", 6);
	uint32_t mtu = 1500;
	d.attr(IFLA_MTU, &mtu, sizeof mtu);
	const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0xab, 0xff};
	d.attr(IFLA_ADDRESS, mac, sizeof mac);
	uint8_t carrier = 0;
	d.attr(IFLA_CARRIER, &carrier, 1);
	/* The first eight counters, then fields later kernels added. */
	uint64_t stats[12] = {1, 2, 5000000000ull, 6, 7, 8, 9, 10, 99, 99, 99, 99};
	// The first eight values all differ, so swapped counters would show, and 5000000000 does not
	// fit in 32 bits, so a truncated one would too.
	d.attr(IFLA_STATS64, stats, sizeof stats);
	d.link(7, 4, 0);
	d.attr(IFLA_IFNAME, "sit0", 5);
	const uint8_t ipv4_hw[4] = {0, 0, 0, 0};
	// A hardware address of 4 bytes is no MAC, so has_mac must stay false.
	d.attr(IFLA_ADDRESS, ipv4_hw, sizeof ipv4_hw);
	uint32_t short_stats[4] = {1, 2, 3, 4};	/* the 32-bit IFLA_STATS shape: never read as 64-bit */
	d.attr(IFLA_STATS64, short_stats, sizeof short_stats);

	Collected c;
	// No NLMSG_DONE is in the datagram, so the parser asks for more although both links are
	// already reported.
	EXPECT_EQ(c.parse(d, 7), NETDEV_DUMP_MORE);
	ASSERT_EQ(c.links.size(), 2u);
	const netdev_link &w = c.links[0];
	EXPECT_STREQ(w.name, "wlan0");
	EXPECT_EQ(w.index, 3);
	EXPECT_TRUE(w.up);
	EXPECT_FALSE(w.carrier);	/* IFLA_CARRIER rules over IFF_LOWER_UP */
	EXPECT_TRUE(w.has_mtu);
	EXPECT_EQ(w.mtu, 1500u);
	ASSERT_TRUE(w.has_mac);
	EXPECT_EQ(memcmp(w.mac, mac, 6), 0);
	ASSERT_TRUE(w.has_counters);
	EXPECT_EQ(w.counters[NETDEV_RX_PACKETS], 1u);
	EXPECT_EQ(w.counters[NETDEV_TX_PACKETS], 2u);
	EXPECT_EQ(w.counters[NETDEV_RX_BYTES], 5000000000ull);
	EXPECT_EQ(w.counters[NETDEV_TX_BYTES], 6u);
	EXPECT_EQ(w.counters[NETDEV_RX_ERRORS], 7u);
	EXPECT_EQ(w.counters[NETDEV_TX_ERRORS], 8u);
	EXPECT_EQ(w.counters[NETDEV_RX_DROPPED], 9u);
	EXPECT_EQ(w.counters[NETDEV_TX_DROPPED], 10u);

	// The second link shares the datagram with the first; nothing of wlan0's MTU, MAC or counters
	// may carry over into it.
	const netdev_link &s = c.links[1];
	EXPECT_STREQ(s.name, "sit0");
	EXPECT_FALSE(s.up);
	EXPECT_FALSE(s.carrier);
	EXPECT_FALSE(s.has_mtu);
	EXPECT_FALSE(s.has_mac);
	EXPECT_FALSE(s.has_counters);
}

TEST(NetdevDump, OperationalStateAndCarrierChanges)
{
	Datagram d;
	d.link(7, 3, IFF_UP);
	d.attr(IFLA_IFNAME, "eth0", 5);
	uint8_t state = IF_OPER_LOWERLAYERDOWN;
	d.attr(IFLA_OPERSTATE, &state, 1);
	// Above 2147483647, so a signed 32-bit reading would come out negative.
	uint32_t changes = 4000000000u;
	d.attr(IFLA_CARRIER_CHANGES, &changes, sizeof changes);
	d.link(7, 4, IFF_UP);			/* a kernel without either */
	d.attr(IFLA_IFNAME, "eth1", 5);
	d.link(7, 5, IFF_UP);			/* a count too short to read */
	d.attr(IFLA_IFNAME, "eth2", 5);
	uint16_t short_count = 3;
	d.attr(IFLA_CARRIER_CHANGES, &short_count, sizeof short_count);
	Collected c;
	EXPECT_EQ(c.parse(d, 7), NETDEV_DUMP_MORE);
	ASSERT_EQ(c.links.size(), 3u);
	EXPECT_TRUE(c.links[0].has_operstate);
	EXPECT_STREQ(netdev_operstate_name(c.links[0].operstate), "lowerlayerdown");
	EXPECT_TRUE(c.links[0].has_carrier_changes);
	EXPECT_EQ(c.links[0].carrier_changes, 4000000000u);
	EXPECT_FALSE(c.links[1].has_operstate || c.links[1].has_carrier_changes);
	// An unreadable optional attribute costs only itself: eth2 is still among the three links.
	EXPECT_FALSE(c.links[2].has_carrier_changes);
}

TEST(NetdevDump, OperationalStatesAreNamedAsSysfsNamesThem)
{
	const char *names[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};
	// The IF_OPER_ values run from 0 to 6 and serve as indexes into names, so the order of the
	// list matters.
	for (uint8_t s = IF_OPER_UNKNOWN; s <= IF_OPER_UP; s++)
		EXPECT_STREQ(netdev_operstate_name(s), names[s]);
	// 7 is the first value past IF_OPER_UP; values outside the range give the same name as state
	// 0, not a null pointer.
	EXPECT_STREQ(netdev_operstate_name(7), "unknown");
	EXPECT_STREQ(netdev_operstate_name(255), "unknown");
}

TEST(NetdevDump, DamagedOrForeignMessagesAreLeftOut)
{
	Datagram d;
	d.link(8, 1, IFF_UP);			/* another request's answer */
	d.attr(IFLA_IFNAME, "other", 6);
	d.link(7, 2, IFF_UP);			/* a name without its NUL */
	d.attr(IFLA_IFNAME, "abcd", 4);
	d.link(7, 3, IFF_UP);			/* a name longer than IFNAMSIZ allows */
	// 17 letters and the NUL make 18 bytes, while IFNAMSIZ is 16 with the NUL included.
	d.attr(IFLA_IFNAME, "abcdefghijklmnopq", 18);
	d.link(7, 4, IFF_UP);			/* no name at all */
	d.link(7, 5, IFF_UP);
	d.attr(IFLA_IFNAME, "eth0", 5);
	uint16_t mtu = 9;			/* too short for IFLA_MTU */
	d.attr(IFLA_MTU, &mtu, sizeof mtu);
	Collected c;
	EXPECT_EQ(c.parse(d, 7), NETDEV_DUMP_MORE);
	// Of the five links only the last has the right sequence number and a usable name; its short
	// MTU is dropped without losing the link.
	ASSERT_EQ(c.links.size(), 1u);
	EXPECT_STREQ(c.links[0].name, "eth0");
	EXPECT_FALSE(c.links[0].has_mtu);

	/* A message claiming more bytes than the datagram holds ends the walk. */
	Datagram cut = d;
	uint32_t huge = 4096;
	// start still marks the last message, eth0's, where 52 bytes remain, far fewer than the 4096
	// claimed. It was the only link reported before, so now none is left.
	memcpy(&cut.bytes[cut.start], &huge, sizeof huge);
	Collected c2;
	EXPECT_EQ(c2.parse(cut, 7), NETDEV_DUMP_MORE);
	EXPECT_TRUE(c2.links.empty());
}

TEST(NetdevDump, AddressesPreferTheLocalSide)
{
	Datagram d;
	const uint8_t local[4] = {10, 0, 0, 1}, peer[4] = {10, 0, 0, 2};
	d.address(9, AF_INET, 6, 32);		/* point-to-point: IFA_ADDRESS is the far end */
	// The far end comes first, so a parser that kept the first address it met would report
	// 10.0.0.2.
	d.attr(IFA_ADDRESS, peer, 4);
	d.attr(IFA_LOCAL, local, 4);
	in6_addr v6;
	inet_pton(AF_INET6, "2001:db8::7", &v6);
	d.address(9, AF_INET6, 6, 64);
	d.attr(IFA_ADDRESS, &v6, sizeof v6);
	d.address(9, AF_INET6, 6, 64);		/* an attribute of the wrong size */
	// An IPv6 address takes 16 bytes; with only these 4 the message has no usable address and is
	// not reported.
	d.attr(IFA_ADDRESS, local, 4);
	d.address(9, AF_PACKET, 6, 0);		/* a family that is not reported */
	d.attr(IFA_ADDRESS, &v6, sizeof v6);
	d.done(9);
	d.address(9, AF_INET, 6, 8);		/* behind the end of the dump */
	d.attr(IFA_LOCAL, local, 4);

	Collected c;
	EXPECT_EQ(c.parse(d, 9), NETDEV_DUMP_DONE);
	// Two of five: the short attribute, the AF_PACKET entry and the one behind NLMSG_DONE are left
	// out. The IPv6 entry has no IFA_LOCAL, so its IFA_ADDRESS is used.
	ASSERT_EQ(c.addresses.size(), 2u);
	EXPECT_EQ(text(c.addresses[0]), "10.0.0.1");
	EXPECT_EQ(c.addresses[0].prefix_length, 32u);
	EXPECT_EQ(c.addresses[0].index, 6);
	EXPECT_EQ(text(c.addresses[1]), "2001:db8::7");
	EXPECT_EQ(c.addresses[1].prefix_length, 64u);
}

TEST(NetdevDump, AnErrorReplyFailsTheDump)
{
	Datagram d;
	nlmsgerr e = {};
	// The kernel reports a failure as a negative errno value; zero in this field would be an
	// acknowledgement.
	e.error = -EPERM;
	d.begin(NLMSG_ERROR, 5, &e, sizeof e);
	Collected c;
	EXPECT_EQ(c.parse(d, 5), NETDEV_DUMP_FAILED);
}

TEST(NetdevDump, TheRunningKernelListsLoopback)
{
	int fd = netdev_dump_open();
	ASSERT_GE(fd, 0);
	// The 42 must match the number given to netdev_dump_receive below, as answers with another
	// number are skipped.
	ASSERT_EQ(netdev_dump_request(fd, RTM_GETLINK, 42), 0);
	std::vector<uint8_t> buffer(32 * 1024);
	Collected c;
	int step = NETDEV_DUMP_MORE;
	// A dump can take several datagrams, and a negative step also leads to another wait instead of
	// ending the loop.
	while (step == NETDEV_DUMP_MORE || step < 0) {
		pollfd p = {fd, POLLIN, 0};
		// Each wait is limited to five seconds, so a kernel that stops answering fails the test
		// instead of hanging it.
		ASSERT_EQ(poll(&p, 1, 5000), 1);
		step = netdev_dump_receive(fd, buffer.data(), buffer.size(), 42, &c.sink);
	}
	close(fd);
	EXPECT_EQ(step, NETDEV_DUMP_DONE);
	bool lo = false;
	// The other interfaces differ from machine to machine, so only loopback is looked for, at
	// whatever place it is listed.
	for (const netdev_link &l : c.links)
		lo = lo || (strcmp(l.name, "lo") == 0 && l.has_counters && l.has_mtu);
	EXPECT_TRUE(lo);
}

} // namespace

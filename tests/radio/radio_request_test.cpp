// radio_request_test.cpp: the nl80211 requests as built and sent, their order, and the exchange with a real generic netlink
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/genetlink.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/socket.h>

#include "radio-context.h"
#include "radio-queries.h"
#include "radio-replies.h"
#include "radio-request.h"
#include "radio_test_util.h"

using namespace radio;
using radio_test::Msg;
using radio_test::reply;

namespace {

// The payload is kept as raw bytes, so equality covers the length of an attribute as well as its
// value.
struct Attr {
	int type;
	std::string payload;
	bool operator==(const Attr &o) const { return type == o.type && payload == o.payload; }
};

// Holds copies of the header fields and attributes, so a record stays valid after the message
// itself is freed.
struct Sent {
	int type;   // netlink message type: the family id
	int flags;  // netlink header flags as built
	int cmd;
	int version;
	std::vector<Attr> attrs;
};

// gtest prints attributes with this operator when a comparison fails; it shows type and size, not
// the bytes.
std::ostream &operator<<(std::ostream &os, const Attr &a)
{
	return os << "attr " << a.type << " (" << a.payload.size() << " bytes)";
}

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

Sent decode(struct nl_msg *msg)
{
	// Decoding happens before libnl completes the message for sending, so flags that it adds at
	// that point, such as the request for an acknowledgement, do not appear.
	struct nlmsghdr *nlh = nlmsg_hdr(msg);
	struct genlmsghdr *gnlh = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	Sent s{nlh->nlmsg_type, nlh->nlmsg_flags, gnlh->cmd, gnlh->version, {}};
	struct nlattr *a;
	int rem;
	// Attributes are collected in message order, so the expected lists in the tests check the
	// order too. The header length 0 says that no family header precedes them.
	nla_for_each_attr(a, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), rem)
		s.attrs.push_back({nla_type(a), std::string(static_cast<const char *>(nla_data(a)), nla_len(a))});
	return s;
}

// --- a stand-in kernel: sees each request before it is sent and answers through the handlers

std::vector<Sent> sent;
// What record() returns to radio_request. A nonzero value ends the request before it is sent and
// becomes its result, which keeps these tests away from the kernel.
int observer_result = -ENOTCONN;
void (*answer)(const Sent &, radio_context *) = nullptr;

// The observer gets the same context as the reply handlers. Answers are given inside this call, so
// the context is filled before radio_request returns and the next query can depend on it.
int record(struct nl_msg *msg, void *arg)
{
	sent.push_back(decode(msg));
	if (answer)
		answer(sent.back(), static_cast<radio_context *>(arg));
	return observer_result;
}

struct Observed : ::testing::Test {
	void SetUp() override
	{
		sent.clear();
		answer = nullptr;
		observer_result = -ENOTCONN;
		// The observer is global. TearDown has to clear it, or requests of later tests would be
		// recorded here instead of being sent.
		radio_request_observer = record;
		link.sock = nl_socket_alloc();
		link.family_id = 0x1c;
		ASSERT_NE(link.sock, nullptr);
		memset(&ctx, 0, sizeof(ctx));
	}
	void TearDown() override
	{
		radio_request_observer = nullptr;
		nl_socket_free(link.sock);
	}
	radio_link link;
	radio_context ctx;
};

const uint8_t BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Chooses what the simulated replies contain: phy adds the wiphy index, bss_status makes the scan
// entry count as the current network.
struct Kernel {
	bool phy;
	bool bss_status;
};
Kernel kernel;

// Only the interface and scan queries get an answer, because their replies supply the phy index
// and the BSSID that later queries need.
void answer_queries(const Sent &req, radio_context *ctx)
{
	if (req.cmd == NL80211_CMD_GET_INTERFACE) {
		Msg msg = reply(NL80211_CMD_NEW_INTERFACE);
		nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
		nla_put_string(msg.get(), NL80211_ATTR_IFNAME, "lo");
		if (kernel.phy)
			nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, 7);
		handle_interface(msg.get(), ctx);
	} else if (req.cmd == NL80211_CMD_GET_SCAN) {
		Msg msg = reply(NL80211_CMD_NEW_SCAN_RESULTS);
		// The scan handler finds the interface name through this index, so it has to be a real
		// one; it need not match the index in the request.
		nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, radio_test::lo_index());
		struct nlattr *bss = nla_nest_start(msg.get(), NL80211_ATTR_BSS);
		nla_put(msg.get(), NL80211_BSS_BSSID, 6, BSSID);
		if (kernel.bss_status)
			nla_put_u32(msg.get(), NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
		nla_nest_end(msg.get(), bss);
		handle_scan(msg.get(), ctx);
	}
}

}  // namespace

TEST_F(Observed, QueriesGoOutInOrderWithTheirSelectingAttributes)
{
	answer = answer_queries;
	kernel = {true, true};
	unsigned int ifindex = 0x80000005u;  // sent as its low 32 bits, unsigned
	{
		// Swallows the report lines that the handlers print while the queries run.
		radio_test::Stdout out;
		radio_run_queries(&link, ifindex, &ctx);
	}
	std::string idx = u32(ifindex);
	std::string bssid(reinterpret_cast<const char *>(BSSID), 6);
	// A fatal check, since the loop below indexes five entries.
	ASSERT_EQ(sent.size(), 5u);
	struct {
		int cmd, flags;
		std::vector<Attr> attrs;
	} expected[] = {
		{NL80211_CMD_GET_INTERFACE, 0, {{NL80211_ATTR_IFINDEX, idx}}},
		{NL80211_CMD_GET_SCAN, NLM_F_DUMP, {{NL80211_ATTR_IFINDEX, idx}}},
		{NL80211_CMD_GET_STATION, 0, {{NL80211_ATTR_IFINDEX, idx}, {NL80211_ATTR_MAC, bssid}}},
		{NL80211_CMD_GET_SURVEY, NLM_F_DUMP, {{NL80211_ATTR_IFINDEX, idx}}},
		{NL80211_CMD_GET_WIPHY, 0, {{NL80211_ATTR_WIPHY, u32(7)}}},
	};
	for (size_t i = 0; i < 5; i++) {
		EXPECT_EQ(sent[i].type, 0x1c) << i;
		EXPECT_EQ(sent[i].cmd, expected[i].cmd) << i;
		EXPECT_EQ(sent[i].flags, expected[i].flags) << i;
		EXPECT_EQ(sent[i].version, 0) << i;
		EXPECT_EQ(sent[i].attrs, expected[i].attrs) << i;
	}
	EXPECT_EQ(NLM_F_DUMP, 0x300);
}

TEST_F(Observed, QueriesWithoutTheirValueAreLeftOut)
{
	answer = answer_queries;
	struct {
		Kernel k;
		std::vector<int> cmds;
	} cases[] = {
		{{true, false}, {NL80211_CMD_GET_INTERFACE, NL80211_CMD_GET_SCAN, NL80211_CMD_GET_SURVEY,
		                 NL80211_CMD_GET_WIPHY}},
		{{false, true}, {NL80211_CMD_GET_INTERFACE, NL80211_CMD_GET_SCAN, NL80211_CMD_GET_STATION,
		                 NL80211_CMD_GET_SURVEY}},
		{{false, false}, {NL80211_CMD_GET_INTERFACE, NL80211_CMD_GET_SCAN, NL80211_CMD_GET_SURVEY}},
	};
	for (const auto &c : cases) {
		kernel = c.k;
		sent.clear();
		// Without this, the phy index or BSSID from the previous case could let through a query
		// that this case expects to be left out.
		memset(&ctx, 0, sizeof(ctx));
		{
			radio_test::Stdout out;
			radio_run_queries(&link, 3, &ctx);
		}
		std::vector<int> cmds;
		for (const auto &s : sent)
			cmds.push_back(s.cmd);
		EXPECT_EQ(cmds, c.cmds) << c.k.phy << c.k.bss_status;
	}
}

TEST_F(Observed, PhyIndexIsSentAsItsLowThirtyTwoBits)
{
	// The last argument picks the selector attribute: 1 sends WIPHY, 0 sends IFINDEX. The value is
	// cut to 32 bits, so -2 becomes 0xFFFFFFFE and 0x100000009 becomes 9.
	EXPECT_EQ(radio_request(&link, -2, NL80211_CMD_GET_WIPHY, 0, handle_wiphy, &ctx, nullptr, 1), -ENOTCONN);
	EXPECT_EQ(radio_request(&link, 0x100000009ll, NL80211_CMD_GET_INTERFACE, 0, handle_interface, &ctx,
	                        nullptr, 0), -ENOTCONN);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].attrs, (std::vector<Attr>{{NL80211_ATTR_WIPHY, u32(0xFFFFFFFEu)}}));
	EXPECT_EQ(sent[1].attrs, (std::vector<Attr>{{NL80211_ATTR_IFINDEX, u32(9)}}));
}

namespace {
int hook_calls;
// A positive value, to show that any nonzero hook result comes back unchanged and not only
// negative errors. The hook runs before the observer, so nothing is recorded.
int failing_hook(struct nl_msg *, void *) { hook_calls++; return 7; }
}  // namespace

TEST_F(Observed, HookFailureEndsTheRequestUnsent)
{
	hook_calls = 0;
	EXPECT_EQ(radio_request(&link, 3, NL80211_CMD_GET_STATION, 0, handle_station, &ctx, failing_hook, 0), 7);
	EXPECT_EQ(hook_calls, 1);
	EXPECT_TRUE(sent.empty());
}

namespace {
// Makes requests of the given size; the default comes back at the end of the test.
struct MessageSize {
	explicit MessageSize(size_t size) { nlmsg_set_default_size(size); }
	~MessageSize() { nlmsg_set_default_size(static_cast<size_t>(getpagesize())); }
};
}  // namespace

TEST_F(Observed, RequestThatCannotHoldItsSelectorReturnsTwo)
{
	// Leaves 4 bytes after the headers, while the selector needs 8: a 4-byte attribute header and
	// a 4-byte value.
	MessageSize small(NLMSG_HDRLEN + GENL_HDRLEN + 4);
	EXPECT_EQ(radio_request(&link, 3, NL80211_CMD_GET_INTERFACE, 0, handle_interface, &ctx, nullptr, 0), 2);
	EXPECT_TRUE(sent.empty());
}

TEST_F(Observed, PutBssidWithoutRoomGivesEnobufsAndSendsNothing)
{
	// The 8-byte selector fits and 8 bytes remain, but the BSSID attribute takes 4 + 6 = 10 before
	// padding, so it is the hook that fails.
	MessageSize small(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 4 + NLA_HDRLEN + 4);
	EXPECT_EQ(radio_request(&link, 3, NL80211_CMD_GET_STATION, 0, handle_station, &ctx, put_bssid, 0), -ENOBUFS);
	EXPECT_TRUE(sent.empty());
}

TEST(PutBssid, AddsTheSixBytes)
{
	radio_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	memcpy(ctx.bssid, BSSID, 6);
	Msg msg = reply(NL80211_CMD_GET_STATION);
	EXPECT_EQ(put_bssid(msg.get(), &ctx), 0);
	EXPECT_EQ(decode(msg.get()).attrs,
	          (std::vector<Attr>{{NL80211_ATTR_MAC, std::string(reinterpret_cast<const char *>(BSSID), 6)}}));
}

// --- the exchange with the kernel's own generic netlink controller (present on every kernel)

namespace {

int replies;
int count_reply(struct nl_msg *, void *)
{
	replies++;
	return NL_SKIP;
}

struct Controller : ::testing::Test {
	void SetUp() override
	{
		replies = 0;
		memset(&ctx, 0, sizeof(ctx));
		link.sock = nl_socket_alloc();
		ASSERT_NE(link.sock, nullptr);
		link.family_id = GENL_ID_CTRL;
		// gtest runs TearDown even after a skip in SetUp, so the socket is still freed.
		if (genl_connect(link.sock) != 0)
			GTEST_SKIP() << "no generic netlink socket here (user-mode emulation carries none)";
	}
	void TearDown() override
	{
		radio_request_observer = nullptr;
		nl_socket_free(link.sock);
	}
	radio_link link;
	radio_context ctx;
};

// The controller refuses a family dump that carries attributes: the request
// goes out without its selector.
int strip_selector(struct nl_msg *msg, void *)
{
	// Shortening the length to the two headers, 16 + 4 = 20 bytes, cuts off everything behind
	// them. The return value 0 lets the request go on to be sent.
	nlmsg_hdr(msg)->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
	return 0;
}

int dump_families(radio_link *link, radio_context *ctx)
{
	// Saved and put back, so a test can call this helper without losing an observer of its own.
	auto saved = radio_request_observer;
	radio_request_observer = strip_selector;
	int err = radio_request(link, 0, CTRL_CMD_GETFAMILY, NLM_F_DUMP, count_reply, ctx, nullptr, 0);
	radio_request_observer = saved;
	return err;
}

}  // namespace

TEST_F(Controller, DumpEndsThroughFinishWithZero)
{
	EXPECT_EQ(dump_families(&link, &ctx), 0);
	EXPECT_GE(replies, 1);
	int first = replies;
	EXPECT_EQ(dump_families(&link, &ctx), 0);
	// The same count again shows that the first dump was read to its end; leftover messages would
	// disturb the second one.
	EXPECT_EQ(replies, 2 * first);
}

TEST_F(Controller, SingleRequestEndsWithTheAcknowledgement)
{
	if (u32(GENL_ID_CTRL).substr(0, 2) != std::string("\x10\x00", 2))
		GTEST_SKIP() << "the 16-bit family id is read from the first two bytes: little-endian only";
	// Selector type 1 is CTRL_ATTR_FAMILY_ID: the controller's own id.
	EXPECT_EQ(radio_request(&link, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, count_reply, &ctx, nullptr, 1), 0);
	EXPECT_EQ(replies, 1);
	// The socket is ready for the next request.
	EXPECT_EQ(dump_families(&link, &ctx), 0);
	EXPECT_GT(replies, 1);
}

TEST_F(Controller, KernelErrorIsTheResult)
{
	// Selector type 3 (CTRL_ATTR_VERSION) names no family.
	EXPECT_EQ(radio_request(&link, 1, CTRL_CMD_GETFAMILY, 0, count_reply, &ctx, nullptr, 0), -EINVAL);
	EXPECT_EQ(replies, 0);
	link.family_id = 0xFFF0;
	int err = radio_request(&link, 1, 1, NLM_F_DUMP, count_reply, &ctx, nullptr, 0);
	// Which error an unknown family gives is left open; the two checks only require a negative
	// errno value, from -4095 to -1.
	EXPECT_LT(err, 0);
	EXPECT_GT(err, -4096);
	EXPECT_EQ(replies, 0);
	link.family_id = GENL_ID_CTRL;
	EXPECT_EQ(radio_request(&link, 1, CTRL_CMD_GETFAMILY, NLM_F_DUMP, count_reply, &ctx, nullptr, 0), -EINVAL);
	EXPECT_EQ(replies, 0);
	// After three failed requests the socket must still work, with no stale error left to be taken
	// for the next answer.
	EXPECT_EQ(dump_families(&link, &ctx), 0);
	EXPECT_GT(replies, 0);
}

namespace {
// Global because the observer is handed only the message and the context, not the socket.
struct nl_sock *silent_sock;
// The kernel answers the request but sends no acknowledgement, and receiving times out.
int silence_ack(struct nl_msg *, void *)
{
	// This has to happen before sending, as libnl adds the acknowledgement flag at that point.
	// Without the timeout set below, waiting for the missing message would block for good.
	nl_socket_disable_auto_ack(silent_sock);
	struct timeval tv = {0, 200 * 1000};
	setsockopt(nl_socket_get_fd(silent_sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return 0;
}
}  // namespace

TEST_F(Controller, FailedReceiveEndsTheRequestWithItsError)
{
	if (u32(GENL_ID_CTRL).substr(0, 2) != std::string("\x10\x00", 2))
		GTEST_SKIP() << "the 16-bit family id is read from the first two bytes: little-endian only";
	silent_sock = link.sock;
	radio_request_observer = silence_ack;
	// The single reply is still delivered and counted; the next receive, which waits for the
	// acknowledgement, then runs out after 200 ms. The result is a libnl error code, not an errno
	// value.
	EXPECT_EQ(radio_request(&link, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, count_reply, &ctx, nullptr, 1),
	          -NLE_AGAIN);
	EXPECT_EQ(replies, 1);
}

TEST(RadioRequest, SendFailureIsTheResult)
{
	radio_link link;
	// Sending on an unconnected socket fails, and the request has to return that error at once
	// instead of waiting for replies.
	link.sock = nl_socket_alloc();  // never connected
	link.family_id = GENL_ID_CTRL;
	radio_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	int err = radio_request(&link, 0, CTRL_CMD_GETFAMILY, NLM_F_DUMP, count_reply, &ctx, nullptr, 0);
	EXPECT_LT(err, 0);
	nl_socket_free(link.sock);
}

// radio_acquisition_test.cpp - the modules' acquisition of netlink exchanges on the event loop, against the kernel's own link dump
#include <gtest/gtest.h>

#include <string.h>

#include <linux/rtnetlink.h>
#include <netlink/msg.h>

#include "radio-acquisition.h"
#include "radio-link.h"

using namespace radio;

namespace {

// What the acquisition told its steps, and the links it ran on.
struct run {
	radio_acquisition a{};
	radio_link route{};
	int dumps_wanted = 2;
	int exchanges = 0;
	int statuses = 0;   // the statuses of the ended exchanges, or-ed
	int links = 0;      // RTM_NEWLINK replies
	int ended = 0;
	bool cut = false;
	bool open_at_end = false;
};

run *current;

int count_link(struct nl_msg *msg, void *)
{
	if (nlmsg_hdr(msg)->nlmsg_type == RTM_NEWLINK)
		current->links++;
	return NL_SKIP;
}

struct nl_msg *link_dump()
{
	struct nl_msg *msg = nlmsg_alloc_simple(RTM_GETLINK, NLM_F_DUMP);
	struct ifinfomsg ifi;
	memset(&ifi, 0, sizeof(ifi));
	nlmsg_append(msg, &ifi, sizeof(ifi), NLMSG_ALIGNTO);
	return msg;
}

void exchange_ended(radio_acquisition *a, int status)
{
	current->exchanges++;
	current->statuses |= status;
	if (current->exchanges < current->dumps_wanted &&
	    radio_acquisition_send(a, &current->route, link_dump(), count_link, nullptr) == 0)
		return;
	radio_acquisition_end(a);
}

void ended(radio_acquisition *, bool cut)
{
	current->ended++;
	current->cut = cut;
	current->open_at_end = current->route.sock != nullptr;
	uloop_end();
}

class RadioAcquisition : public ::testing::Test {
protected:
	run r;
	radio_acquisition_steps steps{exchange_ended, ended, 5000, "test: timed out", "test: no socket"};

	void SetUp() override
	{
		ASSERT_EQ(uloop_init(), 0);
		current = &r;
		r.a.steps = &steps;
		ASSERT_EQ(radio_link_open_route(&r.route), RADIO_LINK_OK);
	}

	void TearDown() override
	{
		if (r.route.sock)
			radio_link_close(&r.route);
		uloop_done();
	}

	// Starts an acquisition of one link dump sent at once, and runs the loop until it ends.
	void acquire()
	{
		ASSERT_EQ(radio_acquisition_start(&r.a), 0);
		EXPECT_EQ(radio_acquisition_start(&r.a), -1);  // one at a time
		ASSERT_EQ(radio_acquisition_send(&r.a, &r.route, link_dump(), count_link, nullptr), 0);
		uloop_run();
	}
};

TEST_F(RadioAcquisition, ExchangesRunInTurnAndTheLinkStaysOpenForTheNext)
{
	acquire();
	EXPECT_EQ(r.exchanges, 2);
	EXPECT_EQ(r.statuses, 0);
	EXPECT_GE(r.links, 2);  // the loopback link at least, in each dump
	EXPECT_EQ(r.links % 2, 0);
	EXPECT_EQ(r.ended, 1);
	EXPECT_FALSE(r.cut);
	EXPECT_TRUE(r.open_at_end);
	EXPECT_FALSE(r.a.running);
	EXPECT_FALSE(r.a.fd.registered);
	EXPECT_FALSE(r.a.timeout.pending);

	// The next acquisition runs on the same socket.
	struct nl_sock *sock = r.route.sock;
	r.exchanges = 0;
	acquire();
	EXPECT_EQ(r.ended, 2);
	EXPECT_EQ(r.route.sock, sock);
}

TEST_F(RadioAcquisition, TimeLimitCutsTheExchangeShortAndClosesItsLink)
{
	// The limit is due on the loop's first pass, before the kernel's answer is read.
	steps.time_limit_ms = 0;
	acquire();
	EXPECT_EQ(r.exchanges, 0);
	EXPECT_EQ(r.ended, 1);
	EXPECT_TRUE(r.cut);
	EXPECT_FALSE(r.open_at_end);
	EXPECT_EQ(r.route.sock, nullptr);
	EXPECT_FALSE(r.a.fd.registered);
	EXPECT_FALSE(r.a.exchanging);
}

TEST_F(RadioAcquisition, EndingWithoutAnExchangeKeepsTheLink)
{
	ASSERT_EQ(radio_acquisition_start(&r.a), 0);
	radio_acquisition_end(&r.a);
	radio_acquisition_end(&r.a);  // over already: nothing more
	EXPECT_EQ(r.ended, 1);
	EXPECT_FALSE(r.cut);
	EXPECT_NE(r.route.sock, nullptr);
	EXPECT_FALSE(r.a.timeout.pending);
}

}  // namespace

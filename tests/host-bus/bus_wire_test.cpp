// bus_wire_test.cpp - byte layouts of the bus protocol: raw clients against host-busd, libubus against a raw daemon
#include "bus_test_util.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <libubus.h>

using namespace bustest;

namespace {

constexpr uint8_t T_HELLO = 0, T_STATUS = 1, T_DATA = 2, T_PING = 3, T_LOOKUP = 4, T_INVOKE = 5,
		  T_ADD = 6, T_REMOVE = 7;
// What the daemon queues at most for a client that does not read.
constexpr size_t out_queue_bytes = 1048576;
constexpr unsigned A_STATUS = 1, A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_OBJTYPE = 5,
		   A_SIGNATURE = 6, A_DATA = 7, A_USER = 12, A_GROUP = 13;

// The method table of "echo" (msg: string, n: int32, flag: bool) as the platform captures show it.
const char echo_table_payload[] =
	"00046563686f0000 85000010 00036d7367000000 00000003 8500000c 00016e00 00000005 "
	"85000010 0004666c 61670000 00000007";

// A signature is a table named after the method, with one int32 per argument whose value is that
// argument's type number: 3 for a string, 5 for an int32, 7 for a bool.
bytes echo_signature()
{
	return attr(A_SIGNATURE, bm(2, "echo", cat({ bm_u32("msg", 3), bm_u32("n", 5), bm_u32("flag", 7) })));
}

// The daemon adds the caller's user to an invoke it forwards. The raw callers live in this
// process, so its own uid yields the expected name.
std::string user_name()
{
	passwd *pw = getpwuid(getuid());
	return pw ? pw->pw_name : "?";
}

std::string group_name()
{
	group *gr = getgrgid(getgid());
	return gr ? gr->gr_name : "?";
}

// Each test gets a new fixture and so a new daemon, which keeps paths, ids and objects of one test
// out of the next.
class BusWire : public ::testing::Test {
protected:
	daemon_proc busd;

	void SetUp() override { ASSERT_TRUE(busd.start()); }

	std::unique_ptr<raw_client> client()
	{
		auto c = std::make_unique<raw_client>(busd.path);
		// EXPECT is used because the ASSERT macros return without a value and do not compile in a
		// function that returns one.
		EXPECT_GE(c->fd, 0);
		EXPECT_GE(c->id, 1024u);
		return c;
	}

	// Adds an object with the echo signature; returns its id (and the type id).
	uint32_t add_echo(raw_client &c, const std::string &path, uint32_t *type_id = nullptr)
	{
		c.send(T_ADD, 0, cat({ attr_str(A_OBJPATH, path), echo_signature() }));
		// Both answers are taken here, data and then status, so the client's next recv() starts
		// with the answer to its next request.
		msg data, status;
		EXPECT_TRUE(c.recv(data));
		EXPECT_TRUE(c.recv(status));
		EXPECT_EQ(data.type, T_DATA);
		EXPECT_EQ(status.type, T_STATUS);
		EXPECT_EQ(status.u32(A_STATUS), 0u);
		if (type_id)
			*type_id = data.u32(A_OBJTYPE);
		return data.u32(A_OBJID);
	}

	static void expect_status(raw_client &c, uint16_t seq, uint32_t peer, uint32_t code)
	{
		msg m;
		ASSERT_TRUE(c.recv(m));
		// Compares the complete message, so an additional attribute fails as well. Sequence 5,
		// peer 0 and code 2 expect 0001 0005 00000000 0000000c 01000008 00000002, where 0000000c
		// is the root header of 4 plus one attribute of 8.
		EXPECT_EQ(dump(m.raw), dump(hex(fmt("0001 %04x %08x 0000000c 01000008 %08x", seq, peer, code))));
	}
};

TEST(BusSignatureLayout, EchoTableMatchesTheCapture)
{
	bytes table = bm(2, "echo", cat({ bm_u32("msg", 3), bm_u32("n", 5), bm_u32("flag", 7) }));
	// Cuts off the element's own 4-byte header, which the captured payload does not contain; the
	// last check covers it.
	bytes payload(table.begin() + 4, table.end());
	EXPECT_EQ(dump(payload), dump(hex(echo_table_payload)));
	// 0x82 is the extended flag with type 2. The length 0x38 is 56: header 4, padded name 8, then
	// 16 for msg, 12 for n and 16 for flag.
	EXPECT_EQ(dump(bytes(table.begin(), table.begin() + 4)), "82000038");
}

TEST_F(BusWire, HelloIsTwelveBytesWithTheClientIdAsPeer)
{
	auto c = client();
	// The final word is a root attribute of length 4, a bare header without content.
	EXPECT_EQ(dump(c->hello), dump(hex(fmt("0000 0000 %08x 00000004", c->id))));
}

TEST_F(BusWire, ClientIdsAreDistinct)
{
	// Holding on to the clients keeps all 64 connected, so an id that is handed out twice cannot
	// be explained by reuse after a disconnect.
	std::vector<std::unique_ptr<raw_client>> clients;
	std::set<uint32_t> ids;
	for (int i = 0; i < 64; i++) {
		clients.push_back(client());
		ids.insert(clients.back()->id);
	}
	EXPECT_EQ(ids.size(), clients.size());
}

TEST_F(BusWire, AddObjectWithSignatureRepliesObjectAndTypeIds)
{
	auto c = client();
	uint16_t s = c->send(T_ADD, 0, cat({ attr_str(A_OBJPATH, "test.echo"), echo_signature() }));
	msg data, status;
	ASSERT_TRUE(c->recv(data));
	ASSERT_TRUE(c->recv(status));
	// The ids cannot be known beforehand, so they are taken from the reply and put into the
	// expected text, which then fixes every other byte.
	uint32_t obj = data.u32(A_OBJID), type = data.u32(A_OBJTYPE);
	EXPECT_GE(obj, 1024u);
	EXPECT_GE(type, 1024u);
	EXPECT_EQ(dump(data.raw), dump(hex(fmt("0002 %04x 00000000 00000014 03000008 %08x 05000008 %08x", s, obj, type))));
	EXPECT_EQ(dump(status.raw), dump(hex(fmt("0001 %04x 00000000 0000000c 01000008 00000000", s))));
}

TEST_F(BusWire, DuplicatePathGivesOnlyInvalidArgument)
{
	auto a = client(), b = client();
	add_echo(*a, "test.dup");
	uint16_t s = b->send(T_ADD, 0, cat({ attr_str(A_OBJPATH, "test.dup"), echo_signature() }));
	// The status must be the first thing b receives, which shows that no data message came before
	// it. Code 2 is an invalid argument.
	expect_status(*b, s, 0, 2);
}

TEST_F(BusWire, BadSignatureGivesAnObjectThatLookupsSkip)
{
	auto c = client();
	// A method table without a name fails the check.
	bytes sig = attr(A_SIGNATURE, bm(2, "", {}));
	uint16_t s = c->send(T_ADD, 0, cat({ attr_str(A_OBJPATH, "test.bad"), sig }));
	msg data;
	ASSERT_TRUE(c->recv(data));
	// The add succeeds, but the reply has only the object id: root length 0xc leaves no room for a
	// type id.
	EXPECT_EQ(dump(data.raw), dump(hex(fmt("0002 %04x 00000000 0000000c 03000008 %08x", s, data.u32(A_OBJID)))));
	expect_status(*c, s, 0, 0);

	// The path is known, so the status is 0 and not 4, yet no data message describes the object.
	s = c->send(T_LOOKUP, 0, attr_str(A_OBJPATH, "test.bad"));
	expect_status(*c, s, 0, 0);
	// The path stays taken.
	s = c->send(T_ADD, 0, cat({ attr_str(A_OBJPATH, "test.bad"), echo_signature() }));
	expect_status(*c, s, 0, 2);
}

TEST_F(BusWire, ExistingTypeIdIsSharedWithoutANewOne)
{
	auto c = client();
	uint32_t type = 0;
	add_echo(*c, "test.first", &type);
	// Passes the id of a known type in place of a signature. The reply leaves the type out because
	// no new one was made, and the lookup afterwards shows that the object has it.
	uint16_t s = c->send(T_ADD, 0, cat({ attr_str(A_OBJPATH, "test.second"), attr_u32(A_OBJTYPE, type) }));
	msg data;
	ASSERT_TRUE(c->recv(data));
	EXPECT_FALSE(data.has(A_OBJTYPE));
	expect_status(*c, s, 0, 0);

	s = c->send(T_LOOKUP, 0, attr_str(A_OBJPATH, "test.second"));
	msg found;
	ASSERT_TRUE(c->recv(found));
	EXPECT_EQ(found.u32(A_OBJTYPE), type);
	expect_status(*c, s, 0, 0);
}

TEST_F(BusWire, LookupOfOnePathDescribesTheObject)
{
	auto c = client();
	uint32_t type = 0;
	uint32_t obj = add_echo(*c, "test.echo", &type);
	uint16_t s = c->send(T_LOOKUP, 0, attr_str(A_OBJPATH, "test.echo"));
	msg m;
	ASSERT_TRUE(c->recv(m));
	// Fixes the order of the attributes, and shows that the signature comes back byte for byte as
	// it was registered.
	bytes expected = message(T_DATA, s, 0, cat({ attr_str(A_OBJPATH, "test.echo"), attr_u32(A_OBJID, obj),
						  attr_u32(A_OBJTYPE, type), echo_signature() }));
	EXPECT_EQ(dump(m.raw), dump(expected));
	expect_status(*c, s, 0, 0);
}

TEST_F(BusWire, LookupStatusesAndOrder)
{
	auto c = client();
	// Added out of order on purpose: the expected lists below are sorted by path, so an answer in
	// order of registration would fail.
	add_echo(*c, "test.b");
	add_echo(*c, "test.a");
	add_echo(*c, "other");

	// A path without a star has to match exactly, so "test" is not found (4) even though test.a
	// exists. The empty path is an invalid argument (2), unlike a missing one, which lists
	// everything.
	struct lookup_case {
		const char *path;	// nullptr: no OBJPATH
		std::vector<std::string> found;
		uint32_t status;
	} cases[] = {
		{ "test.*", { "test.a", "test.b" }, 0 },
		{ nullptr, { "other", "test.a", "test.b" }, 0 },
		{ "*", { "other", "test.a", "test.b" }, 0 },
		{ "test.a", { "test.a" }, 0 },
		{ "test", {}, 4 },
		{ "nothing.*", {}, 4 },
		{ "", {}, 2 },
	};
	for (const lookup_case &lc : cases) {
		SCOPED_TRACE(lc.path ? lc.path : "(all)");
		// The reply echoes seq and peer as sent, even a peer that means nothing here.
		uint16_t s = c->send(T_LOOKUP, 77, lc.path ? attr_str(A_OBJPATH, lc.path) : bytes());
		// One data message per object, then a single status that closes the lookup, also when
		// nothing was found.
		for (const std::string &p : lc.found) {
			msg m;
			ASSERT_TRUE(c->recv(m));
			EXPECT_EQ(m.type, T_DATA);
			EXPECT_EQ(m.str(A_OBJPATH), p);
			EXPECT_EQ(m.seq, s);
			EXPECT_EQ(m.peer, 77u);
		}
		expect_status(*c, s, 77, lc.status);
	}
}

TEST_F(BusWire, LookupOfEverythingOnAnEmptyBusSucceedsWithNoData)
{
	auto c = client();
	uint16_t s = c->send(T_LOOKUP, 0, {});
	// Only a lookup without a path treats an empty bus as success.
	expect_status(*c, s, 0, 0);
	// A prefix with nothing under it is still not found.
	s = c->send(T_LOOKUP, 0, attr_str(A_OBJPATH, "*"));
	// The star counts as a prefix that matched nothing, which gives 4 where the request without a
	// path gave 0.
	expect_status(*c, s, 0, 4);
}

TEST_F(BusWire, InvokeReachesTheOwnerAndRepliesComeBackWithThePeerRewritten)
{
	auto owner = client(), caller = client();
	uint32_t obj = add_echo(*owner, "test.echo");

	bytes args = bm_str("msg", "hi");
	// The peer field of an invoke names the object called, and the OBJID attribute repeats it.
	uint16_t s = caller->send(T_INVOKE, obj, cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo"), attr(A_DATA, args) }));

	msg call;
	ASSERT_TRUE(owner->recv(call));
	// On the way to the owner the peer becomes the caller's id, the sequence stays, and the user
	// and group are inserted ahead of the data.
	bytes expected = message(T_INVOKE, s, caller->id,
				 cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo"), attr_str(A_USER, user_name()),
				       attr_str(A_GROUP, group_name()), attr(A_DATA, args) }));
	EXPECT_EQ(dump(call.raw), dump(expected));

	// The owner addresses its answer to the caller by putting the caller's id in the peer field.
	bytes reply = message(T_DATA, s, caller->id, cat({ attr_u32(A_OBJID, obj), attr(A_DATA, bm_u32("r", 1)) }));
	bytes status = message(T_STATUS, s, caller->id, cat({ attr_u32(A_STATUS, 0), attr_u32(A_OBJID, obj) }));
	ASSERT_TRUE(owner->send_bytes(reply));
	ASSERT_TRUE(owner->send_bytes(status));

	msg got;
	ASSERT_TRUE(caller->recv(got));
	bytes want = reply;
	// Bytes 4 to 7 are the peer. The daemon replaces the caller's id there with the object's, so
	// the caller sees the same peer it invoked; the other bytes must pass unchanged.
	want[4] = uint8_t(obj >> 24), want[5] = uint8_t(obj >> 16), want[6] = uint8_t(obj >> 8), want[7] = uint8_t(obj);
	EXPECT_EQ(dump(got.raw), dump(want));
	ASSERT_TRUE(caller->recv(got));
	want = status;
	want[4] = uint8_t(obj >> 24), want[5] = uint8_t(obj >> 16), want[6] = uint8_t(obj >> 8), want[7] = uint8_t(obj);
	EXPECT_EQ(dump(got.raw), dump(want));
}

TEST_F(BusWire, InvokeWithoutDataIsForwardedWithoutData)
{
	auto owner = client(), caller = client();
	uint32_t obj = add_echo(*owner, "test.echo");
	caller->send(T_INVOKE, obj, cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo") }));
	msg call;
	ASSERT_TRUE(owner->recv(call));
	EXPECT_EQ(call.type, T_INVOKE);
	// The daemon must not supply an empty DATA attribute of its own.
	EXPECT_FALSE(call.has(A_DATA));
	EXPECT_EQ(call.str(A_METHOD), "echo");
}

TEST_F(BusWire, InvokeErrorsFromTheDaemonEchoSeqAndPeer)
{
	auto owner = client(), caller = client();
	uint32_t obj = add_echo(*owner, "test.echo");
	// Only the unknown object gives 4. A missing method, a missing id and an id of 2 bytes instead
	// of 4 are invalid arguments (2).
	struct invoke_case {
		const char *name;
		uint32_t peer;
		bytes attrs;
		uint32_t status;
	} cases[] = {
		{ "unknown object", 4242, cat({ attr_u32(A_OBJID, 4242), attr_str(A_METHOD, "echo"), attr(A_DATA, {}) }), 4 },
		{ "no method", obj, cat({ attr_u32(A_OBJID, obj), attr(A_DATA, {}) }), 2 },
		{ "no object id", obj, cat({ attr_str(A_METHOD, "echo"), attr(A_DATA, {}) }), 2 },
		{ "object id of the wrong size", obj, cat({ attr(A_OBJID, { 1, 2 }), attr_str(A_METHOD, "echo") }), 2 },
	};
	for (invoke_case &ic : cases) {
		SCOPED_TRACE(ic.name);
		uint16_t s = caller->send(T_INVOKE, ic.peer, ic.attrs);
		expect_status(*caller, s, ic.peer, ic.status);
	}
	// None of them reached the owner: the first thing it sees is its own ping's answer.
	uint16_t s = owner->send(T_PING, 0, {});
	msg m;
	// Had a bad invoke been forwarded, it would have arrived ahead of this ping's answer.
	ASSERT_TRUE(owner->recv(m));
	EXPECT_EQ(m.type, T_DATA);
	EXPECT_EQ(m.seq, s);
}

TEST_F(BusWire, RepliesThatDoNotQualifyAreDropped)
{
	auto owner = client(), caller = client(), other = client();
	uint32_t obj = add_echo(*owner, "test.echo");
	// A second owner is needed for a reply that does qualify, with an object id of its own to tell
	// it apart.
	uint32_t other_obj = add_echo(*other, "test.other");
	// Not the owner of obj; no OBJID; no STATUS attribute; DATA without DATA; unknown caller.
	other->send_bytes(message(T_STATUS, 9, caller->id, cat({ attr_u32(A_STATUS, 0), attr_u32(A_OBJID, obj) })));
	owner->send_bytes(message(T_STATUS, 9, caller->id, attr_u32(A_STATUS, 0)));
	owner->send_bytes(message(T_STATUS, 9, caller->id, attr_u32(A_OBJID, obj)));
	owner->send_bytes(message(T_DATA, 9, caller->id, attr_u32(A_OBJID, obj)));
	owner->send_bytes(message(T_STATUS, 9, 12345, cat({ attr_u32(A_STATUS, 0), attr_u32(A_OBJID, obj) })));
	// This one qualifies (other owns other_obj) and shows that the others were not delayed.
	other->send_bytes(message(T_STATUS, 10, caller->id, cat({ attr_u32(A_STATUS, 3), attr_u32(A_OBJID, other_obj) })));
	msg m;
	ASSERT_TRUE(caller->recv(m));
	// The rejected messages carry sequence 9 and the good one 10, so a single leaked reply would
	// show up here.
	EXPECT_EQ(m.seq, 10);
	EXPECT_EQ(m.peer, other_obj);
	EXPECT_EQ(m.u32(A_STATUS), 3u);
}

TEST_F(BusWire, OwnerLeavingMidCallSendsTheCallerNothing)
{
	auto owner = client(), caller = client();
	uint32_t obj = add_echo(*owner, "test.echo");
	caller->send(T_INVOKE, obj, cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo"), attr(A_DATA, {}) }));
	msg call;
	ASSERT_TRUE(owner->recv(call));
	// Destroying the client closes its socket, which is how the daemon learns that the owner left.
	owner.reset();
	// The object goes with its owner; until the daemon has seen that, the caller's lookups
	// still find it. Whatever the caller gets meanwhile answers its lookups: no STATUS of
	// the call ever comes, and the caller is left to its own timeout.
	for (int tries = 0;; tries++) {
		// 500 tries with 10 ms between them allow about 5 seconds for the daemon to notice.
		ASSERT_LT(tries, 500);
		uint16_t s = caller->send(T_LOOKUP, 0, attr_str(A_OBJPATH, "test.echo"));
		msg m;
		ASSERT_TRUE(caller->recv(m));
		// While the object still exists a lookup gives data and then status; once it is gone, only
		// status 4 comes, which ends the loop.
		if (m.type == T_DATA) {
			EXPECT_EQ(m.seq, s);
			ASSERT_TRUE(caller->recv(m));
		}
		ASSERT_EQ(m.type, T_STATUS);
		// Also proves that no status of the abandoned call slipped in between, as that one would
		// carry the invoke's sequence number.
		ASSERT_EQ(m.seq, s);
		ASSERT_EQ(m.peer, 0u);
		if (m.u32(A_STATUS) == 4)
			break;
		usleep(10000);
	}
}

TEST_F(BusWire, RemovingAnObjectMidCallSendsTheCallerNothing)
{
	auto owner = client(), caller = client();
	uint32_t type = 0;
	uint32_t obj = add_echo(*owner, "test.echo", &type);
	caller->send(T_INVOKE, obj, cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo"), attr(A_DATA, {}) }));
	msg call;
	ASSERT_TRUE(owner->recv(call));
	// The call has been delivered but not answered at this point, so the object is removed with a
	// request still open.
	uint16_t s = owner->send(T_REMOVE, 0, attr_u32(A_OBJID, obj));
	msg data;
	ASSERT_TRUE(owner->recv(data));
	// Its type died with it, so the reply names it.
	EXPECT_EQ(dump(data.raw), dump(hex(fmt("0002 %04x 00000000 00000014 03000008 %08x 05000008 %08x", s, obj, type))));
	expect_status(*owner, s, 0, 0);
	// The next thing the caller hears answers its next request, not the call.
	s = caller->send(T_PING, 0, {});
	// The status of the abandoned call would have to arrive before this answer, so a data message
	// here shows that none was sent.
	msg m;
	ASSERT_TRUE(caller->recv(m));
	EXPECT_EQ(m.type, T_DATA);
	EXPECT_EQ(m.seq, s);
	expect_status(*caller, s, 0, 0);
}

TEST_F(BusWire, RemoveObjectRules)
{
	auto owner = client(), other = client();
	uint32_t type = 0;
	uint32_t first = add_echo(*owner, "test.first", &type);
	owner->send(T_ADD, 0, cat({ attr_str(A_OBJPATH, "test.second"), attr_u32(A_OBJTYPE, type) }));
	msg m;
	ASSERT_TRUE(owner->recv(m));
	uint32_t second = m.u32(A_OBJID);
	// Takes the status of the second add off the stream, so that the later reads line up with
	// their requests.
	ASSERT_TRUE(owner->recv(m));

	uint16_t s = other->send(T_REMOVE, 0, attr_u32(A_OBJID, first));
	// Status 6 is permission denied: the object exists but belongs to another client. An unknown
	// id gives 4 and a missing one 2.
	expect_status(*other, s, 0, 6);
	s = other->send(T_REMOVE, 0, attr_u32(A_OBJID, 5555));
	expect_status(*other, s, 0, 4);
	s = other->send(T_REMOVE, 0, {});
	expect_status(*other, s, 0, 2);

	// The type lives on while another object has it.
	s = owner->send(T_REMOVE, 0, attr_u32(A_OBJID, first));
	ASSERT_TRUE(owner->recv(m));
	// Root length 0xc means the object id alone. The type is not reported as removed because the
	// second object still uses it.
	EXPECT_EQ(dump(m.raw), dump(hex(fmt("0002 %04x 00000000 0000000c 03000008 %08x", s, first))));
	expect_status(*owner, s, 0, 0);
	s = owner->send(T_REMOVE, 0, attr_u32(A_OBJID, second));
	ASSERT_TRUE(owner->recv(m));
	// With its last object gone the type goes too, and only now does the reply name it.
	EXPECT_EQ(m.u32(A_OBJTYPE), type);
	expect_status(*owner, s, 0, 0);

	// A lookup of everything succeeds on an empty bus too, with no data.
	s = owner->send(T_LOOKUP, 0, {});
	expect_status(*owner, s, 0, 0);
}

TEST_F(BusWire, DescriptorOfAnInvokeIsPassedToTheOwner)
{
	auto owner = client(), caller = client();
	uint32_t obj = add_echo(*owner, "test.echo");
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	caller->send(T_INVOKE, obj, cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo"), attr(A_DATA, {}) }), p[1]);
	// Gives up the test's own copy of the write end. Otherwise the last read would wait forever
	// instead of seeing the end of the stream.
	close(p[1]);
	msg call;
	ASSERT_TRUE(owner->recv(call));
	ASSERT_GE(call.fd, 0);
	// Writing through the received descriptor and reading at the other end shows that it is the
	// same pipe and not just some valid number.
	ASSERT_EQ(write(call.fd, "x", 1), 1);
	close(call.fd);
	char c = 0;
	EXPECT_EQ(read(p[0], &c, 1), 1);
	EXPECT_EQ(c, 'x');
	// Every copy is closed now: the daemon kept none.
	EXPECT_EQ(read(p[0], &c, 1), 0);
	close(p[0]);
}

TEST_F(BusWire, PingIsEchoedAsDataThenStatus)
{
	auto c = client();
	bytes attrs = cat({ attr_str(A_OBJPATH, "x"), attr_u32(A_OBJID, 1) });
	uint16_t s = c->send(T_PING, 3, attrs);
	msg m;
	ASSERT_TRUE(c->recv(m));
	// The attributes come back untouched, and the peer is echoed although no client or object with
	// that id is involved.
	EXPECT_EQ(dump(m.raw), dump(message(T_DATA, s, 3, attrs)));
	expect_status(*c, s, 3, 0);
}

TEST_F(BusWire, HelloFromAClientAndUnknownTypesAreInvalidCommands)
{
	auto c = client();
	// The same connection is used for all four types, so each later round also shows that the
	// daemon did not disconnect after an invalid command (1).
	for (uint8_t type : { T_HELLO, uint8_t(11), uint8_t(12), uint8_t(200) }) {
		SCOPED_TRACE(int(type));
		uint16_t s = c->send(type, 5, {});
		expect_status(*c, s, 5, 1);
	}
}

TEST_F(BusWire, MessagesAreReassembledFromAnySplit)
{
	auto c = client();
	bytes one = message(T_PING, 1, 0, attr_str(A_OBJPATH, "split"));
	// One byte per send makes the daemon collect even the header and the root length from pieces.
	for (uint8_t b : one)
		ASSERT_TRUE(c->send_bytes({ b }));
	msg m;
	ASSERT_TRUE(c->recv(m));
	EXPECT_EQ(m.seq, 1);
	expect_status(*c, 1, 0, 0);

	// The opposite case: two messages in one write must be separated by their lengths and answered
	// in order.
	bytes two = cat({ message(T_PING, 2, 0, {}), message(T_PING, 3, 0, {}) });
	ASSERT_TRUE(c->send_bytes(two));
	for (uint16_t s : { 2, 3 }) {
		ASSERT_TRUE(c->recv(m));
		EXPECT_EQ(m.seq, s);
		expect_status(*c, s, 0, 0);
	}
}

TEST_F(BusWire, LengthsOutsideTheLimitsDisconnect)
{
	// The root length counts its own 4 bytes, so 3 is impossible, and 0x00100005 is 5 bytes over a
	// MiB. Only the head is sent: the daemon must decide on the length alone, without waiting for
	// a body.
	struct frame_case {
		const char *name;
		const char *head;
	} cases[] = {
		{ "root shorter than its header", "0003 0001 00000000 00000003" },
		{ "root longer than a MiB", "0003 0001 00000000 00100005" },
	};
	for (const frame_case &fc : cases) {
		SCOPED_TRACE(fc.name);
		auto c = client();
		ASSERT_TRUE(c->send_bytes(hex(fc.head)));
		EXPECT_TRUE(c->closed_by_peer());
	}
}

TEST_F(BusWire, MessageOfExactlyTheLimitIsServed)
{
	auto c = client();
	// Root of 1 MiB: header 4 + STRING attribute filling the rest.
	std::string big(1048576 - 4 - 4 - 1, 'a');
	// 1048567 characters, the terminator and the 4-byte header make 1048572 bytes, already a
	// multiple of 4. The root header brings that to exactly 1048576.
	bytes attrs = attr_str(A_OBJPATH, big);
	ASSERT_EQ(attrs.size() + 4, 1048576u);
	uint16_t s = c->send(T_PING, 0, attrs);
	msg m;
	ASSERT_TRUE(c->recv(m, 10000));
	EXPECT_EQ(m.type, T_DATA);
	// The 8-byte message header lies outside the limit, so the whole message is 8 bytes longer
	// than the largest root.
	EXPECT_EQ(m.raw.size(), 8u + 1048576u);
	expect_status(*c, s, 0, 0);
}

TEST_F(BusWire, ManyClientsAtOnceAreAllServed)
{
	constexpr int n = 200;
	std::vector<std::unique_ptr<raw_client>> clients;
	for (int i = 0; i < n; i++) {
		// The hello is left unread on purpose, so every connection has unread output waiting while
		// the others are served.
		clients.push_back(std::make_unique<raw_client>(busd.path, false));
		ASSERT_GE(clients.back()->fd, 0);
	}
	// Everyone sends before anyone reads.
	for (auto &c : clients)
		c->send(T_PING, 0, attr_str(A_OBJPATH, "many"));
	std::set<uint32_t> ids;
	for (auto &c : clients) {
		msg m;
		ASSERT_TRUE(c->recv(m));
		// Hello, data and status must arrive in this order, though the ping may have been sent
		// before the hello was read.
		ASSERT_EQ(m.type, T_HELLO);
		ids.insert(m.peer);
		ASSERT_TRUE(c->recv(m));
		EXPECT_EQ(m.type, T_DATA);
		ASSERT_TRUE(c->recv(m));
		EXPECT_EQ(m.type, T_STATUS);
	}
	// A set drops repeats, so its size shows that all ids differ.
	EXPECT_EQ(ids.size(), size_t(n));
}

TEST_F(BusWire, ClientThatDoesNotReadKeepsItsConnectionAndLosesWhatPassesTheQueueLimit)
{
	auto stalled = client(), caller = client(), bystander = client();
	uint32_t obj = add_echo(*stalled, "test.stalled");
	// A client stuck halfway through a message must not hold anyone up either.
	auto partial = client();
	ASSERT_TRUE(partial->send_bytes(hex("0003 0001")));

	bytes big = attr(A_DATA, bm_str("blob", std::string(64 * 1024, 'z')));
	constexpr int calls = 64;	// 4 MiB for the owner, four times what its queue takes
	for (int i = 0; i < calls; i++) {
		caller->send(T_INVOKE, obj, cat({ attr_u32(A_OBJID, obj), attr_str(A_METHOD, "echo"), big }));
		uint16_t s = bystander->send(T_PING, 0, {});
		msg m;
		ASSERT_TRUE(bystander->recv(m, 2000)) << "bystander waited at round " << i;
		ASSERT_TRUE(bystander->recv(m, 2000));
		EXPECT_EQ(m.seq, s);
	}
	// The owner is still there: its object is found, and the daemon never hung up on it.
	uint16_t s = bystander->send(T_LOOKUP, 0, attr_str(A_OBJPATH, "test.stalled"));
	msg m;
	ASSERT_TRUE(bystander->recv(m));
	EXPECT_EQ(m.type, T_DATA);
	EXPECT_EQ(m.u32(A_OBJID), obj);
	expect_status(*bystander, s, 0, 0);

	// Reading now, the owner gets the calls that found room in its queue, in order and
	// without a gap, then nothing of the rest: the answer to its own ping comes next.
	uint16_t ping = stalled->send(T_PING, 0, attr_str(A_OBJPATH, "after"));
	uint16_t next = 1;
	size_t received = 0;
	for (;;) {
		ASSERT_TRUE(stalled->recv(m, 10000)) << "after " << next - 1 << " calls";
		if (m.type != T_INVOKE)
			break;
		EXPECT_EQ(m.seq, next);
		next++;
		received += m.raw.size();
	}
	EXPECT_EQ(m.type, T_DATA);
	EXPECT_EQ(m.seq, ping);
	expect_status(*stalled, ping, 0, 0);
	int delivered = next - 1;
	EXPECT_LT(delivered, calls) << "nothing was dropped";
	EXPECT_GE(received, out_queue_bytes) << "the queue dropped before it was full";
}

TEST_F(BusWire, DataThatPassesTheQueueLimitIsLostWhileTheStatusAfterItArrives)
{
	// Two large answers in flight for a client that reads neither: the first goes out and
	// waits in the queue, the second does not fit behind it and is dropped, but the small
	// status that follows it fits. The client sees a status 0 without the data.
	auto c = client();
	bytes payload = attr_str(A_OBJPATH, std::string(900 * 1024, 'p'));
	uint16_t first = c->send(T_PING, 0, payload);
	uint16_t second = c->send(T_PING, 0, payload);
	// Sending the third can end only once the daemon has read (and answered) the second.
	uint16_t third = c->send(T_PING, 0, payload);
	msg m;
	ASSERT_TRUE(c->recv(m, 10000));
	EXPECT_EQ(m.type, T_DATA);
	EXPECT_EQ(m.seq, first);
	expect_status(*c, first, 0, 0);
	expect_status(*c, second, 0, 0);
	// The third found a queue draining as this test reads: data or not, its status comes.
	do {
		ASSERT_TRUE(c->recv(m, 10000));
	} while (m.type == T_DATA && m.seq == third);
	EXPECT_EQ(m.type, T_STATUS);
	EXPECT_EQ(m.seq, third);
	// Still connected and served.
	uint16_t s = c->send(T_PING, 0, {});
	ASSERT_TRUE(c->recv(m));
	EXPECT_EQ(m.type, T_DATA);
	expect_status(*c, s, 0, 0);
}

// ---- what libubus puts on the wire, seen by a daemon played by the test ----

struct fake_daemon {
	std::string dir, path;
	int listen_fd = -1;
	int conn = -1;

	fake_daemon()
	{
		std::string tmpl = tltest::temp_template("tl-fakebus");
		dir = mkdtemp(tmpl.data());
		path = dir + "/ubus.sock";
		listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
		bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		listen(listen_fd, 4);
	}
	~fake_daemon()
	{
		if (conn >= 0)
			close(conn);
		close(listen_fd);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	bool accept_client(uint32_t id)
	{
		pollfd p = { listen_fd, POLLIN, 0 };
		if (poll(&p, 1, 5000) <= 0)
			return false;
		conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		// The hello goes out right after accepting, since ubus_connect() in the child waits for it
		// before it returns.
		bytes hello = hex(fmt("0000 0000 %08x 00000004", id));
		return conn >= 0 && write(conn, hello.data(), hello.size()) == ssize_t(hello.size());
	}

	bool recv(msg &m) { return recv_msg(conn, m); }

	bool send(const bytes &b) { return ::send(conn, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
};

// Runs fn in a child process connected to the fake daemon; the child's report comes
// back through a pipe (one line), its exit status through waitpid.
struct child_proc {
	pid_t pid = -1;
	int report = -1;

	template <typename F>
	explicit child_proc(F fn)
	{
		int p[2];
		if (pipe(p) < 0)
			return;
		// libubus blocks in its calls until the daemon answers, so it needs a process of its own
		// while the test plays that daemon.
		pid = fork();
		if (pid == 0) {
			close(p[0]);
			// Has the kernel kill the child if its parent dies, so that a crashed test leaves no
			// process behind.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			std::string line = fn();
			line += "\n";
			if (write(p[1], line.data(), line.size()) < 0)
				_exit(2);
			// Leaves without running destructors or exit handlers; the child's copy of fake_daemon
			// would otherwise remove the socket the parent still uses.
			_exit(0);
		}
		// The parent's copy of the write end must go, or result() would never see the end of the
		// report.
		close(p[1]);
		report = p[0];
	}
	~child_proc()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (report >= 0)
			close(report);
	}
	std::string result()
	{
		std::string s;
		char buf[512];
		ssize_t n;
		// Reads until the child has closed its end, so this call waits for the child's function to
		// finish. It belongs after the last scripted message.
		while ((n = read(report, buf, sizeof(buf))) > 0)
			s.append(buf, size_t(n));
		int st;
		waitpid(pid, &st, 0);
		// Keeps the destructor from signalling a pid that has been reaped and may belong to
		// another process by then.
		pid = -1;
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		return s;
	}
};

// The starting values differ from what the test expects of a reply (id 7, not extended), so a
// callback that never ran cannot look like one that did.
struct invoke_seen {
	int calls = 0;
	unsigned id = 99;
	bool extended = true;
	size_t len = 0;
};

void record_data(ubus_request *req, int type, blob_attr *msg)
{
	invoke_seen *seen = static_cast<invoke_seen *>(req->priv);
	seen->calls++;
	seen->id = blob_id(msg);
	seen->extended = blob_is_extended(msg);
	seen->len = blob_len(msg);
	(void)type;
}

TEST(LibubusWire, ConnectAddObjectAndInvokeSendTheDocumentedBytes)
{
	fake_daemon fd;
	child_proc child([&]() -> std::string {
		ubus_context *ctx = ubus_connect(fd.path.c_str());
		if (!ctx)
			return "no connect";
		static const blobmsg_policy pol[] = {
			{ "msg", BLOBMSG_TYPE_STRING }, { "n", BLOBMSG_TYPE_INT32 }, { "flag", BLOBMSG_TYPE_BOOL },
		};
		// The handler may be null because this child never runs a loop and the test sends it no
		// invoke.
		static const ubus_method methods[] = { UBUS_METHOD("echo", nullptr, pol) };
		static ubus_object_type type = UBUS_OBJECT_TYPE("test-echo", methods);
		static ubus_object obj = {};
		obj.name = "test.echo";
		obj.type = &type;
		obj.methods = methods;
		obj.n_methods = 1;
		int add = ubus_add_object(ctx, &obj);

		blob_buf b = {};
		blob_buf_init(&b, 0);
		blobmsg_add_u32(&b, "a", 1);
		// Two records keep the calls apart: late must stay at 0 calls, or data left over from the
		// first invoke was credited to the second.
		invoke_seen seen, late;
		int inv = ubus_invoke(ctx, 0x1234, "m", b.head, record_data, &seen, 5000);
		int inv2 = ubus_invoke(ctx, 0x1234, "m", nullptr, record_data, &late, 5000);
		std::string r = fmt("local=%08x add=%d id=%08x type=%08x invoke=%d calls=%d attr=%u ext=%d len=%zu "
				    "second=%d late=%d",
				    ctx->local_id, add, obj.id, type.id, inv, seen.calls, seen.id, int(seen.extended),
				    seen.len, inv2, late.calls);
		blob_buf_free(&b);
		ubus_free(ctx);
		return r;
	});

	ASSERT_TRUE(fd.accept_client(0x69cc627c));
	msg m;
	ASSERT_TRUE(fd.recv(m));
	// Requests are numbered from 1 on a connection, so the add is 1 and the two invokes are 2 and
	// 3.
	bytes expected = message(T_ADD, 1, 0, cat({ attr_str(A_OBJPATH, "test.echo"), echo_signature() }));
	EXPECT_EQ(dump(m.raw), dump(expected));
	ASSERT_TRUE(fd.send(message(T_DATA, 1, 0, cat({ attr_u32(A_OBJID, 0xabcd1234), attr_u32(A_OBJTYPE, 0x5678abcd) }))));
	ASSERT_TRUE(fd.send(message(T_STATUS, 1, 0, attr_u32(A_STATUS, 0))));

	ASSERT_TRUE(fd.recv(m));
	expected = message(T_INVOKE, 2, 0x1234, cat({ attr_u32(A_OBJID, 0x1234), attr_str(A_METHOD, "m"), attr(A_DATA, bm_u32("a", 1)) }));
	EXPECT_EQ(dump(m.raw), dump(expected));
	// A reply for another request is ignored; ours arrives as the DATA attribute itself.
	ASSERT_TRUE(fd.send(message(T_DATA, 2, 0x9999, cat({ attr_u32(A_OBJID, 0x9999), attr(A_DATA, bm_u32("x", 1)) }))));
	// An empty DATA attribute is enough to show what the callback receives: the plain attribute
	// with id 7 and length 0, not a blobmsg element.
	ASSERT_TRUE(fd.send(message(T_DATA, 2, 0x1234, cat({ attr_u32(A_OBJID, 0x1234), attr(A_DATA, {}) }))));
	// Data after the status is dropped, also when it is still waiting at the next call.
	ASSERT_TRUE(fd.send(cat({ message(T_STATUS, 2, 0x1234, cat({ attr_u32(A_STATUS, 3), attr_u32(A_OBJID, 0x1234) })),
				  message(T_DATA, 2, 0x1234, cat({ attr_u32(A_OBJID, 0x1234), attr(A_DATA, {}) })) })));
	// The second invoke arrives only after the first has returned on its status, so the surplus
	// data is already waiting in the child's socket.
	ASSERT_TRUE(fd.recv(m));
	EXPECT_EQ(m.seq, 3);
	ASSERT_TRUE(fd.send(message(T_STATUS, 3, 0x1234, cat({ attr_u32(A_STATUS, 0), attr_u32(A_OBJID, 0x1234) }))));

	// The id is kept as the raw big-endian bytes of the hello.
	uint32_t raw_id = htonl(0x69cc627c);
	// invoke=3 is the status the test sent, handed back as the return value. calls=1 shows that
	// both the foreign reply and the late one were dropped.
	EXPECT_EQ(child.result(), fmt("local=%08x add=0 id=abcd1234 type=5678abcd invoke=3 calls=1 attr=7 ext=0 len=0 second=0 late=0", raw_id));
}

TEST(LibubusWire, OwnerRepliesAndStatusesHaveTheDocumentedLayout)
{
	fake_daemon fd;
	child_proc child([&]() -> std::string {
		ubus_context *ctx = ubus_connect(fd.path.c_str());
		if (!ctx)
			return "no connect";
		// The lambda captures nothing, so it converts to the plain function pointer that libubus
		// takes.
		static ubus_handler_t handler = [](ubus_context *c, ubus_object *, ubus_request_data *req,
						   const char *method, blob_attr *) -> int {
			if (!strcmp(method, "quit")) {
				// Ends the child's loop, which lets it clean up and write its report; without this
				// call result() would wait forever.
				uloop_end();
				return 0;
			}
			static blob_buf b = {};
			blob_buf_init(&b, 0);
			blobmsg_add_string(&b, "got", method);
			ubus_send_reply(c, req, b.head);
			return 0;
		};
		static const ubus_method methods[] = { UBUS_METHOD_NOARG("hello", handler), UBUS_METHOD_NOARG("quit", handler) };
		static ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);
		static ubus_object obj = {};
		obj.name = "test.owner";
		obj.type = &type;
		obj.methods = methods;
		obj.n_methods = 2;
		ubus_add_uloop(ctx);
		int add = ubus_add_object(ctx, &obj);
		uloop_run();
		ubus_free(ctx);
		uloop_done();
		return fmt("add=%d", add);
	});

	ASSERT_TRUE(fd.accept_client(0x11112222));
	msg m;
	ASSERT_TRUE(fd.recv(m));
	ASSERT_EQ(m.type, T_ADD);
	// The test picks these ids, and the child's libubus must use 0x7000 in everything it sends for
	// the object.
	ASSERT_TRUE(fd.send(message(T_DATA, m.seq, 0, cat({ attr_u32(A_OBJID, 0x7000), attr_u32(A_OBJTYPE, 0x8000) }))));
	ASSERT_TRUE(fd.send(message(T_STATUS, m.seq, 0, attr_u32(A_STATUS, 0))));

	// A call from client 0x4444 with seq 0x0102.
	ASSERT_TRUE(fd.send(message(T_INVOKE, 0x0102, 0x4444,
				    cat({ attr_u32(A_OBJID, 0x7000), attr_str(A_METHOD, "hello"), attr_str(A_USER, "root"),
					  attr_str(A_GROUP, "root"), attr(A_DATA, {}) }))));
	ASSERT_TRUE(fd.recv(m));
	// Sequence and peer are copied from the invoke, which is what the daemon needs to route the
	// reply to its caller.
	EXPECT_EQ(dump(m.raw), dump(message(T_DATA, 0x0102, 0x4444, cat({ attr_u32(A_OBJID, 0x7000), attr(A_DATA, bm_str("got", "hello")) }))));
	ASSERT_TRUE(fd.recv(m));
	// The handler sent only data. This status comes from libubus, made from the handler's return
	// value of 0.
	EXPECT_EQ(dump(m.raw), dump(message(T_STATUS, 0x0102, 0x4444, cat({ attr_u32(A_STATUS, 0), attr_u32(A_OBJID, 0x7000) }))));

	// An unknown method (3) and a call without a DATA attribute (2) fail after the object and the
	// method name were read, so their answers keep the sequence and peer of the call.
	struct dispatch_case {
		const char *name;
		bytes attrs;
		uint16_t seq;
		uint32_t peer;
		uint32_t status;
		uint32_t objid;
	} cases[] = {
		// Calls that cannot be placed are answered with seq 0 and peer 0.
		{ "unknown object", cat({ attr_u32(A_OBJID, 0x7001), attr_str(A_METHOD, "hello"), attr(A_DATA, {}) }), 0, 0, 4, 0x7001 },
		{ "no method", cat({ attr_u32(A_OBJID, 0x7000), attr(A_DATA, {}) }), 0, 0, 2, 0x7000 },
		{ "unknown method", cat({ attr_u32(A_OBJID, 0x7000), attr_str(A_METHOD, "nope"), attr(A_DATA, {}) }), 0x0203, 0x4444, 3, 0x7000 },
		{ "no data", cat({ attr_u32(A_OBJID, 0x7000), attr_str(A_METHOD, "hello") }), 0x0203, 0x4444, 2, 0x7000 },
	};
	for (dispatch_case &dc : cases) {
		SCOPED_TRACE(dc.name);
		ASSERT_TRUE(fd.send(message(T_INVOKE, 0x0203, 0x4444, dc.attrs)));
		// The status is the first message after each call, so the handler did not run; it would
		// have sent data before it.
		ASSERT_TRUE(fd.recv(m));
		EXPECT_EQ(dump(m.raw), dump(message(T_STATUS, dc.seq, dc.peer, cat({ attr_u32(A_STATUS, dc.status), attr_u32(A_OBJID, dc.objid) }))));
	}

	ASSERT_TRUE(fd.send(message(T_INVOKE, 9, 0x4444, cat({ attr_u32(A_OBJID, 0x7000), attr_str(A_METHOD, "quit"), attr(A_DATA, {}) }))));
	// Collects the child before the fake daemon goes out of scope. add=0 confirms that the
	// registration answered above succeeded.
	EXPECT_EQ(child.result(), "add=0");
}

} // namespace

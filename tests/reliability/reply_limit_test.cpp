// reply_limit_test.cpp - a data object larger than a bus reply can hold: the reply buffer refuses it and stays well-formed
//
// After a flood of neighbour lines a collector's data object can hold hundreds of thousands of
// entries. The get_data reply is built as the agent builds it: a table named by the module,
// filled by blobmsg_add_object. The buffer must refuse what does not fit, keep every length
// field true to what it holds, and give no table to a module that no longer fits.
#include <gtest/gtest.h>

#include <json-c/json.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace {

json_object *flooded_data(int entries)
{
	json_object *data = json_object_new_object();
	json_object_object_add(data, "link_local", json_object_new_array());
	json_object *neighbours = json_object_new_array();
	for (int i = 0; i < entries; i++) {
		json_object *e = json_object_new_object();
		json_object_object_add(e, "address", json_object_new_string("fe80::99"));
		json_object_object_add(e, "interface", json_object_new_string("eth0"));
		json_object_object_add(e, "reachability", json_object_new_int(65535));
		json_object_object_add(e, "rxcost", json_object_new_int(96));
		json_object_object_add(e, "txcost", json_object_new_int(96));
		json_object_object_add(e, "cost", json_object_new_int(96));
		json_object_array_add(neighbours, e);
	}
	json_object_object_add(data, "neighbours", neighbours);
	return data;
}

// Every attribute inside the reply lies within its parent, down to the innermost one, and the
// children of each table or array fill it exactly.
bool nested_within(const blob_attr *attr, bool named = true)
{
	if (!blobmsg_check_attr(attr, named))
		return false;
	int type = blobmsg_type(attr);
	if (type != BLOBMSG_TYPE_TABLE && type != BLOBMSG_TYPE_ARRAY)
		return true;
	const blob_attr *cur;
	size_t rem;
	size_t used = 0;
	blobmsg_for_each_attr(cur, attr, rem) {
		used += blob_pad_len(cur);
		if (!nested_within(cur, type == BLOBMSG_TYPE_TABLE))
			return false;
	}
	return used == blobmsg_data_len(attr);
}

// Grown at once to the largest size its length fields hold (the storage is rounded up beyond
// it), as the many small steps of a reply growing to that size would leave it.
struct reply_buffer {
	blob_buf b = {};
	reply_buffer()
	{
		blob_buf_init(&b, 0);
		blob_buf_grow(&b, BLOB_ATTR_LEN_MASK - b.buflen);
	}
	~reply_buffer() { blob_buf_free(&b); }
};

}  // namespace

TEST(ReplyLimit, OversizedDataObjectIsRefusedAndTheReplyStaysWellFormed)
{
	json_object *data = flooded_data(250000);  // about 35 MB as blobmsg, twice what a buffer holds
	reply_buffer reply;
	void *table = blobmsg_open_nested(&reply.b, "core.routing.babel", false);
	ASSERT_NE(table, nullptr);
	EXPECT_FALSE(blobmsg_add_object(&reply.b, data));
	blob_nest_end(&reply.b, table);

	size_t length = blob_raw_len(reply.b.head);
	EXPECT_GT(length, static_cast<size_t>(BLOB_ATTR_LEN_MASK) / 2);
	EXPECT_GT(reply.b.buflen, BLOB_ATTR_LEN_MASK);
	EXPECT_LE(blob_pad_len(reply.b.head), static_cast<size_t>(BLOB_ATTR_LEN_MASK));
	EXPECT_EQ(blob_len(reply.b.head), blob_pad_len(static_cast<blob_attr *>(blob_data(reply.b.head))));
	EXPECT_TRUE(nested_within(static_cast<blob_attr *>(blob_data(reply.b.head))));

	// Once not even a byte fits, a second module's table finds no room: no table to close, and
	// the reply is left as it was.
	int fillers = 0;
	while (blobmsg_add_u8(&reply.b, "", 1) == 0)
		fillers++;
	EXPECT_LT(fillers, 64);
	length = blob_raw_len(reply.b.head);
	EXPECT_EQ(blobmsg_open_nested(&reply.b, "core.routing.olsr", false), nullptr);
	EXPECT_EQ(blob_raw_len(reply.b.head), length);
	EXPECT_LE(blob_pad_len(reply.b.head), static_cast<size_t>(BLOB_ATTR_LEN_MASK));
	json_object_put(data);
}

TEST(ReplyLimit, DataObjectJustBelowTheLimitConvertsWhole)
{
	json_object *data = flooded_data(100000);  // about 14 MB
	reply_buffer reply;
	void *table = blobmsg_open_nested(&reply.b, "core.routing.babel", false);
	ASSERT_NE(table, nullptr);
	EXPECT_TRUE(blobmsg_add_object(&reply.b, data));
	blob_nest_end(&reply.b, table);
	const blob_attr *module = static_cast<blob_attr *>(blob_data(reply.b.head));
	EXPECT_TRUE(nested_within(module));
	blob_attr *members[2];
	const blobmsg_policy policy[2] = {{"link_local", BLOBMSG_TYPE_ARRAY}, {"neighbours", BLOBMSG_TYPE_ARRAY}};
	ASSERT_EQ(blobmsg_parse(policy, 2, members, blobmsg_data(module), blobmsg_data_len(module)), 0);
	ASSERT_NE(members[1], nullptr);
	EXPECT_EQ(blobmsg_check_array(members[1], BLOBMSG_TYPE_TABLE), 100000);
	json_object_put(data);
}

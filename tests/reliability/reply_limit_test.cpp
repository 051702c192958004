// reply_limit_test.cpp - a module's part of a get_data reply: the library's bytes, within its limit, or none at all
//
// After a flood of neighbour lines a collector's data object can hold far more than one bus
// message. The agent builds each module's part of a reply once, when the data arrives: the
// part must hold the very bytes blobmsg_add_object gives, stay within its limit (the walk
// stops there, long before the blob buffer's 16 MiB, where the library itself crashes), and
// a module that does not fit gets no part at all rather than a cut one.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <json-c/json.h>
#include <libubus.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "reply.h"

namespace {

// Neighbour entries as the Babel collector keeps them, each with an address of address_len bytes.
json_object *flooded_data(int entries, size_t address_len)
{
	std::string address(address_len, 'f');
	json_object *data = json_object_new_object();
	json_object_object_add(data, "link_local", json_object_new_array());
	json_object *neighbours = json_object_new_array();
	for (int i = 0; i < entries; i++) {
		json_object *e = json_object_new_object();
		json_object_object_add(e, "address", json_object_new_string(address.c_str()));
		json_object_object_add(e, "reachability", json_object_new_int(65535));
		json_object_array_add(neighbours, e);
	}
	json_object_object_add(data, "neighbours", neighbours);
	return data;
}

// Every attribute inside lies within its parent, down to the innermost one, and the children
// of each table or array fill it exactly.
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

std::string bytes_of(const blob_attr *root)
{
	return std::string(static_cast<const char *>(blob_data(root)), blob_len(root));
}

// The table as the library's own conversion adds it (for data far below its limits).
std::string library_bytes(const char *name, json_object *data)
{
	blob_buf b = {};
	blob_buf_init(&b, 0);
	void *table = blobmsg_open_table(&b, name);
	blobmsg_add_object(&b, data);
	blobmsg_close_table(&b, table);
	std::string out = bytes_of(b.head);
	blob_buf_free(&b);
	return out;
}

struct part_guard {
	tl::reply_part part;
	~part_guard() { free(part.root); }
};

}  // namespace

TEST(ReplyPart, HoldsTheBytesOfTheLibraryConversion)
{
	const char *documents[] = {
		"{}",
		"{\"_meta\":{\"version\":1}}",
		"{\"s\":\"text\",\"e\":\"\",\"t\":true,\"f\":false,\"n\":null,\"d\":1.5,\"z\":0.0}",
		"{\"i\":2147483647,\"j\":-2147483648,\"k\":2147483648,\"l\":-2147483649,\"m\":99999999999999999999}",
		"{\"a\":[],\"o\":{},\"aa\":[[1,[2]],{\"x\":[null,{}]}],\"\":\"empty name\"}",
		"{\"abc\":1,\"abcd\":2,\"abcde\":3,\"u\":\"\\u00e9\\u4e2d\"}",
	};
	for (const char *text : documents) {
		SCOPED_TRACE(text);
		json_object *data = json_tokener_parse(text);
		ASSERT_NE(data, nullptr);
		part_guard p{tl::reply_part_build("core.routing.babel", data, tl::REPLY_BUDGET)};
		ASSERT_NE(p.part.root, nullptr);
		EXPECT_EQ(p.part.status, UBUS_STATUS_OK);
		EXPECT_EQ(bytes_of(p.part.root), library_bytes("core.routing.babel", data));
		json_object_put(data);
	}
}

TEST(ReplyPart, LimitIsExact)
{
	json_object *data = flooded_data(20, 100);
	size_t size = library_bytes("m", data).size();
	struct limit_case {
		size_t limit;
		bool built;
	} cases[] = {{size, true}, {size + 1, true}, {size - 1, false}, {0, false}};
	for (const limit_case &c : cases) {
		SCOPED_TRACE(c.limit);
		part_guard p{tl::reply_part_build("m", data, c.limit)};
		EXPECT_EQ(p.part.root != nullptr, c.built);
		EXPECT_EQ(p.part.status, c.built ? UBUS_STATUS_OK : UBUS_STATUS_NOT_SUPPORTED);
		if (p.part.root) {
			EXPECT_EQ(blob_len(p.part.root), size);
		}
	}
	json_object_put(data);
}

// 4,500 neighbours with addresses of 3,900 bytes: 17.5 MB, past what a blob buffer holds.
TEST(ReplyLimit, OversizedDataObjectGetsNoPart)
{
	json_object *data = flooded_data(4500, 3900);
	part_guard p{tl::reply_part_build("core.routing.babel", data, tl::REPLY_BUDGET)};
	EXPECT_EQ(p.part.root, nullptr);
	EXPECT_EQ(p.part.status, UBUS_STATUS_NOT_SUPPORTED);
	json_object_put(data);
}

TEST(ReplyLimit, DataObjectJustBelowTheBudgetConvertsWhole)
{
	// The module's table 28 bytes, both arrays 20 each; an entry 952: table 8, "address" 920,
	// "reachability" 24. As many entries as the budget holds.
	int entries = static_cast<int>((tl::REPLY_BUDGET - 68) / 952);
	json_object *data = flooded_data(entries, 900);
	part_guard p{tl::reply_part_build("core.routing.babel", data, tl::REPLY_BUDGET)};
	ASSERT_NE(p.part.root, nullptr);
	EXPECT_EQ(blob_len(p.part.root), 68u + 952u * entries);
	EXPECT_GT(blob_len(p.part.root), tl::REPLY_BUDGET - 952);
	const blob_attr *module = static_cast<blob_attr *>(blob_data(p.part.root));
	EXPECT_EQ(blob_pad_len(module), blob_len(p.part.root));
	EXPECT_TRUE(nested_within(module));
	blob_attr *members[2];
	const blobmsg_policy policy[2] = {{"link_local", BLOBMSG_TYPE_ARRAY}, {"neighbours", BLOBMSG_TYPE_ARRAY}};
	ASSERT_EQ(blobmsg_parse(policy, 2, members, blobmsg_data(module), blobmsg_data_len(module)), 0);
	ASSERT_NE(members[1], nullptr);
	EXPECT_EQ(blobmsg_check_array(members[1], BLOBMSG_TYPE_TABLE), entries);
	json_object_put(data);
}

// A member name longer than blobmsg's 16-bit name length cannot be carried at all.
TEST(ReplyLimit, NameLongerThanANameHeaderHoldsGetsNoPart)
{
	for (size_t len : {65535u, 65536u}) {
		SCOPED_TRACE(len);
		json_object *data = json_object_new_object();
		json_object_object_add(data, std::string(len, 'n').c_str(), json_object_new_int(1));
		part_guard p{tl::reply_part_build("m", data, tl::REPLY_BUDGET)};
		EXPECT_EQ(p.part.root != nullptr, len == 65535);
		EXPECT_EQ(p.part.status, len == 65535 ? UBUS_STATUS_OK : UBUS_STATUS_NOT_SUPPORTED);
		json_object_put(data);
	}
}

// Arrays nested in one another in the data object: down to REPLY_DEPTH_MAX (the module's table
// is 1) the part holds them, one level more and the module gets no part.
TEST(ReplyLimit, DataNestedPastTheDepthLimitGetsNoPart)
{
	for (unsigned arrays : {tl::REPLY_DEPTH_MAX - 1, tl::REPLY_DEPTH_MAX}) {
		SCOPED_TRACE(arrays);
		json_object *data = json_object_new_object();
		json_object *inner = json_object_new_array();
		json_object_array_add(inner, json_object_new_int(7));
		for (unsigned i = 1; i < arrays; i++) {
			json_object *outer = json_object_new_array();
			json_object_array_add(outer, inner);
			inner = outer;
		}
		json_object_object_add(data, "nest", inner);
		part_guard p{tl::reply_part_build("core.test.deep", data, tl::REPLY_BUDGET)};
		bool within = arrays + 1 <= tl::REPLY_DEPTH_MAX;
		EXPECT_EQ(p.part.root != nullptr, within);
		EXPECT_EQ(p.part.status, within ? UBUS_STATUS_OK : UBUS_STATUS_NOT_SUPPORTED);
		if (within) {
			EXPECT_TRUE(nested_within(static_cast<blob_attr *>(blob_data(p.part.root))));
		}
		json_object_put(data);
	}
}

// Each new data object replaces the kept part; an oversized one leaves none, not the old one.
TEST(ReplyPart, KeptPartFollowsTheLatestDataObject)
{
	const char *name = "core.test.kept";
	EXPECT_EQ(tl::reply_part_find(name), nullptr);
	json_object *small = json_tokener_parse("{\"v\":1}");
	tl::reply_part_keep(name, small);
	const tl::reply_part *kept = tl::reply_part_find(name);
	ASSERT_NE(kept, nullptr);
	ASSERT_NE(kept->root, nullptr);
	EXPECT_EQ(bytes_of(kept->root), library_bytes(name, small));

	json_object *big = flooded_data(1200, 900);
	tl::reply_part_keep(name, big);
	kept = tl::reply_part_find(name);
	ASSERT_NE(kept, nullptr);
	EXPECT_EQ(kept->root, nullptr);
	EXPECT_EQ(kept->status, UBUS_STATUS_NOT_SUPPORTED);

	tl::reply_part_keep(name, small);
	ASSERT_NE(tl::reply_part_find(name)->root, nullptr);
	tl::reply_part_drop(name);
	EXPECT_EQ(tl::reply_part_find(name), nullptr);
	json_object_put(small);
	json_object_put(big);
}

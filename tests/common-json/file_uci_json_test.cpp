// file_uci_json_test.cpp - JSON members from text files and from UCI options
#include "scratch.h"

#include "tarnlet-agent.h"

#include <json-c/json.h>
#include <uci.h>

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

// The text json-c returns lives inside the object, so it is copied into a string that outlasts the
// object's release. Slashes stay unescaped, so a path reads as /etc/x and not as \/etc\/x.
std::string text_of(json_object *o)
{
	return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// A target object that already has a member, to show what is kept.
struct Target {
	// Owns one reference. The put in the destructor also frees every member a test has had added,
	// so tests don't release those themselves.
	json_object *obj = json_object_new_object();
	Target() { json_object_object_add(obj, "keep", json_object_new_int(1)); }
	~Target() { json_object_put(obj); }
	std::string text() const { return text_of(obj); }
};

// ---- tl_json_from_file ----------------------------------------------------

struct FileCase {
	// Also becomes the test name through the lambda at the suite's instantiation, so it must be
	// unique and hold only letters, digits and underscores.
	const char *label;
	std::string content;
	bool integer;
	std::string member; // JSON text of the added member's value
};

// googletest finds this by argument type and prints the label, not the raw bytes of the struct.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.label; }

class JsonFromFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(JsonFromFile, AddsTrimmedTextAsStringOrInteger)
{
	const FileCase &c = GetParam();
	ScratchDir dir;
	std::string path = dir.file("f", c.content);
	Target t;
	// Counted after the file is written, so a difference later can only come from a descriptor the
	// call left open.
	int before = open_fd_count();
	ASSERT_EQ(tl_json_from_file(path.c_str(), t.obj, "v", c.integer), 0);
	EXPECT_EQ(open_fd_count(), before);
	// json-c keeps members in insertion order, so "keep" comes first. For number_as_integer the
	// whole text is {"keep":1,"v":42}.
	EXPECT_EQ(t.text(), "{\"keep\":1,\"v\":" + c.member + "}");
	json_object *v = json_object_object_get(t.obj, "v");
	EXPECT_TRUE(json_object_is_type(v, c.integer ? json_type_int : json_type_string));
}

// The numbered words make a lost, repeated or swapped piece visible. Every tenth word, from word9
// on, ends in a newline, and the closing "end" leaves no trailing whitespace that trimming could
// take away.
std::string long_text()
{
	std::string s;
	for (int i = 0; s.size() < 3000; i++)
		s += "word" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
	return s + "end";
}

// The lengths 1024, 2048 and 1025 sit on a chunk boundary and one byte past it. As integers,
// "12ab" stops at 12, text without leading digits gives 0, and 99999999999 is held at INT_MAX.
// Whitespace inside the text is kept, so the inner tab shows up as \t in the JSON.
INSTANTIATE_TEST_SUITE_P(
	Cases, JsonFromFile,
	::testing::Values(
		FileCase{"number_as_integer", "42\n", true, "42"},
		FileCase{"number_as_string", "42\n", false, "\"42\""},
		FileCase{"empty_as_string", "", false, "\"\""},
		FileCase{"empty_as_integer", "", true, "0"},
		FileCase{"letters_as_integer", "abc\n", true, "0"},
		FileCase{"digits_then_letters", "12ab\n", true, "12"},
		FileCase{"negative_with_white", " \t-17 \n", true, "-17"},
		FileCase{"beyond_int_clamped", "99999999999\n", true, std::to_string(INT_MAX)},
		FileCase{"white_only", " \n\t\r\n", false, "\"\""},
		FileCase{"trimmed_both_ends", "\n  a b\tc \n\n", false, "\"a b\\tc\""},
		FileCase{"exactly_one_chunk", std::string(1024, 'x'), false, "\"" + std::string(1024, 'x') + "\""},
		FileCase{"exactly_two_chunks", std::string(2048, 'y'), false, "\"" + std::string(2048, 'y') + "\""},
		FileCase{"chunk_plus_one", std::string(1025, 'z'), false, "\"" + std::string(1025, 'z') + "\""}),
	[](const auto &info) { return std::string(info.param.label); });

TEST(JsonFromFileText, MoreThanTwoChunksKeepTheirOrder)
{
	ScratchDir dir;
	std::string body = long_text();
	// Guards the premise of the test: a shorter body would fit in two chunks of 1024.
	ASSERT_GT(body.size(), 2048u);
	std::string path = dir.file("long", "  \n" + body + "\n\t ");
	Target t;
	ASSERT_EQ(tl_json_from_file(path.c_str(), t.obj, "v", false), 0);
	EXPECT_EQ(json_object_get_string(json_object_object_get(t.obj, "v")), body);
}

TEST(JsonFromFileText, ReplacesAMemberOfTheSameName)
{
	ScratchDir dir;
	std::string path = dir.file("f", "new\n");
	Target t;
	// The target already holds "keep" as the integer 1. The string takes its place under the same
	// key, so no second member appears.
	ASSERT_EQ(tl_json_from_file(path.c_str(), t.obj, "keep", false), 0);
	EXPECT_EQ(t.text(), "{\"keep\":\"new\"}");
}

TEST(JsonFromFileText, MissingFileAndDirectoryLeaveTheTarget)
{
	ScratchDir dir;
	Target t;
	int before = open_fd_count();
	EXPECT_EQ(tl_json_from_file((dir.path + "/missing").c_str(), t.obj, "v", false), -1);
	EXPECT_EQ(tl_json_from_file((dir.path + "/missing").c_str(), t.obj, "v", true), -1);
	// A directory opens but fails to read: nothing is added.
	EXPECT_EQ(tl_json_from_file(dir.path.c_str(), t.obj, "v", false), -1);
	EXPECT_EQ(tl_json_from_file(dir.path.c_str(), t.obj, "v", true), -1);
	// Covers all four failed calls. The directory case matters most, as there a descriptor was
	// opened before the read failed.
	EXPECT_EQ(open_fd_count(), before);
	EXPECT_EQ(t.text(), "{\"keep\":1}");
}

// ---- tl_json_from_uci -----------------------------------------------------

class JsonFromUci : public ::testing::Test {
protected:
	ScratchDir dir;
	struct uci_context *uci = nullptr;
	Target t;

	void SetUp() override
	{
		// The first section has no name and is reached as @agent[0], the second by its name.
		// "blank" holds one empty string, which is not the same as an empty list, and "gone" has a
		// single item for the test that unhooks it.
		dir.file("tljson",
			 "config agent\n"
			 "\toption feed '/etc/tarnlet_feed'\n"
			 "\tlist servers 'one'\n"
			 "\tlist servers 'two'\n"
			 "\tlist servers 'three'\n"
			 "\tlist blank ''\n"
			 "\tlist gone 'x'\n"
			 "\n"
			 "config agent 'named'\n"
			 "\toption word 'w'\n");
		uci = uci_alloc_context();
		ASSERT_NE(uci, nullptr);
		// Both directories lie in the scratch directory, so neither the host's configuration nor
		// its unsaved changes can reach the lookups.
		ASSERT_EQ(uci_set_confdir(uci, dir.path.c_str()), 0);
		ASSERT_EQ(uci_set_savedir(uci, dir.dir("save").c_str()), 0);
	}
	void TearDown() override
	{
		// Still null if the allocation failed, since googletest runs TearDown after a fatal
		// failure in SetUp too.
		if (uci)
			uci_free_context(uci);
	}
};

TEST_F(JsonFromUci, ListBecomesArrayInListOrder)
{
	std::string path = "tljson.@agent[0].servers";
	ASSERT_EQ(tl_json_from_uci(uci, path.c_str(), t.obj, "s"), 0);
	// A uci lookup cuts the string it parses into pieces, so the function has to work on a copy.
	// An unchanged path shows that it does.
	EXPECT_EQ(path, "tljson.@agent[0].servers");
	EXPECT_EQ(t.text(), "{\"keep\":1,\"s\":[\"one\",\"two\",\"three\"]}");
}

TEST_F(JsonFromUci, StringBecomesString)
{
	ASSERT_EQ(tl_json_from_uci(uci, "tljson.@agent[0].feed", t.obj, "f"), 0);
	ASSERT_EQ(tl_json_from_uci(uci, "tljson.named.word", t.obj, "w"), 0);
	EXPECT_EQ(t.text(), "{\"keep\":1,\"f\":\"/etc/tarnlet_feed\",\"w\":\"w\"}");
}

TEST_F(JsonFromUci, ListOfOneEmptyItem)
{
	ASSERT_EQ(tl_json_from_uci(uci, "tljson.@agent[0].blank", t.obj, "b"), 0);
	EXPECT_EQ(t.text(), "{\"keep\":1,\"b\":[\"\"]}");
}

TEST_F(JsonFromUci, EmptyListBecomesEmptyArray)
{
	// Files cannot hold an empty list: unhook the only item of a loaded list
	// for the call, and hook it back before the context frees it.
	struct uci_ptr ptr;
	// A writable array, because uci_lookup_ptr modifies the text. The true argument allows the
	// @agent[0] form.
	char look[] = "tljson.@agent[0].gone";
	ASSERT_EQ(uci_lookup_ptr(uci, &ptr, look, true), 0);
	ASSERT_NE(ptr.o, nullptr);
	ASSERT_EQ(ptr.o->type, UCI_TYPE_LIST);
	struct uci_list *head = &ptr.o->v.list;
	struct uci_list *item = head->next;
	ASSERT_EQ(item->next, head) << "expected exactly one item";
	// A uci list is a ring through its head, and a head linked to itself is an empty one.
	head->next = head->prev = head;
	int rc = tl_json_from_uci(uci, "tljson.@agent[0].gone", t.obj, "g");
	// The item's own links were left alone, so pointing the head back at it closes the ring again.
	// The result is checked only after that.
	head->next = head->prev = item;
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(t.text(), "{\"keep\":1,\"g\":[]}");
}

TEST_F(JsonFromUci, MissingOptionsAndBadPathsAddNothing)
{
	// In order: no such option, section, index or package, then paths that stop at a section or a
	// package, a type without an index, and an empty path.
	for (const char *path : {"tljson.@agent[0].missing", "tljson.nosection.feed", "tljson.@agent[9].feed",
				 "nopackage.a.b", "tljson.named", "tljson", "tljson.@agent.feed", ""}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(tl_json_from_uci(uci, path, t.obj, "x"), -1);
	}
	EXPECT_EQ(t.text(), "{\"keep\":1}");
}

} // namespace

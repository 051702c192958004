// JSON to blobmsg mapping and the JSON text printed from blobmsg by the host libblobmsg_json
#include <math.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>
#include <json-c/json.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "blob_words.h"
#include "capped_buf.h"
#include "tltemp.h"

namespace {

// Checks both directions between JSON text and blobmsg attributes: tests parse text or add fields
// into a fresh buffer, then compare the raw value bytes or the text printed back from it. BlobBuf
// owns one buffer for the length of a scope, so the cases of a loop cannot see each other's data.
// The formatters hand out malloc'd text, which compact and pretty pass through take to be copied
// and freed. Two tables drive the mapping and value tests; adds that must fail use a buffer of
// limited size, and calls that abort run in death tests.
struct BlobBuf {
	blob_buf b = {};
	BlobBuf() { blob_buf_init(&b, 0); }
	~BlobBuf() { blob_buf_free(&b); }
	blob_attr *first() { return (blob_attr *)blob_data(b.head); }
};

std::string take(char *s)
{
	// Building a std::string from null is undefined, so a failed format becomes a text that no
	// expected output equals and shows up as an ordinary mismatch.
	if (!s)
		return "<null>";
	std::string out(s);
	free(s);
	return out;
}

// With list set, a container prints as its bracketed contents; without it, the attribute prints as
// a member with its name in front.
std::string compact(blob_attr *attr, bool list = true)
{
	return take(blobmsg_format_json(attr, list));
}

// indent is the level of the closing bracket; members sit one tab deeper, so 0 gives members one
// tab.
std::string pretty(blob_attr *attr, int indent, bool list = true)
{
	return take(blobmsg_format_json_indent(attr, list, indent));
}

struct MappingCase {
	const char *value;	// JSON text of the value of member "k"
	int type;
	const char *words;	// the value bytes as hex words (after the "k" name header)
};

// Integers take the narrower type that holds them: 2147483647 is still INT32, 2147483648 is INT64.
// One too large for 64 bits stops at the largest signed value instead of wrapping. A fraction or
// an exponent makes a double even when the value is whole, as in 2.0 and 1e2.
const MappingCase mapping[] = {
	{"1", BLOBMSG_TYPE_INT32, "00000001"},
	{"-1", BLOBMSG_TYPE_INT32, "ffffffff"},
	{"2147483647", BLOBMSG_TYPE_INT32, "7fffffff"},
	{"-2147483648", BLOBMSG_TYPE_INT32, "80000000"},
	{"2147483648", BLOBMSG_TYPE_INT64, "00000000 80000000"},
	{"-2147483649", BLOBMSG_TYPE_INT64, "ffffffff 7fffffff"},
	{"99999999999999999999", BLOBMSG_TYPE_INT64, "7fffffff ffffffff"},
	{"2.0", BLOBMSG_TYPE_DOUBLE, "40000000 00000000"},
	{"1e2", BLOBMSG_TYPE_DOUBLE, "40590000 00000000"},
	{"true", BLOBMSG_TYPE_BOOL, "01000000"},
	{"false", BLOBMSG_TYPE_BOOL, "00000000"},
	{"null", BLOBMSG_TYPE_UNSPEC, ""},
	{"\"s/t\"", BLOBMSG_TYPE_STRING, "732f7400"},
	{"{}", BLOBMSG_TYPE_TABLE, ""},
	{"[]", BLOBMSG_TYPE_ARRAY, ""},
	{"[1,\"x\"]", BLOBMSG_TYPE_ARRAY, "8500000c 00000000 00000001 8300000a 00000000 78000000"},
	{"{\"a\":null}", BLOBMSG_TYPE_TABLE, "80000008 00016100"},
};

TEST(BlobmsgJson, TypeMappingOfEachJsonType)
{
	for (const auto &c : mapping) {
		BlobBuf m;
		std::string text = std::string("{\"k\":") + c.value + "}";
		ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, text.c_str())) << text;
		blob_attr *k = m.first();
		EXPECT_EQ(blobmsg_type(k), c.type) << text;
		EXPECT_STREQ(blobmsg_name(k), "k") << text;
		// The length is rounded up to whole words because hex_words reads four bytes at a time.
		// This also compares the padding: a bool has one byte of data, (1 + 3) & ~3 = 4, so true
		// must read 01000000 with three zero bytes.
		EXPECT_EQ(hex_words(blobmsg_data(k), (blobmsg_data_len(k) + 3) & ~3u), c.words) << text;
		EXPECT_TRUE(blobmsg_check_attr(k, true)) << text;
	}
}

TEST(BlobmsgJson, OnlyAnObjectIsAcceptedAtTopLevel)
{
	// Covers valid JSON of other types as well as text that is cut off, empty or no JSON. A
	// refusal must also leave the buffer empty, not half filled.
	const char *refused[] = {"[1,2]", "1", "\"s\"", "null", "{", "", "nonsense"};
	for (const char *text : refused) {
		BlobBuf m;
		EXPECT_FALSE(blobmsg_add_json_from_string(&m.b, text)) << text;
		EXPECT_EQ(blob_len(m.b.head), 0u) << text;
	}

	// An empty object succeeds but adds nothing, so the length alone cannot tell it from a
	// refusal; only the return value does.
	BlobBuf empty;
	EXPECT_TRUE(blobmsg_add_json_from_string(&empty.b, "{}"));
	EXPECT_EQ(blob_len(empty.b.head), 0u);

	// Parsing ends with the closing brace of the object, so what follows it is ignored and does
	// not cause a refusal.
	BlobBuf trailing;
	EXPECT_TRUE(blobmsg_add_json_from_string(&trailing.b, "{\"a\":1} xyz"));
	EXPECT_EQ(compact(trailing.b.head), "{\"a\":1}");
}

TEST(BlobmsgJson, MembersGoToTheCurrentNestingLevel)
{
	BlobBuf m;
	blobmsg_add_u8(&m.b, "before", 1);
	// The cookie marks where the table began and has to go back to the matching close, which sets
	// the table's final length. Members parsed in between land inside "inner", without a further
	// table around them.
	void *t = blobmsg_open_table(&m.b, "inner");
	ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, "{\"x\":1,\"y\":\"z\"}"));
	blobmsg_close_table(&m.b, t);
	EXPECT_EQ(compact(m.b.head), "{\"before\":true,\"inner\":{\"x\":1,\"y\":\"z\"}}");
}

TEST(BlobmsgJson, DuplicateKeyKeepsFirstPositionWithLastValue)
{
	BlobBuf m;
	// The text becomes a json-c object first, where a repeated key replaces the value in place. So
	// a ends up as 3 but stays ahead of b.
	ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, "{\"a\":1,\"b\":2,\"a\":3}"));
	EXPECT_EQ(compact(m.b.head), "{\"a\":3,\"b\":2}");
}

TEST(BlobmsgJson, AddObjectFromJsonC)
{
	json_object *obj = json_tokener_parse("{\"n\":{\"l\":[true,null,1.5]},\"s\":\"v\"}");
	ASSERT_NE(obj, nullptr);
	BlobBuf m;
	EXPECT_TRUE(blobmsg_add_object(&m.b, obj));
	// The test still owns obj after the add. Releasing it before the comparison shows that the
	// buffer holds its own copies of names and strings.
	json_object_put(obj);
	EXPECT_EQ(compact(m.b.head), "{\"n\":{\"l\":[true,null,1.500000]},\"s\":\"v\"}");
}

// The conversion does not notice a failed add of a scalar: it goes on with the next member and
// still reports success, leaving a hole where the member would have been.
TEST(BlobmsgJson, FailedScalarAddIsSkippedAndTheWalkGoesOn)
{
	// Storage grows in steps of 256 bytes, so one step uses up the whole cap. The string of 300
	// characters would need another step, which the grow hook refuses; "a" and "b" take a few
	// bytes each and fit into what is there.
	CappedBuf m(256);
	std::string big(300, 'x');
	json_object *obj = json_object_new_object();
	json_object_object_add(obj, "a", json_object_new_int(1));
	json_object_object_add(obj, "s", json_object_new_string(big.c_str()));
	json_object_object_add(obj, "b", json_object_new_boolean(1));
	EXPECT_TRUE(blobmsg_add_object(&m.b, obj));
	json_object_put(obj);
	EXPECT_EQ(compact(m.b.head), "{\"a\":1,\"b\":true}");
}

// A nested table or array whose open fails is closed all the same; the real library writes
// before the buffer there, the stand-in stops the program with a message.
TEST(BlobmsgJsonDeathTest, NestedOpenThatFailsIsClosedAndAborts)
{
	// The filler takes the whole first 256 bytes: root 4, header 8, 244 bytes of text.
	const char *nested[] = {"{}", "[]", "{\"x\":1}", "[1]"};
	for (const char *value : nested) {
		SCOPED_TRACE(value);
		// 243 characters and the terminating NUL make the 244 bytes of text, so there is no room
		// left for the header of "n".
		std::string text = "{\"f\":\"" + std::string(243, 'f') + "\",\"n\":" + value + "}";
		// The statement runs in a child process, so the buffer is built inside it and the abort
		// ends only that child. The expected message is matched against the child's stderr.
		EXPECT_DEATH({
			CappedBuf m(256);
			blobmsg_add_json_from_string(&m.b, text.c_str());
		}, "blob_nest_end: closing a nest whose open failed");
	}
}

TEST(BlobmsgJsonDeathTest, AddObjectOfNullOrANonObjectAborts)
{
	// Both calls die in a child process. In this process m and array stay as they were, which is
	// why array still has to be released at the end.
	BlobBuf m;
	EXPECT_DEATH(blobmsg_add_object(&m.b, nullptr), "blobmsg_add_object: null JSON object");
	json_object *array = json_object_new_array();
	EXPECT_DEATH(blobmsg_add_object(&m.b, array), "blobmsg_add_object: the JSON value is not an object");
	json_object_put(array);
}

TEST(BlobmsgJson, FromFile)
{
	std::string tmpl = tltest::temp_template("tl-ubox-json");
	char *path = tmpl.data();
	// mkstemp replaces the end of the template in place, so path points into tmpl and holds the
	// real file name from here on.
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const char text[] = "{\"file\": [1, 2]}\n";
	ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
	close(fd);
	BlobBuf m;
	EXPECT_TRUE(blobmsg_add_json_from_file(&m.b, path));
	unlink(path);
	EXPECT_EQ(compact(m.b.head), "{\"file\":[1,2]}");
	EXPECT_FALSE(blobmsg_add_json_from_file(&m.b, "/nonexistent/x.json"));
}

TEST(BlobmsgJsonFormat, CompactRoundTrip)
{
	// Each text is already in the exact form the compact printer emits, without spaces and with
	// members in order, so input and output can be compared directly. -9000000000 does not fit 32
	// bits and takes the 64-bit way.
	const char *texts[] = {
		"{\"a\":1,\"b\":[1,\"x\"],\"e\":{},\"f\":[]}",
		"{\"deep\":{\"er\":{\"est\":[[],[{}],null]}}}",
		"{\"neg\":-5,\"big\":-9000000000,\"t\":true,\"f\":false,\"s\":\"\"}",
		"{}",
	};
	for (const char *text : texts) {
		BlobBuf m;
		ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, text)) << text;
		EXPECT_EQ(compact(m.b.head), text);
	}
}

TEST(BlobmsgJsonFormat, PrettyModeUsesTabsAndColonSpace)
{
	BlobBuf m;
	ASSERT_TRUE(blobmsg_add_json_from_string(&m.b, "{\"a\":1,\"b\":[1,\"x\"],\"e\":{},\"f\":[]}"));
	// An empty container still gets a line of its own, indented like a member would be, before its
	// closing bracket.
	EXPECT_EQ(pretty(m.b.head, 0),
		  "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1,\n\t\t\"x\"\n\t],\n\t\"e\": {\n\t\t\n\t},\n\t\"f\": [\n\t\t\n\t]\n}");
	// Starting at level 1 moves every line but the first by one tab; the opening brace is not
	// indented, as the caller has already placed it.
	EXPECT_EQ(pretty(m.b.head, 1), "{\n\t\t\"a\": 1,\n\t\t\"b\": [\n\t\t\t1,\n\t\t\t\"x\"\n\t\t],\n\t\t\"e\": {\n"
				       "\t\t\t\n\t\t},\n\t\t\"f\": [\n\t\t\t\n\t\t]\n\t}");

	BlobBuf empty;
	EXPECT_EQ(pretty(empty.b.head, 0), "{\n\t\n}");
	EXPECT_EQ(compact(empty.b.head), "{}");
}

TEST(BlobmsgJsonFormat, IndentationIsCappedAt16Tabs)
{
	BlobBuf m;
	blobmsg_add_u8(&m.b, "a", 1);
	// Members are indented by indent + 1 and the closing brace by indent, each limited to 16. From
	// 20, both 21 and 20 become 16, so they line up; from 15 they are 16 and 15 and still differ.
	std::string t16(16, '\t');
	EXPECT_EQ(pretty(m.b.head, 20), "{\n" + t16 + "\"a\": true\n" + t16 + "}");
	EXPECT_EQ(pretty(m.b.head, 15), "{\n" + t16 + "\"a\": true\n" + std::string(15, '\t') + "}");
}

TEST(BlobmsgJsonFormat, ListFlagAndBrackets)
{
	BlobBuf m;
	blobmsg_add_string(&m.b, "ab", "xyz");
	void *a = blobmsg_open_array(&m.b, "arr");
	blobmsg_add_u32(&m.b, nullptr, 1);
	// An array element may carry a name in storage, but it prints as the bare value, so the array
	// reads [1,2].
	blobmsg_add_u32(&m.b, "named-in-array", 2);
	blobmsg_close_array(&m.b, a);
	void *t = blobmsg_open_table(&m.b, "tab");
	blobmsg_add_u32(&m.b, "x", 3);
	blobmsg_close_table(&m.b, t);

	blob_attr *str = m.first();
	blob_attr *arr = blob_next(str);
	blob_attr *tab = blob_next(arr);

	EXPECT_EQ(compact(str, false), "\"ab\":\"xyz\"");
	EXPECT_EQ(compact(arr, false), "\"arr\":[1,2]");
	EXPECT_EQ(compact(arr, true), "[1,2]");
	EXPECT_EQ(compact(tab, true), "{\"x\":3}");
	EXPECT_EQ(compact(tab, false), "\"tab\":{\"x\":3}");
	EXPECT_EQ(compact(m.b.head, true), "{\"ab\":\"xyz\",\"arr\":[1,2],\"tab\":{\"x\":3}}");

	// a plain container (the root here, with an ARRAY id) still prints as an object
	blob_buf plain = {};
	blob_buf_init(&plain, BLOBMSG_TYPE_ARRAY);
	blobmsg_add_u32(&plain, "p", 1);
	EXPECT_EQ(compact(plain.head, true), "{\"p\":1}");
	blob_buf_free(&plain);

	// The value formatter leaves the name out for scalars too, unlike the list flag, which matters
	// only to containers.
	EXPECT_EQ(take(blobmsg_format_json_value(str)), "\"xyz\"");
	EXPECT_EQ(take(blobmsg_format_json_value(tab)), "{\"x\":3}");
}

TEST(BlobmsgJsonFormat, EmptyNameInTablePrintsBareValue)
{
	BlobBuf m;
	blobmsg_add_string(&m.b, "ab", "xyz");
	blobmsg_add_u8(&m.b, "", 1);
	// A name of length zero is left out together with its quotes and colon, while the comma before
	// the member stays.
	EXPECT_EQ(compact(m.b.head), "{\"ab\":\"xyz\",true}");
}

struct ValueCase {
	const char *what;
	// A plain function pointer, so the lambdas in the table cannot capture anything.
	void (*add)(blob_buf *);
	const char *text;
};

const ValueCase values[] = {
	{"u8 200 is true", [](blob_buf *b) { blobmsg_add_u8(b, "v", 200); }, "{\"v\":true}"},
	{"u8 0 is false", [](blob_buf *b) { blobmsg_add_u8(b, "v", 0); }, "{\"v\":false}"},
	{"u16 prints signed", [](blob_buf *b) { blobmsg_add_u16(b, "v", 40000); }, "{\"v\":-25536}"},
	{"u32 prints signed", [](blob_buf *b) { blobmsg_add_u32(b, "v", 0xffffffffu); }, "{\"v\":-1}"},
	{"u64 prints signed", [](blob_buf *b) { blobmsg_add_u64(b, "v", ~0ULL); }, "{\"v\":-1}"},
	{"u64 large", [](blob_buf *b) { blobmsg_add_u64(b, "v", 1ULL << 40); }, "{\"v\":1099511627776}"},
	{"double 1.5", [](blob_buf *b) { blobmsg_add_double(b, "v", 1.5); }, "{\"v\":1.500000}"},
	{"double 0.1", [](blob_buf *b) { blobmsg_add_double(b, "v", 0.1); }, "{\"v\":0.100000}"},
	{"double 1e20", [](blob_buf *b) { blobmsg_add_double(b, "v", 1e20); }, "{\"v\":100000000000000000000.000000}"},
	{"double inf", [](blob_buf *b) { blobmsg_add_double(b, "v", INFINITY); }, "{\"v\":inf}"},
	{"double -nan", [](blob_buf *b) { blobmsg_add_double(b, "v", -NAN); }, "{\"v\":-nan}"},
	{"unspec with bytes is null", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "v", "abc", 3); }, "{\"v\":null}"},
	{"escapes", [](blob_buf *b) { blobmsg_add_string(b, "v", "\b\n\t\r\"\\"); }, "{\"v\":\"\\b\\n\\t\\r\\\"\\\\\"}"},
	{"other control bytes", [](blob_buf *b) { blobmsg_add_string(b, "v", "\x01\x1f\f"); }, "{\"v\":\"\\u0001\\u001f\\u000c\"}"},
	{"slash, DEL and high bytes stay raw", [](blob_buf *b) { blobmsg_add_string(b, "v", "a/b\x7f\xc3\xa9"); }, "{\"v\":\"a/b\x7f\xc3\xa9\"}"},
	{"name is escaped too", [](blob_buf *b) { blobmsg_add_u8(b, "q\"n", 1); }, "{\"q\\\"n\":true}"},
	{"invalid element is skipped but its comma stays", [](blob_buf *b) {
		 // Three bytes leave no room for the terminating NUL a string must have, so the printer's
		 // check rejects the element. blobmsg_add_field stores the bytes without looking at them.
		 blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "bad", "abc", 3);
		 blobmsg_add_string(b, "zz", "last");
	 }, "{,\"zz\":\"last\"}"},
	{"invalid element in the middle", [](blob_buf *b) {
		 blobmsg_add_u8(b, "a", 1);
		 // An INT32 needs four bytes of data; with two it is skipped, and the commas on both sides
		 // of it meet.
		 blobmsg_add_field(b, BLOBMSG_TYPE_INT32, "bad", "ab", 2);
		 blobmsg_add_u8(b, "c", 0);
	 }, "{\"a\":true,,\"c\":false}"},
};

TEST(BlobmsgJsonFormat, ValueTexts)
{
	for (const auto &c : values) {
		BlobBuf m;
		c.add(&m.b);
		EXPECT_EQ(compact(m.b.head), c.text) << c.what;
	}
}

TEST(BlobmsgJsonFormat, CallbackReplacesValueText)
{
	BlobBuf m;
	blobmsg_add_u32(&m.b, "keep", 1);
	blobmsg_add_u32(&m.b, "swap", 2);
	// Null leaves the value to the normal formatting. Any other text goes into the output as it
	// is, so the callback has to supply the quotes of a JSON string itself.
	auto cb = [](void *, blob_attr *attr) -> const char * {
		return strcmp(blobmsg_name(attr), "swap") == 0 ? "\"swapped\"" : nullptr;
	};
	// An indent of -1 selects the compact form.
	EXPECT_EQ(take(blobmsg_format_json_with_cb(m.b.head, true, cb, nullptr, -1)),
		  "{\"keep\":1,\"swap\":\"swapped\"}");
}

}  // namespace

// blob_json_test.cpp - JSON from blobmsg messages built with libubox and from hand-laid, damaged bytes
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <json-c/json.h>

// libubox headers come after the C++ library ones: their utils.h defines
// __constructor and __destructor as macros.
#include "tarnlet-agent.h"
extern "C" {
#include <libubox/blobmsg.h>
}

namespace {

// Turns a result into compact text that can be compared exactly. A null pointer becomes "<null>"
// here because json-c would print it as plain null, and NOSLASHESCAPE keeps "text/with slash" from
// coming out with a backslash before the slash.
std::string text_of(json_object *o)
{
	if (o == nullptr)
		return "<null>";
	return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Starts from a null slot, so a conversion that stores nothing shows as "<null>". The text is
// copied into a std::string before the object is released, since json-c keeps the printed text
// inside the object.
std::string convert(struct blob_attr *attr, bool whole)
{
	json_object *result = nullptr;
	tl_json_from_blob(attr, whole, &result);
	std::string s = text_of(result);
	json_object_put(result);
	return s;
}

// A blobmsg buffer whose head is the message (root id TABLE, not extended).
struct Msg {
	struct blob_buf b;
	Msg()
	{
		// blobmsg_buf_init looks at fields of the buffer such as its grow callback, so they must
		// be zero before the first use.
		memset(&b, 0, sizeof(b));
		blobmsg_buf_init(&b);
	}
	// The buffer memory belongs to this struct, so pointers from whole() and first() must not
	// outlive it, and a Msg must not be copied.
	~Msg() { blob_buf_free(&b); }
	// Call this, and first(), only when every opened table and array has been closed: b.head
	// points at the innermost open container until then. Both read b.head afresh because the
	// buffer can move as it grows.
	std::string whole() { return convert(b.head, true); }
	// The first attribute inside the message.
	struct blob_attr *first() { return static_cast<struct blob_attr *>(blob_data(b.head)); }
};

// ---- messages built with blobmsg ------------------------------------------

TEST(JsonFromBlob, EachTypeMapsToItsJsonValue)
{
	// The numbers are chosen to show width and sign. The i64 value has eight different bytes, so a
	// wrong byte order changes it; 40000 is above 32767 and would turn negative if read as signed
	// 16 bits; 2 and 200 show that any nonzero byte is true. A double has no conversion and
	// becomes a null member, though its name is kept.
	Msg m;
	blobmsg_add_string(&m.b, "s", "text/with slash");
	blobmsg_add_string(&m.b, "empty", "");
	blobmsg_add_u64(&m.b, "i64", 0x0102030405060708ULL);
	blobmsg_add_u64(&m.b, "i64neg", 0x8000000000000000ULL);
	blobmsg_add_u32(&m.b, "i32", 0xffffffffu);
	blobmsg_add_u32(&m.b, "i32pos", 123456);
	blobmsg_add_u16(&m.b, "i16", 0xffff);
	blobmsg_add_u16(&m.b, "i16mid", 40000);
	blobmsg_add_u8(&m.b, "two", 2);
	blobmsg_add_u8(&m.b, "zero", 0);
	blobmsg_add_u8(&m.b, "b200", 200);
	blobmsg_add_field(&m.b, BLOBMSG_TYPE_UNSPEC, "unspec", nullptr, 0);
	blobmsg_add_double(&m.b, "dbl", 1.5);
	EXPECT_EQ(m.whole(), "{\"s\":\"text/with slash\",\"empty\":\"\",\"i64\":72623859790382856,"
			     "\"i64neg\":-9223372036854775808,\"i32\":-1,\"i32pos\":123456,"
			     "\"i16\":65535,\"i16mid\":40000,\"two\":true,\"zero\":false,\"b200\":true,"
			     "\"unspec\":null,\"dbl\":null}");
}

// The same all-ones pattern reads differently by width: 16 bits come out unsigned as 65535, 32
// bits signed as -1. Reading the members as integers checks the stored values and not just their
// printed form.
TEST(JsonFromBlob, Int16AllOnesAndInt32AllOnes)
{
	Msg m;
	blobmsg_add_u16(&m.b, "a", 0xffff);
	blobmsg_add_u32(&m.b, "b", 0xffffffffu);
	json_object *r = nullptr;
	tl_json_from_blob(m.b.head, true, &r);
	ASSERT_TRUE(json_object_is_type(r, json_type_object));
	EXPECT_EQ(json_object_get_int(json_object_object_get(r, "a")), 65535);
	EXPECT_EQ(json_object_get_int(json_object_object_get(r, "b")), -1);
	json_object_put(r);
}

TEST(JsonFromBlob, TableInArrayInTable)
{
	Msg m;
	void *t = blobmsg_open_table(&m.b, "outer");
	void *a = blobmsg_open_array(&m.b, "list");
	blobmsg_add_u32(&m.b, nullptr, 1);
	void *inner = blobmsg_open_table(&m.b, nullptr);
	blobmsg_add_string(&m.b, "x", "y");
	blobmsg_close_table(&m.b, inner);
	blobmsg_add_string(&m.b, nullptr, "z");
	blobmsg_close_array(&m.b, a);
	void *e = blobmsg_open_table(&m.b, "empty_t");
	blobmsg_close_table(&m.b, e);
	void *ea = blobmsg_open_array(&m.b, "empty_a");
	blobmsg_close_array(&m.b, ea);
	blobmsg_close_table(&m.b, t);
	EXPECT_EQ(m.whole(), "{\"outer\":{\"list\":[1,{\"x\":\"y\"},\"z\"],\"empty_t\":{},\"empty_a\":[]}}");
}

// A blobmsg array element can carry a name on the wire, but a JSON array has no place for one.
// Only the order of the elements counts.
TEST(JsonFromBlob, ArrayElementNamesAreIgnored)
{
	Msg m;
	void *a = blobmsg_open_array(&m.b, "a");
	blobmsg_add_u32(&m.b, "n1", 1);
	blobmsg_add_string(&m.b, "n2", "two");
	blobmsg_close_array(&m.b, a);
	EXPECT_EQ(m.whole(), "{\"a\":[1,\"two\"]}");
}

// A later duplicate replaces the value and leaves the member where it first appeared, so "a" stays
// ahead of "b" although its value 3 comes last in the message.
TEST(JsonFromBlob, RepeatedNameKeepsLastValueAtFirstPlace)
{
	Msg m;
	blobmsg_add_u32(&m.b, "a", 1);
	blobmsg_add_u32(&m.b, "b", 2);
	blobmsg_add_u32(&m.b, "a", 3);
	EXPECT_EQ(m.whole(), "{\"a\":3,\"b\":2}");
}

TEST(JsonFromBlob, EmptyMessageIsEmptyObject)
{
	Msg m;
	EXPECT_EQ(m.whole(), "{}");
}

// Alternates 200 tables and arrays inside the message, 201 containers in all, so a depth limit
// below 201 would fail here.
TEST(JsonFromBlob, DeepNestingConverts)
{
	Msg m;
	std::vector<void *> cookies;
	for (int i = 0; i < 200; i++)
		cookies.push_back(i % 2 ? blobmsg_open_array(&m.b, "a") : blobmsg_open_table(&m.b, "t"));
	blobmsg_add_u8(&m.b, "leaf", 1);
	// Containers are closed innermost first, because closing one fixes its length and makes its
	// parent the current container again. blobmsg closes tables and arrays in the same way, so one
	// call serves both.
	for (auto it = cookies.rbegin(); it != cookies.rend(); ++it)
		blobmsg_close_table(&m.b, *it);
	// Tables inside tables carry names; inside arrays the names vanish.
	std::string open, close;
	for (int i = 0; i < 200; i++) {
		if (i % 2) {
			open += "\"a\":[";
			close = "]" + close;
		} else {
			// Only the outermost table sits directly in a table, the message, and so keeps its
			// name "t". Every later table is an array element and prints without one.
			open += i == 0 ? "\"t\":{" : "{";
			// Prepending the closing bracket makes the innermost container close first in the
			// text.
			close = "}" + close;
		}
	}
	EXPECT_EQ(m.whole(), "{" + open + "true" + close + "}");
}

// Tables nested n deep, each named "t" in the one before; in each, behind its child, "after"
// holding its own number (the message itself is 0); the innermost also holds "leaf".
void nest_tables(Msg *m, int n)
{
	// Each table takes 24 bytes: 8 for its own header and name, 16 for its "after" member. 100000
	// of them make about 2.4 MB, which still fits the 24-bit length of a blob attribute; a far
	// larger count would not.
	std::vector<void *> cookies;
	for (int i = 1; i <= n; i++)
		cookies.push_back(blobmsg_open_table(&m->b, "t"));
	blobmsg_add_u8(&m->b, "leaf", 1);
	// "after" is added just before its table is closed, so it lies behind the nested child. It can
	// only be found if the walk goes on once the child has been converted or cut off.
	for (int i = n; i >= 1; i--) {
		blobmsg_add_u32(&m->b, "after", static_cast<uint32_t>(i));
		blobmsg_close_table(&m->b, cookies[static_cast<size_t>(i - 1)]);
	}
	blobmsg_add_u32(&m->b, "after", 0);
}

TEST(JsonFromBlob, NestingPastTheDepthLimitConvertsAsNull)
{
	struct depth_case {
		int tables;
		bool whole;	// the message converted, or its first table alone
	};
	const depth_case cases[] = {
		{TL_JSON_BLOB_DEPTH_MAX - 1, true}, {TL_JSON_BLOB_DEPTH_MAX, true}, {100000, true},
		{TL_JSON_BLOB_DEPTH_MAX, false}, {TL_JSON_BLOB_DEPTH_MAX + 1, false}, {100000, false},
	};
	// The message itself uses up one level. With the whole message, MAX - 1 tables just fit and
	// MAX tables are one too many; with the first table alone, MAX tables fit and MAX + 1 do not.
	// The 100000 cases check that nesting far past the limit is cut off in the same place.
	for (const depth_case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.tables << " tables, whole " << c.whole);
		Msg m;
		nest_tables(&m, c.tables);
		json_object *result = nullptr;
		tl_json_from_blob(c.whole ? m.b.head : m.first(), c.whole, &result);
		// Table i is at level i + 1 of the result (the message at level 1), or i when the first
		// table is converted alone. Down to the limit every table holds its members; the one
		// past it is null in its place, and "after" behind it is kept.
		int first = c.whole ? 0 : 1;
		json_object *o = result;
		for (int i = first;; i++) {
			ASSERT_TRUE(json_object_is_type(o, json_type_object)) << "table " << i;
			json_object *after = nullptr, *t = nullptr;
			ASSERT_TRUE(json_object_object_get_ex(o, "after", &after)) << "table " << i;
			EXPECT_EQ(json_object_get_int(after), i);
			// json_object_object_get_ex returns true for a member that is present but null. That
			// separates a table cut off at the limit (has_t true, t null) from one that was never
			// there (has_t false).
			bool has_t = json_object_object_get_ex(o, "t", &t);
			if (i == c.tables) {
				EXPECT_FALSE(has_t);
				EXPECT_TRUE(json_object_get_boolean(json_object_object_get(o, "leaf")));
				EXPECT_LE(i + 1 - first, TL_JSON_BLOB_DEPTH_MAX);
				break;
			}
			ASSERT_TRUE(has_t) << "table " << i;
			// Table i + 1 would be at level i + 2 - first. For the whole message first is 0, so
			// the check hits at i = MAX - 1, whose child would be level MAX + 1.
			if (i + 2 - first > TL_JSON_BLOB_DEPTH_MAX) {
				EXPECT_EQ(t, nullptr) << "table " << i + 1 << " lies past the limit";
				break;
			}
			o = t;
		}
		json_object_put(result);
	}
}

// With the flag set, the attribute passed in is treated as the message whatever it is, so its own
// name "t" does not appear in the result.
TEST(JsonFromBlob, WholeMessageOnTableAttributeGivesItsMembers)
{
	Msg m;
	void *t = blobmsg_open_table(&m.b, "t");
	blobmsg_add_u32(&m.b, "x", 7);
	blobmsg_close_table(&m.b, t);
	EXPECT_EQ(convert(m.first(), true), "{\"x\":7}");
}

struct SingleCase {
	// Also used as the test name, so it must be unique within the suite and hold only letters,
	// digits and underscores.
	const char *label;
	// Must add exactly one top-level attribute, since the test converts just the first. The
	// lambdas capture nothing, which lets them convert to this plain function pointer.
	void (*build)(struct blob_buf *);
	std::string result;
};

// GoogleTest finds this by argument type and prints the label in place of the raw bytes of the
// struct. It has to stay in the namespace of SingleCase.
void PrintTo(const SingleCase &c, std::ostream *os) { *os << c.label; }

class JsonFromBlobSingle : public ::testing::TestWithParam<SingleCase> {};

// Flag clear: one attribute converts into the slot; "<kept>" means the slot kept its earlier value.
TEST_P(JsonFromBlobSingle, ConvertsOneAttribute)
{
	Msg m;
	GetParam().build(&m.b);
	// The slot starts with a recognisable object, so a slot left alone can be told from one set to
	// null. The test keeps ownership of that object and releases it itself at the end, so it
	// relies on the conversion overwriting the slot without releasing the old value.
	json_object *earlier = json_object_new_string("earlier");
	json_object *slot = earlier;
	tl_json_from_blob(m.first(), false, &slot);
	std::string got = slot == earlier ? "<kept>" : text_of(slot);
	if (slot != earlier)
		json_object_put(slot);
	json_object_put(earlier);
	EXPECT_EQ(got, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, JsonFromBlobSingle,
	::testing::Values(
		SingleCase{"table", [](blob_buf *b) {
				   void *t = blobmsg_open_table(b, "t");
				   blobmsg_add_string(b, "k", "v");
				   blobmsg_close_table(b, t);
			   }, "{\"k\":\"v\"}"},
		SingleCase{"array", [](blob_buf *b) {
				   void *a = blobmsg_open_array(b, "a");
				   blobmsg_add_u16(b, nullptr, 65535);
				   blobmsg_add_u8(b, nullptr, 0);
				   blobmsg_close_array(b, a);
			   }, "[65535,false]"},
		SingleCase{"string", [](blob_buf *b) { blobmsg_add_string(b, "s", "x"); }, "\"x\""},
		SingleCase{"int32", [](blob_buf *b) { blobmsg_add_u32(b, "i", 0xfffffffeu); }, "-2"},
		SingleCase{"int8_two", [](blob_buf *b) { blobmsg_add_u8(b, "b", 2); }, "true"},
		SingleCase{"unspec_sets_null", [](blob_buf *b) {
				   // UNSPEC is a successful conversion to null even with data behind it, so the
				   // slot is overwritten.
				   blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "u", "xy", 2);
			   }, "<null>"},
		SingleCase{"double_keeps_slot", [](blob_buf *b) { blobmsg_add_double(b, "d", 2.0); }, "<kept>"},
		SingleCase{"wrong_int_size_keeps_slot", [](blob_buf *b) {
				   // Two bytes where an INT32 needs four: the conversion fails and the slot is not
				   // touched.
				   blobmsg_add_field(b, BLOBMSG_TYPE_INT32, "i", "ab", 2);
			   }, "<kept>"},
		SingleCase{"unterminated_string_keeps_slot", [](blob_buf *b) {
				   // All four bytes are letters, so the value has no terminating NUL and is
				   // refused.
				   blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "s", "abcd", 4);
			   }, "<kept>"}),
	[](const auto &info) { return std::string(info.param.label); });

// ---- hand-laid bytes --------------------------------------------------------

// Builds attributes byte by byte, big-endian, padded to four bytes.
struct Bytes {
	std::vector<uint8_t> v;

	Bytes &u8(uint8_t x)
	{
		v.push_back(x);
		return *this;
	}
	Bytes &be16(uint16_t x) { return u8(x >> 8).u8(x & 0xff); }
	Bytes &be32(uint32_t x) { return be16(x >> 16).be16(x & 0xffff); }
	Bytes &raw(const std::string &s)
	{
		v.insert(v.end(), s.begin(), s.end());
		return *this;
	}
	Bytes &raw(const Bytes &b)
	{
		v.insert(v.end(), b.v.begin(), b.v.end());
		return *this;
	}
	// Pads relative to the start of this object, so the result is aligned only if these bytes are
	// later placed at a multiple of four. Each attribute is built in its own Bytes and padded
	// before it is joined to others, which keeps that true.
	Bytes &pad()
	{
		while (v.size() % 4)
			v.push_back(0);
		return *this;
	}
	size_t size() const { return v.size(); }
};

constexpr uint32_t EXT = 0x80000000u;

// Packs the extended flag in the top bit, the id in the next seven and the length in the low 24.
// For example (true, 3, 2) gives 0x83000002. A length above 0xffffff would spill into the id.
uint32_t id_len(bool ext, unsigned id, size_t raw)
{
	return (ext ? EXT : 0) | (uint32_t(id) << 24) | uint32_t(raw);
}

// The blobmsg name header: length, name, NUL, padded.
Bytes name_hdr(const std::string &name)
{
	Bytes b;
	b.be16(name.size()).raw(name).u8(0).pad();
	return b;
}

// A blobmsg attribute with a well-formed name; raw_len 0 means the true length.
Bytes battr(unsigned id, const std::string &name, const Bytes &value, size_t raw_len = 0)
{
	Bytes payload = name_hdr(name);
	payload.raw(value);
	Bytes b;
	b.be32(id_len(true, id, raw_len ? raw_len : 4 + payload.size())).raw(payload).pad();
	return b;
}

Bytes str(const std::string &s, bool nul = true)
{
	Bytes b;
	b.raw(s);
	if (nul)
		b.u8(0);
	return b;
}

Bytes be32v(uint32_t x)
{
	Bytes b;
	b.be32(x);
	return b;
}

Bytes container(unsigned id, const std::string &name, const std::vector<Bytes> &children)
{
	Bytes inner;
	for (const auto &c : children)
		inner.raw(c);
	return battr(id, name, inner);
}

// A message head (plain attribute, id 0) around a run, in 4-byte aligned storage.
struct Laid {
	std::vector<uint32_t> store;
	explicit Laid(const Bytes &run, uint32_t head = 0xffffffffu)
	{
		Bytes all;
		all.be32(head != 0xffffffffu ? head : id_len(false, 0, 4 + run.size())).raw(run);
		store.resize((all.size() + 3) / 4);
		memcpy(store.data(), all.v.data(), all.size());
	}
	struct blob_attr *attr() { return reinterpret_cast<struct blob_attr *>(store.data()); }
	std::string whole() { return convert(attr(), true); }
};

Bytes run_of(const std::vector<Bytes> &attrs)
{
	Bytes r;
	for (const auto &a : attrs)
		r.raw(a);
	return r;
}

// The result follows from what is damaged. A value that cannot be read leaves null under its name,
// an attribute without a usable name is left out of a table but holds its place as null in an
// array, and a length that gives no way to the next attribute ends the walk of that container
// only.
struct DamageCase {
	const char *label;
	Bytes run;
	std::string result;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.label; }

class JsonFromBlobDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(JsonFromBlobDamaged, ConvertsWhatCanBeReadAndNothingBeyond)
{
	const DamageCase &c = GetParam();
	// The run sits at the very end of its storage so that reads past it would show.
	Laid laid(c.run);
	EXPECT_EQ(laid.whole(), c.result);
}

// Intact neighbours of 12 bytes each. Placed before and after the damage, they show whether
// earlier members survive and whether the walk got past it.
const Bytes a1 = battr(BLOBMSG_TYPE_INT32, "a", be32v(1));
const Bytes b2 = battr(BLOBMSG_TYPE_INT32, "b", be32v(2));

// A STRING attribute whose payload lacks its NUL: "abc" fills the value exactly.
Bytes unterminated(const std::string &name)
{
	return battr(BLOBMSG_TYPE_STRING, name, str("abc", false));
}

// An attribute whose name length runs past the attribute.
Bytes long_name_len()
{
	Bytes b;
	// The claimed length 12 is true (4 + 2 + 2 + 4), so the walk can step over the attribute. Only
	// the name length of 200 is wrong, with 8 bytes of payload present.
	b.be32(id_len(true, BLOBMSG_TYPE_INT32, 12)).be16(200).raw("ab").be32(7);
	return b;
}

// An attribute whose name does not end with a NUL inside its header.
Bytes name_without_nul()
{
	Bytes b;
	// For a two-letter name the NUL belongs where the "X" is. The rest is well formed: an 8-byte
	// name header, one value byte and the 4-byte attribute header make 13, padded to 16.
	b.be32(id_len(true, BLOBMSG_TYPE_INT8, 13)).be16(2).raw("abX").u8(0).u8(0).u8(0).u8(1).pad();
	return b;
}

// The step to the next attribute is the claimed length rounded up to four. A claim of 2 therefore
// moves on by 4 and b2 is still found, while a claim of 0 would never move and must end the walk.
// In the nested case the claim of 13 is one byte more than the 12 left in the inner table; the
// inner walk ends, but the outer one uses the table's own length and goes on to b2.
INSTANTIATE_TEST_SUITE_P(
	Cases, JsonFromBlobDamaged,
	::testing::Values(
		DamageCase{"unterminated_string_in_table_is_null_member",
			   run_of({battr(BLOBMSG_TYPE_STRING, "s", str("x")), unterminated("bad"), a1}),
			   "{\"s\":\"x\",\"bad\":null,\"a\":1}"},
		DamageCase{"unterminated_string_in_array_is_null_element",
			   run_of({container(BLOBMSG_TYPE_ARRAY, "arr",
					     {battr(BLOBMSG_TYPE_STRING, "", str("x")), unterminated(""),
					      battr(BLOBMSG_TYPE_INT32, "", be32v(7))})}),
			   "{\"arr\":[\"x\",null,7]}"},
		DamageCase{"last_attribute_claims_too_much",
			   run_of({a1, b2, battr(BLOBMSG_TYPE_INT32, "c", be32v(3), 40)}),
			   "{\"a\":1,\"b\":2}"},
		DamageCase{"middle_attribute_claims_too_much_ends_walk",
			   run_of({a1, battr(BLOBMSG_TYPE_INT32, "c", be32v(3), 0xffffff), b2}),
			   "{\"a\":1}"},
		DamageCase{"claim_in_nested_table_ends_only_that_walk",
			   run_of({container(BLOBMSG_TYPE_TABLE, "t",
					     {a1, battr(BLOBMSG_TYPE_INT32, "c", be32v(3), 13)}),
				   b2}),
			   "{\"t\":{\"a\":1},\"b\":2}"},
		DamageCase{"zero_length_attribute_ends_walk", run_of({a1, be32v(id_len(true, 3, 0)), b2}),
			   "{\"a\":1}"},
		DamageCase{"length_below_header_is_skipped", run_of({a1, be32v(id_len(true, 3, 2)), b2}),
			   "{\"a\":1,\"b\":2}"},
		DamageCase{"name_length_past_attribute_is_left_out", run_of({a1, long_name_len(), b2}),
			   "{\"a\":1,\"b\":2}"},
		DamageCase{"name_without_nul_is_left_out", run_of({a1, name_without_nul(), b2}),
			   "{\"a\":1,\"b\":2}"},
		DamageCase{"type_beyond_eight_is_null_member",
			   run_of({battr(9, "nine", be32v(1)), battr(0x7f, "high", be32v(1)), a1}),
			   "{\"nine\":null,\"high\":null,\"a\":1}"},
		DamageCase{"unspec_with_data_is_null",
			   run_of({battr(BLOBMSG_TYPE_UNSPEC, "u", str("junk")), a1}),
			   "{\"u\":null,\"a\":1}"},
		DamageCase{"wrong_integer_sizes_are_null",
			   run_of({battr(BLOBMSG_TYPE_INT8, "i8", be32v(1)), battr(BLOBMSG_TYPE_INT16, "i16", str("a", false)),
				   battr(BLOBMSG_TYPE_INT64, "i64", be32v(1)), a1}),
			   "{\"i8\":null,\"i16\":null,\"i64\":null,\"a\":1}"},
		DamageCase{"damage_in_array_keeps_positions",
			   run_of({container(BLOBMSG_TYPE_ARRAY, "arr",
					     {battr(BLOBMSG_TYPE_INT32, "", be32v(1)), be32v(id_len(true, 3, 2)),
					      long_name_len(), battr(9, "", be32v(0)),
					      battr(BLOBMSG_TYPE_INT32, "", be32v(2))})}),
			   "{\"arr\":[1,null,null,null,2]}"},
		DamageCase{"plain_attribute_left_out_of_table_kept_in_array",
			   run_of({a1, Bytes().be32(id_len(false, BLOBMSG_TYPE_INT32, 8)).be32(5),
				   container(BLOBMSG_TYPE_ARRAY, "arr",
					     {Bytes().be32(id_len(false, BLOBMSG_TYPE_INT32, 8)).be32(5)})}),
			   "{\"a\":1,\"arr\":[5]}"},
		DamageCase{"trailing_bytes_shorter_than_a_header", run_of({a1, Bytes().u8(0x83).u8(0)}),
			   "{\"a\":1}"}),
	[](const auto &info) { return std::string(info.param.label); });

TEST(JsonFromBlobDamagedHead, HeadWithBadNameHeaderGivesEmptyObject)
{
	// Extended head whose name length runs past it: there is no payload to walk.
	Bytes run = run_of({a1});
	Laid bad_name(Bytes().be16(500).raw(run), id_len(true, BLOBMSG_TYPE_TABLE, 4 + 2 + run.size()));
	EXPECT_EQ(bad_name.whole(), "{}");
	// A length of 2 is less than the 4-byte header itself, so the run behind it is not part of the
	// message and a1 must not appear.
	Laid short_head(run, id_len(false, 0, 2));
	EXPECT_EQ(short_head.whole(), "{}");
}

// Inside a table this unterminated string would become a null member. Converted alone it has no
// container to hold that null, so the failure shows only in the slot keeping its value.
TEST(JsonFromBlobDamagedHead, FlagClearOnFailedAttributeKeepsSlot)
{
	Laid laid(run_of({unterminated("s")}));
	// Skips the 4-byte head, which has no name header, to reach the first attribute of the run.
	struct blob_attr *inner = reinterpret_cast<struct blob_attr *>(
		reinterpret_cast<char *>(laid.attr()) + 4);
	json_object *earlier = json_object_new_int(5);
	json_object *slot = earlier;
	tl_json_from_blob(inner, false, &slot);
	EXPECT_EQ(slot, earlier);
	json_object_put(earlier);
}

// A null attribute does not count as an empty message: even with the flag set the slot stays null
// and gets no empty object. The last call passes a valid message with no slot and only has to
// return without crashing.
TEST(JsonFromBlobDamagedHead, NullAttributeOrSlotDoesNothing)
{
	json_object *slot = nullptr;
	tl_json_from_blob(nullptr, true, &slot);
	tl_json_from_blob(nullptr, false, &slot);
	EXPECT_EQ(slot, nullptr);
	Msg m;
	tl_json_from_blob(m.b.head, true, nullptr);
}

} // namespace

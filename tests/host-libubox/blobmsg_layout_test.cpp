// blob and blobmsg byte layout, attribute checks and parsing of the host libubox
#include <errno.h>
#include <math.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "blob_words.h"
#include "capped_buf.h"

namespace {

// Pins down the byte layout of blob and blobmsg attributes and how the checks, getters and parsers
// treat good and malformed ones. Messages are built on a BlobBuf through add, open and close
// calls, or given as raw words, and are then compared in hex or read back through a policy. An
// attribute starts with a big-endian word of one flag bit, a 7-bit id and a 24-bit length that
// counts the header but not the trailing padding; with the flag set, a padded name header follows.
// Calls that must abort run inside death tests.
struct BlobBuf {
	blob_buf b = {};
	BlobBuf() { blob_buf_init(&b, 0); }
	~BlobBuf() { blob_buf_free(&b); }
};

TEST(BlobmsgLayout, MixedMessageMatchesCapturedBytes)
{
	BlobBuf m;
	blobmsg_add_string(&m.b, "ab", "xyz");
	blobmsg_add_u8(&m.b, "", 1);
	// A null name is stored just like an empty one: a zero length and a NUL, padded to one word.
	blobmsg_add_u16(&m.b, nullptr, 0x1234);
	blobmsg_add_u64(&m.b, "q", 0x0102030405060708ULL);
	blobmsg_add_double(&m.b, "d", 1.0);
	void *t = blobmsg_open_table(&m.b, "t");
	blobmsg_add_u32(&m.b, "x", 7);
	blobmsg_close_table(&m.b, t);
	void *a = blobmsg_open_array(&m.b, "a");
	blobmsg_close_array(&m.b, a);

	// The root length 0x68 is 104: its own 4 bytes plus the padded children 16, 12, 12, 16, 16, 20
	// and 8. A child stores its unpadded length, so the u8 says 9 while taking up 12, and readers
	// must round up to find the next sibling.
	EXPECT_EQ(hex_words(m.b.head),
		  "00000068 "
		  "83000010 00026162 00000000 78797a00 "
		  "87000009 00000000 01000000 "
		  "8600000a 00000000 12340000 "
		  "84000010 00017100 01020304 05060708 "
		  "88000010 00016400 3ff00000 00000000 "
		  "82000014 00017400 8500000c 00017800 00000007 "
		  "81000008 00016100");
}

struct EncodingCase {
	const char *what;
	void (*add)(blob_buf *);
	const char *words;	// the single attribute after the 4-byte root header
};

// The name header is 2 length bytes, the name and a NUL, rounded up to a word. Five letters need
// exactly 8 bytes; six need 9 and take 12, so the u8 becomes 4 + 12 + 1 = 17, or 0x11.
const EncodingCase encodings[] = {
	{"u32 negative", [](blob_buf *b) { blobmsg_add_u32(b, "n", (uint32_t)-2); }, "8500000c 00016e00 fffffffe"},
	{"empty string value", [](blob_buf *b) { blobmsg_add_string(b, "s", ""); }, "83000009 00017300 00000000"},
	{"name of 5 bytes", [](blob_buf *b) { blobmsg_add_u8(b, "abcde", 0); },
	 "8700000d 00056162 63646500 00000000"},
	{"name of 6 bytes needs a second pad word", [](blob_buf *b) { blobmsg_add_u8(b, "abcdef", 1); },
	 "87000011 00066162 63646566 00000000 01000000"},
	{"null is unspec with no value", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "z", nullptr, 0); },
	 "80000008 00017a00"},
	{"bool true", [](blob_buf *b) { blobmsg_add_u8(b, "b", 1); }, "87000009 00016200 01000000"},
	{"double -0.5", [](blob_buf *b) { blobmsg_add_double(b, "d", -0.5); }, "88000010 00016400 bfe00000 00000000"},
	{"string of 4 bytes pads to the next word", [](blob_buf *b) { blobmsg_add_string(b, "k", "abcd"); },
	 "8300000d 00016b00 61626364 00000000"},
	{"plain blob attr is not extended", [](blob_buf *b) { blob_put_u32(b, 6, 0xdeadbeef); }, "06000008 deadbeef"},
	{"plain blob string", [](blob_buf *b) { blob_put_string(b, 3, "hi"); }, "03000007 68690000"},
	{"nested table in array", [](blob_buf *b) {
		 // Lengths are filled in from the inside out as containers close: the u8 takes 12 padded
		 // bytes, the table 4 + 4 + 12 = 0x14 and the array 4 + 4 + 20 = 0x1c. Closing in the
		 // wrong order would charge bytes to the wrong container.
		 void *a = blobmsg_open_array(b, "l");
		 void *t = blobmsg_open_table(b, nullptr);
		 blobmsg_add_u8(b, "v", 2);
		 blobmsg_close_table(b, t);
		 blobmsg_close_array(b, a);
	 },
	 "8100001c 00016c00 82000014 00000000 87000009 00017600 02000000"},
};

TEST(BlobmsgLayout, SingleAttributeEncodings)
{
	for (const auto &c : encodings) {
		BlobBuf m;
		c.add(&m.b);
		std::string all = hex_words(m.b.head);
		// The root header prints as 8 digits and a space, which substr(9) removes. A refused add
		// would leave only 8 characters, and substr would then throw, so the size is asserted
		// first.
		ASSERT_GT(all.size(), 9u) << c.what;
		EXPECT_EQ(all.substr(9), c.words) << c.what;
	}
}

TEST(BlobBuf, FreshBufferHasEmptyRootAnd256Bytes)
{
	blob_buf b = {};
	ASSERT_EQ(blob_buf_init(&b, 5), 0);
	EXPECT_EQ(b.buflen, 256);
	EXPECT_EQ(b.head, b.buf);
	EXPECT_EQ(hex_words(b.head), "05000004");
	EXPECT_FALSE(blob_is_extended(b.head));
	EXPECT_EQ(blob_id(b.head), 5u);
	EXPECT_EQ(blob_len(b.head), 0u);

	blob_buf_free(&b);
	EXPECT_EQ(b.buf, nullptr);
	EXPECT_EQ(b.head, nullptr);
	EXPECT_EQ(b.buflen, 0);
	// Freeing keeps the grow callback, which is what lets the same blob_buf be initialised again
	// below.
	EXPECT_NE(b.grow, nullptr);

	ASSERT_EQ(blobmsg_buf_init(&b), 0);
	// The blobmsg root has the table id but no flag bit, so it carries no name header.
	EXPECT_EQ(hex_words(b.head), "02000004");
	blob_buf_free(&b);
}

TEST(BlobBuf, InitReusesStorageAndDropsOldContent)
{
	BlobBuf m;
	blobmsg_add_string(&m.b, "a", "first");
	void *storage = m.b.buf;
	ASSERT_EQ(blob_buf_init(&m.b, 0), 0);
	EXPECT_EQ(m.b.buf, storage);
	EXPECT_EQ(blob_len(m.b.head), 0u);
	// The padding behind the value falls on bytes that held part of the old text, so the zeros
	// expected below show that padding is written anew and not inherited.
	blobmsg_add_u8(&m.b, "", 1);
	EXPECT_EQ(hex_words(m.b.head), "00000010 87000009 00000000 01000000");
}

TEST(BlobBuf, GrowthMovesStorageButNestCookiesSurvive)
{
	BlobBuf m;
	// Cookies are offsets from the start of the storage and not addresses, so they stay valid when
	// growth moves it. A blob_attr pointer taken at this point would not.
	void *outer = blobmsg_open_table(&m.b, "outer");
	ASSERT_NE(outer, nullptr);
	void *arr = blobmsg_open_array(&m.b, "many");
	ASSERT_NE(arr, nullptr);
	// Each element takes 12 bytes, so the array needs 6000 and the initial 256 have to grow many
	// times.
	for (int i = 0; i < 500; i++)
		ASSERT_EQ(blobmsg_add_u32(&m.b, nullptr, (uint32_t)i), 0);
	blobmsg_close_array(&m.b, arr);
	blobmsg_add_string(&m.b, "after", "x");
	blobmsg_close_table(&m.b, outer);

	EXPECT_EQ(m.b.buflen % 256, 0);
	EXPECT_GT(m.b.buflen, 256 * 20);
	EXPECT_EQ(m.b.head, m.b.buf);

	// outer table: 4 + 8 name header; array: 4 + 8 + 500 * 12; string "after": 4 + 8 + 4
	EXPECT_EQ(blob_raw_len(m.b.head), 4u + 12 + 12 + 500 * 12 + 16);

	// Attribute pointers are taken only now that no further add can move the storage.
	blob_attr *tb_outer = (blob_attr *)blob_data(m.b.head);
	EXPECT_STREQ(blobmsg_name(tb_outer), "outer");
	EXPECT_EQ(blobmsg_check_array(tb_outer, BLOBMSG_TYPE_UNSPEC), 2);
	blob_attr *many = (blob_attr *)blobmsg_data(tb_outer);
	EXPECT_EQ(blobmsg_check_array(many, BLOBMSG_TYPE_INT32), 500);
	blob_attr *cur;
	size_t rem;
	uint32_t expect = 0;
	blobmsg_for_each_attr(cur, many, rem)
		EXPECT_EQ(blobmsg_get_u32(cur), expect++);
	EXPECT_EQ(expect, 500u);
}

TEST(BlobBuf, NestCookieIsNeverNull)
{
	BlobBuf m;
	void *c = blob_nest_start(&m.b, 1);
	EXPECT_NE(c, nullptr);
	// The cookie stands for the parent, which is the root at offset 0. Adding BLOB_COOKIE keeps
	// that offset from looking like the null of a failed open.
	EXPECT_EQ((uintptr_t)c, (uintptr_t)BLOB_COOKIE);
	blob_put_u8(&m.b, 4, 9);
	blob_nest_end(&m.b, c);
	EXPECT_EQ(hex_words(m.b.head), "00000010 0100000c 04000005 09000000");
}

// Growth stops where the content would pass a 24-bit length: the add is refused. Content that
// still fits the storage (rounded up past that) would make the root's length wrap to 0, where
// the real buffer corrupts itself: the stand-in stops the program with a message.
TEST(BlobBufDeathTest, ContentReaching16MiB)
{
	const unsigned int limit = BLOB_ATTR_LEN_MASK + 1;  // 16 MiB
	std::vector<char> payload(limit);
	// The end of the content is 4 for the root, 4 for the attribute header and the payload. A
	// payload of limit - 12 ends at limit - 4, limit - 8 ends exactly at the limit, and limit - 10
	// ends 2 bytes before it but is padded up to it.
	struct size_case {
		const char *title;
		unsigned int payload;  // of one attribute after the 4-byte root
		bool storage_first;    // the storage grown to its largest size beforehand
		const char *outcome;   // "ok", "refused" or the message of the abort
	} cases[] = {
		{"ends 4 bytes short of 16 MiB", limit - 12, false, "ok"},
		{"needs growth past the limit", limit - 8, false, "refused"},
		{"fits the storage, ends at 16 MiB", limit - 8, true, "blob_add: the buffer's content reaches 16 MiB"},
		{"fits the storage, padding ends at 16 MiB", limit - 10, true, "its 24-bit root length wraps"},
	};
	for (const size_case &c : cases) {
		SCOPED_TRACE(c.title);
		auto add = [&](blob_buf *b) {
			// This asks for one byte less than 16 MiB in total, and rounding to 256-byte steps
			// makes it the full 16 MiB. The add then finds room without growing, so the refusal in
			// the growth path is never reached.
			if (c.storage_first)
				blob_buf_grow(b, BLOB_ATTR_LEN_MASK - b->buflen);
			return blob_put(b, BLOB_ATTR_BINARY, payload.data(), c.payload);
		};
		// Outcomes other than these two are patterns matched against the message of the aborting
		// child process.
		if (strcmp(c.outcome, "ok") == 0 || strcmp(c.outcome, "refused") == 0) {
			BlobBuf m;
			blob_attr *attr = add(&m.b);
			EXPECT_EQ(attr != nullptr, strcmp(c.outcome, "ok") == 0);
			// A refused add must leave the root as it was, with only its 4-byte header.
			EXPECT_EQ(blob_raw_len(m.b.head), attr ? 4 + 4 + c.payload : 4u);
		} else {
			EXPECT_DEATH({
				BlobBuf m;
				add(&m.b);
			}, c.outcome);
		}
	}
}

// A nest that cannot be opened leaves the buffer without a current container, as in the real
// library, where the next add or the close crashes: here each stops with a message.
TEST(BlobBufDeathTest, FailedNestLeavesNoContainer)
{
	// 243 letters and a NUL make 244 bytes, plus 8 for the headers and 4 for the root: exactly
	// 256. The nest that follows finds no room even for its own header.
	std::string text(243, 't');
	auto failed_nest = [&](CappedBuf &m) {
		blobmsg_add_string(&m.b, "f", text.c_str());
		return blob_nest_start(&m.b, 1);
	};
	{
		CappedBuf m(256);
		EXPECT_EQ(failed_nest(m), nullptr);
		EXPECT_EQ(m.b.head, nullptr);
		// blob_buf_init makes it usable again.
		ASSERT_EQ(blob_buf_init(&m.b, 0), 0);
		// The add succeeds because init has set the root as the current container again.
		EXPECT_EQ(blob_put_u8(&m.b, 4, 1) != nullptr, true);
	}
	EXPECT_DEATH({
		CappedBuf m(256);
		failed_nest(m);
		blob_put_u8(&m.b, 4, 1);
	}, "blob_new: the blob_buf has no current container");
	EXPECT_DEATH({
		CappedBuf m(256);
		void *cookie = failed_nest(m);
		blob_nest_end(&m.b, cookie);
	}, "blob_nest_end: closing a nest whose open failed");
	EXPECT_DEATH({
		CappedBuf m(256);
		failed_nest(m);
		blobmsg_open_table(&m.b, "t");
	}, "no current container");
}

TEST(BlobBuf, StringBufferAndPrintfCommitOnlyTheText)
{
	BlobBuf m;
	// The returned pointer leads straight to the value area. Write the text and commit it before
	// any other add, which could move the storage or use the same space.
	char *s = (char *)blobmsg_alloc_string_buffer(&m.b, "p", 100);
	ASSERT_NE(s, nullptr);
	// reserved space is not part of the message yet
	EXPECT_EQ(blob_len(m.b.head), 0u);
	strcpy(s, "ab");
	blobmsg_add_string_buffer(&m.b);
	// Only the text and its NUL are committed, not the 100 bytes reserved: 4 + 4 + 3 = 0x0b.
	EXPECT_EQ(hex_words(m.b.head), "00000010 8300000b 00017000 61620000");

	std::string longtext(1000, 'x');
	// The result is the text length without the NUL, 1000 + 1 + 2. The text exceeds the initial
	// 256 bytes, so the buffer has to grow on the way.
	EXPECT_EQ(blobmsg_printf(&m.b, "q", "%s-%d", longtext.c_str(), 42), 1003);
	blob_attr *tb[2];
	const blobmsg_policy pol[2] = {{"p", BLOBMSG_TYPE_STRING}, {"q", BLOBMSG_TYPE_STRING}};
	// The parser takes the root's payload and its length, not the root attribute itself.
	ASSERT_EQ(blobmsg_parse(pol, 2, tb, blob_data(m.b.head), blob_len(m.b.head)), 0);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "ab");
	EXPECT_EQ(std::string(blobmsg_get_string(tb[1])), longtext + "-42");
}

TEST(BlobmsgNames, ANameOverTheSixteenBitLengthAborts)
{
	// A plain fork: the emulator cannot run the test program again.
	GTEST_FLAG_SET(death_test_style, "fast");
	blob_buf b = {};
	blobmsg_buf_init(&b);
	// The name length field has 16 bits, so 65535 is the largest value it can hold and 65536 would
	// wrap to 0.
	std::string longest(65535, 'n');
	EXPECT_EQ(blobmsg_add_u8(&b, longest.c_str(), 1), 0);
	struct blob_attr *first = static_cast<struct blob_attr *>(blob_data(b.head));
	EXPECT_EQ(blobmsg_namelen(static_cast<struct blobmsg_hdr *>(blob_data(first))), 65535);
	std::string over(65536, 'n');
	// The aborting add happens in the child, so the parent's buffer is unchanged and still has to
	// be freed.
	EXPECT_DEATH(blobmsg_add_u8(&b, over.c_str(), 1), "name of 65536 bytes");
	blob_buf_free(&b);
}

TEST(BlobmsgAccess, GettersDecodeBigEndianAndCastWidens)
{
	BlobBuf m;
	blobmsg_add_u8(&m.b, "u8", 200);
	blobmsg_add_u16(&m.b, "u16", 40000);
	blobmsg_add_u32(&m.b, "u32", 0xfffffffeu);
	blobmsg_add_u64(&m.b, "u64", 0x8000000000000001ULL);
	blobmsg_add_double(&m.b, "dbl", 2.25);
	blobmsg_add_string(&m.b, "str", "v");

	// The position of an entry in the policy is the index of its result in tb, so the two must be
	// kept in step.
	const blobmsg_policy pol[] = {
		{"u8", BLOBMSG_TYPE_INT8}, {"u16", BLOBMSG_TYPE_INT16}, {"u32", BLOBMSG_TYPE_INT32},
		{"u64", BLOBMSG_TYPE_INT64}, {"dbl", BLOBMSG_TYPE_DOUBLE}, {"str", BLOBMSG_TYPE_STRING},
	};
	blob_attr *tb[6];
	ASSERT_EQ(blobmsg_parse(pol, 6, tb, blob_data(m.b.head), blob_len(m.b.head)), 0);
	EXPECT_EQ(blobmsg_get_u8(tb[0]), 200);
	EXPECT_TRUE(blobmsg_get_bool(tb[0]));
	EXPECT_EQ(blobmsg_get_u16(tb[1]), 40000);
	EXPECT_EQ(blobmsg_get_u32(tb[2]), 0xfffffffeu);
	EXPECT_EQ(blobmsg_get_u64(tb[3]), 0x8000000000000001ULL);
	EXPECT_EQ(blobmsg_get_double(tb[4]), 2.25);

	// The unsigned cast extends the stored bits with zeros, the signed cast with the sign of the
	// stored width: one byte 200 reads as 200 or as 200 - 256 = -56. Types that are not integers
	// give 0, so a result of 0 alone does not prove that an integer was there.
	EXPECT_EQ(blobmsg_cast_u64(tb[0]), 200u);
	EXPECT_EQ(blobmsg_cast_s64(tb[0]), -56);
	EXPECT_EQ(blobmsg_cast_s64(tb[1]), -25536);
	EXPECT_EQ(blobmsg_cast_s64(tb[2]), -2);
	EXPECT_EQ(blobmsg_cast_u64(tb[2]), 0xfffffffeu);
	EXPECT_EQ(blobmsg_cast_u64(tb[5]), 0u);
	EXPECT_EQ(blobmsg_cast_s64(tb[4]), 0);

	EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
	// The data length of a string includes its NUL, so "v" counts 2.
	EXPECT_EQ(blobmsg_data_len(tb[5]), 2u);
	EXPECT_EQ(blobmsg_type(tb[5]), BLOBMSG_TYPE_STRING);
}

TEST(BlobmsgAccess, AddBlobCopiesTypeNameAndValue)
{
	BlobBuf src, dst;
	void *t = blobmsg_open_table(&src.b, "tab");
	blobmsg_add_string(&src.b, "k", "v");
	blobmsg_close_table(&src.b, t);
	blob_attr *attr = (blob_attr *)blob_data(src.b.head);
	ASSERT_EQ(blobmsg_add_blob(&dst.b, attr), 0);
	// A table is copied with its children as one value, so the whole message matches and not just
	// the outer header.
	EXPECT_EQ(hex_words(dst.b.head), hex_words(src.b.head));
}

TEST(BlobmsgAccess, ForEachIsNullSafeAndWorksOnPlainContainers)
{
	blob_attr *cur;
	size_t rem;
	int n = 0;
	blobmsg_for_each_attr(cur, (blob_attr *)nullptr, rem) n++;
	blob_for_each_attr(cur, (blob_attr *)nullptr, rem) n++;
	EXPECT_EQ(n, 0);

	BlobBuf m;
	blobmsg_add_u8(&m.b, "a", 1);
	blobmsg_add_u8(&m.b, "b", 0);
	// The root has no name header, so iteration must start right after the 4-byte header; skipping
	// a name here would misread the first child.
	blobmsg_for_each_attr(cur, m.b.head, rem) n++;
	EXPECT_EQ(n, 2);
}

// Raw attributes and the verdicts of blobmsg_check_attr(attr, name=false) and (attr, name=true).
struct CheckCase {
	const char *what;
	const char *words;
	bool without_name;
	bool with_name;
};

// The length in the first word decides most rows: an INT32 with an empty name needs 4 + 4 + 4 =
// 0x0c, so 0x0b and 0x0d both fail. Integers need their exact size, whereas a double only needs at
// least 8 bytes, so 12 pass and 7 do not. Without the flag bit there is no name, which is why the
// plain rows fail as soon as a name is required.
const CheckCase check_cases[] = {
	{"raw length below header size", "83000003", false, false},
	{"raw length zero", "80000000", false, false},
	{"plain string passes only when no name is required", "03000007 61620000", true, false},
	{"plain int32", "05000008 00000001", true, false},
	{"plain unterminated string", "03000007 61626300", false, false},
	{"extended payload shorter than name length field", "85000005 00000000", false, false},
	{"empty name accepted unless a name is required", "87000009 00000000 01000000", true, false},
	{"named u8", "87000009 00016100 01000000", true, true},
	{"payload shorter than name header", "83000008 00056162", false, false},
	{"name without NUL", "83000010 00026162 58000000 78797a00", false, false},
	{"id 9 is beyond the last type", "89000008 00000000", false, false},
	{"id 0x7f", "ff000008 00000000", false, false},
	{"array children are not examined", "81000010 00000000 ffffffff ffffffff", true, false},
	{"table children are not examined", "82000010 00016100 00000001 00000000", true, true},
	{"unspec with no value", "80000008 00000000", true, false},
	{"unspec with 3 bytes", "8000000b 00000000 01020300", true, false},
	{"int8 of 1 byte", "87000009 00000000 05000000", true, false},
	{"int8 of 2 bytes", "8700000a 00000000 01020000", false, false},
	{"int8 of 0 bytes", "87000008 00000000", false, false},
	{"int16 of 2 bytes", "8600000a 00000000 12340000", true, false},
	{"int16 of 3 bytes", "8600000b 00000000 12345600", false, false},
	{"int32 of 4 bytes", "8500000c 00000000 00000007", true, false},
	{"int32 of 3 bytes", "8500000b 00000000 00000700", false, false},
	{"int32 of 5 bytes", "8500000d 00000000 00000007 01000000", false, false},
	{"int64 of 8 bytes", "84000010 00000000 00000000 00000001", true, false},
	{"int64 of 12 bytes", "84000014 00000000 00000000 00000001 00000000", false, false},
	{"double of 8 bytes", "88000010 00000000 3ff00000 00000000", true, false},
	{"double of 12 bytes", "88000014 00000000 3ff00000 00000000 00000000", true, false},
	{"double of 7 bytes", "8800000f 00000000 3ff00000 000000", false, false},
	{"empty string", "83000009 00000000 00000000", true, false},
	{"string of no bytes", "83000008 00000000", false, false},
	{"unterminated string", "8300000b 00000000 61626300", false, false},
	{"string with trailing NUL after NUL", "8300000c 00000000 61620000", true, false},
};

TEST(BlobmsgCheckAttr, VerdictTable)
{
	for (const auto &c : check_cases) {
		// r owns the words that attr() points to, so it has to outlive both checks. It also keeps
		// one zero word behind the given bytes.
		raw_attr r(c.words);
		EXPECT_EQ(blobmsg_check_attr(r.attr(), false), c.without_name) << c.what << " (name=false)";
		EXPECT_EQ(blobmsg_check_attr(r.attr(), true), c.with_name) << c.what << " (name=true)";
	}
}

TEST(BlobmsgCheckAttr, BoundedLengthRules)
{
	// The attribute is 0x10 = 16 bytes long. A bound above that is accepted, one byte less is not,
	// and 3 bytes cannot even hold the header word with the length.
	raw_attr r("83000010 00026162 00000000 78797a00");
	EXPECT_TRUE(blobmsg_check_attr_len(r.attr(), true, 16));
	EXPECT_TRUE(blobmsg_check_attr_len(r.attr(), true, 100));
	EXPECT_FALSE(blobmsg_check_attr_len(r.attr(), true, 15));
	EXPECT_FALSE(blobmsg_check_attr_len(r.attr(), false, 3));
}

struct ArrayCase {
	const char *what;
	void (*build)(blob_buf *);
	// The type wanted of the children; BLOBMSG_TYPE_UNSPEC accepts children of any type.
	int type;
	int expect;
};

// Children of a table must have names, children of an array need not. One child that fails turns
// the whole result into -1, not into a smaller count.
const ArrayCase array_cases[] = {
	{"table of named children",
	 [](blob_buf *b) { void *c = blobmsg_open_table(b, "t"); blobmsg_add_u8(b, "a", 1); blobmsg_add_string(b, "s", "x"); blobmsg_close_table(b, c); },
	 BLOBMSG_TYPE_UNSPEC, 2},
	{"table child without a name",
	 [](blob_buf *b) { void *c = blobmsg_open_table(b, "t"); blobmsg_add_u8(b, "a", 1); blobmsg_add_u8(b, "", 1); blobmsg_close_table(b, c); },
	 BLOBMSG_TYPE_UNSPEC, -1},
	{"array accepts named children",
	 [](blob_buf *b) { void *c = blobmsg_open_array(b, "a"); blobmsg_add_u8(b, "named", 1); blobmsg_add_u8(b, nullptr, 1); blobmsg_close_array(b, c); },
	 BLOBMSG_TYPE_UNSPEC, 2},
	{"array of the wanted type",
	 [](blob_buf *b) { void *c = blobmsg_open_array(b, "a"); blobmsg_add_u32(b, nullptr, 1); blobmsg_add_u32(b, nullptr, 2); blobmsg_close_array(b, c); },
	 BLOBMSG_TYPE_INT32, 2},
	{"array with a child of another type",
	 [](blob_buf *b) { void *c = blobmsg_open_array(b, "a"); blobmsg_add_u32(b, nullptr, 1); blobmsg_add_string(b, nullptr, "2"); blobmsg_close_array(b, c); },
	 BLOBMSG_TYPE_INT32, -1},
	{"empty array",
	 [](blob_buf *b) { void *c = blobmsg_open_array(b, "a"); blobmsg_close_array(b, c); },
	 BLOBMSG_TYPE_STRING, 0},
	{"not a container",
	 [](blob_buf *b) { blobmsg_add_u32(b, "n", 1); },
	 BLOBMSG_TYPE_UNSPEC, -1},
	{"grandchildren are not examined",
	 [](blob_buf *b) {
		 void *c = blobmsg_open_array(b, "a");
		 void *t = blobmsg_open_table(b, nullptr);
		 blobmsg_add_u8(b, "", 1);	// nameless in a table: invalid one level down
		 blobmsg_close_table(b, t);
		 blobmsg_close_array(b, c);
	 },
	 BLOBMSG_TYPE_UNSPEC, 1},
};

TEST(BlobmsgCheckArray, ChildCountOrFailure)
{
	for (const auto &c : array_cases) {
		BlobBuf m;
		c.build(&m.b);
		blob_attr *attr = (blob_attr *)blob_data(m.b.head);
		EXPECT_EQ(blobmsg_check_array(attr, c.type), c.expect) << c.what;
		// The list check is the yes-or-no form of the count, so an empty array with its count of 0
		// passes.
		EXPECT_EQ(blobmsg_check_attr_list(attr, c.type), c.expect >= 0) << c.what;
	}
}

// blobmsg_parse
struct Parsed {
	// The pointers in tb lead into this buffer, so they hold only until it is changed or
	// destroyed.
	BlobBuf m;
	blob_attr *tb[8];
	int ret = 0;

	// n may be at most 8, the size of tb. Slots from n on keep the marker address and must not be
	// read.
	int parse(const blobmsg_policy *pol, int n)
	{
		for (auto &t : tb)
			t = (blob_attr *)0x1;	// must be cleared by the parser
		ret = blobmsg_parse(pol, n, tb, blob_data(m.b.head), blob_len(m.b.head));
		return ret;
	}
};

TEST(BlobmsgParse, EmptyTableIsAnErrorWithAllSlotsCleared)
{
	Parsed p;
	const blobmsg_policy pol[2] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_STRING}};
	EXPECT_EQ(p.parse(pol, 2), -EINVAL);
	EXPECT_EQ(p.tb[0], nullptr);
	EXPECT_EQ(p.tb[1], nullptr);

	blob_attr *tb[1] = {(blob_attr *)0x1};
	// A null data pointer is refused even with a length of 16, and the slot is still cleared
	// before the return.
	EXPECT_EQ(blobmsg_parse(pol, 1, tb, nullptr, 16), -EINVAL);
	EXPECT_EQ(tb[0], nullptr);
}

TEST(BlobmsgParse, WrongTypeIsIgnoredAndALaterFittingOneIsTaken)
{
	Parsed p;
	blobmsg_add_string(&p.m.b, "a", "7");
	blobmsg_add_u32(&p.m.b, "a", 7);
	blobmsg_add_u32(&p.m.b, "b", 1);
	const blobmsg_policy pol[2] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_STRING}};
	// Name and type must both match for a slot to be filled, so the string "a" leaves it free for
	// the integer. The unmatched b is no error: the call returns 0 and callers have to test each
	// slot for null.
	ASSERT_EQ(p.parse(pol, 2), 0);
	ASSERT_NE(p.tb[0], nullptr);
	EXPECT_EQ(blobmsg_type(p.tb[0]), BLOBMSG_TYPE_INT32);
	EXPECT_EQ(blobmsg_get_u32(p.tb[0]), 7u);
	EXPECT_EQ(p.tb[1], nullptr);
}

TEST(BlobmsgParse, FirstOfRepeatedNamesWins)
{
	Parsed p;
	blobmsg_add_u32(&p.m.b, "a", 1);
	blobmsg_add_u32(&p.m.b, "a", 2);
	const blobmsg_policy pol[1] = {{"a", BLOBMSG_TYPE_INT32}};
	// A filled slot is not overwritten by a later attribute of the same name; blob_parse does the
	// opposite.
	ASSERT_EQ(p.parse(pol, 1), 0);
	EXPECT_EQ(blobmsg_get_u32(p.tb[0]), 1u);
}

TEST(BlobmsgParse, UnknownAndNearMissNamesAreIgnored)
{
	Parsed p;
	blobmsg_add_u32(&p.m.b, "zz", 1);
	blobmsg_add_u32(&p.m.b, "ab", 2);
	blobmsg_add_u32(&p.m.b, "abc", 3);
	blobmsg_add_u32(&p.m.b, "", 4);
	// Names are compared over their full length: "ab" does not match "a", and "abc" does not match
	// "abcd" although it is a prefix of it.
	const blobmsg_policy pol[3] = {{"a", BLOBMSG_TYPE_INT32}, {"abcd", BLOBMSG_TYPE_INT32}, {"abc", BLOBMSG_TYPE_INT32}};
	ASSERT_EQ(p.parse(pol, 3), 0);
	EXPECT_EQ(p.tb[0], nullptr);
	EXPECT_EQ(p.tb[1], nullptr);
	ASSERT_NE(p.tb[2], nullptr);
	EXPECT_EQ(blobmsg_get_u32(p.tb[2]), 3u);
}

TEST(BlobmsgParse, UnspecAcceptsAnyTypeAndCastAcceptsOnlyIntegers)
{
	Parsed p;
	blobmsg_add_string(&p.m.b, "s", "x");
	blobmsg_add_u8(&p.m.b, "i8", 0xff);
	blobmsg_add_u16(&p.m.b, "i16", 0xfffe);
	blobmsg_add_u64(&p.m.b, "i64", 5);
	blobmsg_add_double(&p.m.b, "d", 1);
	// Both entries for s see the same string: UNSPEC takes it, the cast does not. The cast accepts
	// 8, 16 and 64 bits alike, and the value must then be read with blobmsg_cast_s64 or
	// blobmsg_cast_u64, since the stored width varies.
	const blobmsg_policy pol[6] = {
		{"s", BLOBMSG_TYPE_UNSPEC}, {"s", BLOBMSG_CAST_INT64}, {"i8", BLOBMSG_CAST_INT64},
		{"i16", BLOBMSG_CAST_INT64}, {"i64", BLOBMSG_CAST_INT64}, {"d", BLOBMSG_CAST_INT64},
	};
	ASSERT_EQ(p.parse(pol, 6), 0);
	EXPECT_NE(p.tb[0], nullptr);
	EXPECT_EQ(p.tb[1], nullptr);
	ASSERT_NE(p.tb[2], nullptr);
	EXPECT_EQ(blobmsg_cast_s64(p.tb[2]), -1);
	ASSERT_NE(p.tb[3], nullptr);
	EXPECT_EQ(blobmsg_cast_s64(p.tb[3]), -2);
	ASSERT_NE(p.tb[4], nullptr);
	EXPECT_EQ(blobmsg_cast_u64(p.tb[4]), 5u);
	EXPECT_EQ(p.tb[5], nullptr);
}

TEST(BlobmsgParse, SeveralEntriesMayTakeTheSameAttribute)
{
	Parsed p;
	blobmsg_add_u32(&p.m.b, "x", 9);
	// An attribute is tried against every entry and not only up to the first match, so two slots
	// can share one pointer. An entry with a null name matches nothing and keeps its slot null.
	const blobmsg_policy pol[3] = {{"x", BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_INT32}, {"x", BLOBMSG_TYPE_UNSPEC}};
	ASSERT_EQ(p.parse(pol, 3), 0);
	EXPECT_NE(p.tb[0], nullptr);
	EXPECT_EQ(p.tb[1], nullptr);
	EXPECT_EQ(p.tb[0], p.tb[2]);
}

TEST(BlobmsgParse, PlainAttributesAreSkipped)
{
	Parsed p;
	// Without the flag bit there is no name to match, so the parser steps over this attribute,
	// even though its id equals the wanted type, and reports no error.
	blob_put_u32(&p.m.b, BLOBMSG_TYPE_INT32, 5);
	blobmsg_add_u32(&p.m.b, "a", 6);
	const blobmsg_policy pol[1] = {{"a", BLOBMSG_TYPE_INT32}};
	ASSERT_EQ(p.parse(pol, 1), 0);
	EXPECT_EQ(blobmsg_get_u32(p.tb[0]), 6u);
}

TEST(BlobmsgParse, MalformedAttributeAbortsWithPartialResult)
{
	Parsed p;
	blobmsg_add_u32(&p.m.b, "a", 1);
	blobmsg_add_field(&p.m.b, BLOBMSG_TYPE_STRING, "bad", "abc", 3);	// no NUL
	blobmsg_add_u32(&p.m.b, "b", 2);
	const blobmsg_policy pol[2] = {{"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_INT32}};
	// Attributes are checked in order and parsing stops at the first bad one: a is already stored,
	// b is never reached. On -1 the slots are a partial result, so check the return value before
	// using them.
	EXPECT_EQ(p.parse(pol, 2), -1);
	EXPECT_NE(p.tb[0], nullptr);
	EXPECT_EQ(p.tb[1], nullptr);
}

TEST(BlobmsgParse, ParseAttrReadsTheChildrenOfATable)
{
	BlobBuf m;
	void *t = blobmsg_open_table(&m.b, "inner");
	blobmsg_add_string(&m.b, "k", "v");
	blobmsg_close_table(&m.b, t);
	const blobmsg_policy pol[1] = {{"k", BLOBMSG_TYPE_STRING}};
	blob_attr *tb[1];
	// This form takes the table attribute itself and finds its payload, so the name header is
	// skipped for the caller.
	ASSERT_EQ(blobmsg_parse_attr(pol, 1, tb, (blob_attr *)blob_data(m.b.head)), 0);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "v");
}

TEST(BlobParse, LastOccurrenceWinsAndTypeRulesFilter)
{
	BlobBuf m;
	blob_put_u32(&m.b, 1, 10);
	blob_put_u32(&m.b, 1, 11);
	blob_put_u8(&m.b, 2, 1);		// wrong size for INT32
	blob_put_string(&m.b, 3, "ok");
	blob_put(&m.b, 4, "no", 2);		// unterminated STRING
	blob_put_u32(&m.b, 9, 1);		// beyond max
	// The index is the attribute id, not a name, so entry 0 only fills the place of an id that
	// this message does not use.
	const blob_attr_info info[5] = {
		{}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
		{BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr},
	};
	blob_attr *tb[5];
	// The result counts filled slots and not accepted attributes: id 1 fits twice but counts once,
	// and id 3 makes it 2. Attributes that do not fit are dropped without stopping the parse.
	EXPECT_EQ(blob_parse(m.b.head, tb, info, 5), 2);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(blob_get_u32(tb[1]), 11u);
	EXPECT_EQ(tb[2], nullptr);
	EXPECT_STREQ(blob_get_string(tb[3]), "ok");
	EXPECT_EQ(tb[4], nullptr);
}

TEST(BlobCheckType, IntegersNeedExactSizes)
{
	// The rest of the array is zero, so the first NUL is at index 3: a length of 4 includes it and
	// a length of 3 does not.
	const char buf[16] = "abc";
	EXPECT_TRUE(blob_check_type(buf, 4, BLOB_ATTR_STRING));
	EXPECT_FALSE(blob_check_type(buf, 3, BLOB_ATTR_STRING));
	EXPECT_FALSE(blob_check_type(buf, 0, BLOB_ATTR_STRING));
	EXPECT_TRUE(blob_check_type(buf, 1, BLOB_ATTR_INT8));
	EXPECT_FALSE(blob_check_type(buf, 2, BLOB_ATTR_INT8));
	EXPECT_TRUE(blob_check_type(buf, 8, BLOB_ATTR_INT64));
	EXPECT_FALSE(blob_check_type(buf, 9, BLOB_ATTR_INT64));
	// A double has only a lower limit of 8 bytes, unlike the integers above.
	EXPECT_TRUE(blob_check_type(buf, 9, BLOB_ATTR_DOUBLE));
	EXPECT_FALSE(blob_check_type(buf, 7, BLOB_ATTR_DOUBLE));
	EXPECT_TRUE(blob_check_type(buf, 0, BLOB_ATTR_BINARY));
	EXPECT_FALSE(blob_check_type(buf, 0, BLOB_ATTR_LAST));
}

TEST(BlobUtil, MemdupEqualAndBlobcmp)
{
	BlobBuf m;
	blobmsg_add_string(&m.b, "k", "value");
	blob_attr *a = (blob_attr *)blob_data(m.b.head);
	// The copy lives in its own heap block, so changing it leaves the message alone, and it has to
	// be released with free.
	blob_attr *copy = blob_memdup(a);
	ASSERT_NE(copy, nullptr);
	EXPECT_TRUE(blob_attr_equal(a, copy));
	EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
	EXPECT_FALSE(blob_attr_equal(a, nullptr));
	((char *)blobmsg_data(copy))[0] = 'V';
	// One changed payload byte is enough to differ, although header, name and length are still the
	// same.
	EXPECT_FALSE(blob_attr_equal(a, copy));
	free(copy);
}

}  // namespace

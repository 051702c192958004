// text_file_base64_test.cpp - trimming, line counting and Base64 encoding of the library's general helpers
#include "scratch.h"

#include "tarnlet-agent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// ---- tl_string_trim -------------------------------------------------------

struct TrimCase {
	// Doubles as the test name, so it may hold just letters, digits and underscores and must be
	// unique in the list.
	const char *label;
	std::string input;   // may hold bytes after the terminator on purpose
	size_t offset;       // where the result must point
	std::string buffer;  // whole buffer afterwards
};

void PrintTo(const TrimCase &c, std::ostream *os) { *os << c.label; }

class StringTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(StringTrim, PointsAtFirstNonWhiteAndCutsTrailingWhite)
{
	const TrimCase &c = GetParam();
	// The trim writes into its argument, so it gets a writable copy. Copying by iterators keeps
	// zero bytes inside the input, and the terminator is added separately.
	std::vector<char> buf(c.input.begin(), c.input.end());
	buf.push_back('\0');
	char *result = tl_string_trim(buf.data());
	EXPECT_EQ(result, buf.data() + c.offset);
	// Compares the full input length, not up to the first NUL, so bytes behind the new terminator
	// count too. In "  ab c \t\n" the space at index 6 becomes NUL while the tab and newline after
	// it stay.
	EXPECT_EQ(std::string(buf.data(), c.input.size()), c.buffer);
}

// Expected buffers with an inner NUL carry an explicit length, since a std::string built from a
// plain literal would stop at that NUL. An input of spaces alone yields a pointer to its
// terminator (offset 3 of 3) and no write at all.
INSTANTIATE_TEST_SUITE_P(
	Cases, StringTrim,
	::testing::Values(
		TrimCase{"empty", "", 0, ""},
		TrimCase{"three_spaces_write_nothing", "   ", 3, "   "},
		TrimCase{"both_ends", std::string("  ab c \t\n"), 2, std::string("  ab c\0\t\n", 9)},
		TrimCase{"no_outer_white", "ab c", 0, "ab c"},
		TrimCase{"single_char", "x", 0, "x"},
		TrimCase{"leading_only", "\t\nx", 2, "\t\nx"},
		TrimCase{"trailing_only", "x  ", 0, std::string("x\0 ", 3)},
		TrimCase{"all_six_white_chars", "\v\f\r \t\nx\v\f\r \t\n", 6,
			 std::string("\v\f\r \t\nx\0\f\r \t\n", 13)},
		TrimCase{"high_bytes_are_not_white", "\xa0x\x85", 0, "\xa0x\x85"},
		TrimCase{"inner_white_kept", " a \t b ", 1, std::string(" a \t b\0", 7)}),
	[](const auto &info) { return std::string(info.param.label); });

// ---- tl_file_line_count ---------------------------------------------------

struct LineCase {
	// Used as the test name as well, under the same limits as in TrimCase.
	const char *label;
	std::string content;
	int count;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.label; }

class FileLineCount : public ::testing::TestWithParam<LineCase> {};

TEST_P(FileLineCount, CountsFirstLineAndEveryLaterNonBlankLine)
{
	ScratchDir dir;
	std::string path = dir.file("f", GetParam().content);
	// Taken after the scratch file exists, so the comparison covers the counting call alone.
	int before = open_fd_count();
	EXPECT_EQ(tl_file_line_count(path.c_str()), GetParam().count);
	EXPECT_EQ(open_fd_count(), before);
}

// The first line counts even when blank or absent, so an empty file gives 1. Later lines count if
// they hold something other than white space: "\n \n\nb" has a blank first line (1), two skipped
// blank lines and then b, which makes 2. The 10000-character line must count once, however the
// file is read in pieces.
INSTANTIATE_TEST_SUITE_P(
	Cases, FileLineCount,
	::testing::Values(
		LineCase{"empty_file", "", 1},
		LineCase{"one_line_no_newline", "abc", 1},
		LineCase{"one_line", "abc\n", 1},
		LineCase{"one_line_then_blank_lines", "abc\n\n \n\t\n\n", 1},
		LineCase{"white_space_only", "  \n\t\n \n", 1},
		LineCase{"single_newline", "\n", 1},
		LineCase{"two_lines", "a\nb\n", 2},
		LineCase{"two_lines_no_final_newline", "a\nb", 2},
		LineCase{"blank_lines_between", "a\n\n  \n\nb\n\n", 2},
		LineCase{"empty_first_line_counts", "\nb\n", 2},
		LineCase{"blank_first_lines_count_once", "\n \n\nb", 2},
		LineCase{"indented_lines", "a\n  b\n\tc\n", 3},
		LineCase{"crlf_line_ends", "a\r\nb\r\nc\r\n", 3},
		LineCase{"long_lines", std::string(10000, 'x') + "\n" + std::string(7000, 'y') + "\n", 2},
		LineCase{"many_lines", [] {
				 std::string s;
				 for (int i = 0; i < 5000; i++)
					 s += "line " + std::to_string(i) + "\n";
				 return s;
			 }(), 5000}),
	[](const auto &info) { return std::string(info.param.label); });

TEST(FileLineCountFailure, MissingFileGivesMinusOne)
{
	ScratchDir dir;
	// The result -1 keeps a file that cannot be opened apart from an empty one, which gives 1.
	EXPECT_EQ(tl_file_line_count((dir.path + "/missing").c_str()), -1);
}

TEST(FileLineCountFailure, DirectoryEndsWithMinusOneAndClosesTheStream)
{
	ScratchDir dir;
	int before = open_fd_count();
	// On Linux a directory opens for reading but the read fails, so this reaches the error path
	// behind a successful open, where the stream still has to be closed.
	EXPECT_EQ(tl_file_line_count(dir.path.c_str()), -1);
	EXPECT_EQ(open_fd_count(), before);
}

// ---- tl_base64_encode -----------------------------------------------------

struct Base64Case {
	// Test name; the encoded text below leaves out the terminator, so the smallest sufficient
	// buffer is one byte larger than it.
	const char *label;
	std::string input;
	std::string encoded;
};

void PrintTo(const Base64Case &c, std::ostream *os) { *os << c.label; }

class Base64Encode : public ::testing::TestWithParam<Base64Case> {};

// This value is neither a Base64 character nor NUL, so an encoder write into the guard area always
// changes it.
constexpr unsigned char guard_byte = 0xA5;
constexpr size_t guard_len = 16;

// Encodes into a buffer of out_size bytes followed by guard bytes; returns the result.
int encode_guarded(const std::string &in, size_t out_size, std::vector<unsigned char> &buf)
{
	// Refills the whole buffer on each call, so nothing from an earlier encoding remains. The
	// guard area also keeps the data pointer valid when out_size is 0.
	buf.assign(out_size + guard_len, guard_byte);
	return tl_base64_encode(in.data(), in.size(), reinterpret_cast<char *>(buf.data()), out_size);
}

TEST_P(Base64Encode, EncodesWithPaddingAndTerminator)
{
	const Base64Case &c = GetParam();
	std::vector<unsigned char> buf;
	size_t needed = c.encoded.size() + 1;
	ASSERT_EQ(encode_guarded(c.input, needed, buf), 0);
	// Reads up to the first NUL, so a terminator in the wrong place shows up as a wrong string.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data())), c.encoded);
	for (size_t i = needed; i < buf.size(); i++)
		ASSERT_EQ(buf[i], guard_byte) << "byte " << i << " written past out_size";
}

TEST_P(Base64Encode, LargerBufferWritesOnlyEncodingAndTerminator)
{
	const Base64Case &c = GetParam();
	std::vector<unsigned char> buf;
	size_t needed = c.encoded.size() + 1;
	ASSERT_EQ(encode_guarded(c.input, needed + 8, buf), 0);
	EXPECT_EQ(buf[needed - 1], '\0');
	for (size_t i = needed; i < buf.size(); i++)
		ASSERT_EQ(buf[i], guard_byte) << "byte " << i << " written after the terminator";
}

TEST_P(Base64Encode, TooSmallBufferHoldsPrefixAndNothingAtOrPastOutSize)
{
	const Base64Case &c = GetParam();
	// The last size equals the text length: every character fits but the terminator does not, and
	// that still counts as failure.
	for (size_t out_size = 0; out_size <= c.encoded.size(); out_size++) {
		SCOPED_TRACE("out_size " + std::to_string(out_size));
		std::vector<unsigned char> buf;
		EXPECT_EQ(encode_guarded(c.input, out_size, buf), -1);
		// Built with an explicit length because a failed call leaves no terminator. For "f" with
		// out_size 2 the buffer must hold "Zg".
		EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), out_size),
			  c.encoded.substr(0, out_size));
		for (size_t i = out_size; i < buf.size(); i++)
			ASSERT_EQ(buf[i], guard_byte) << "byte " << i << " written at or past out_size";
	}
}

// The inputs cover all three remainders modulo 3, hence zero, one and two padding signs. In
// every_sextet, 48 bytes make 384 bits or 64 groups of six, one for each letter of the alphabet in
// order.
INSTANTIATE_TEST_SUITE_P(
	Rfc4648AndBinary, Base64Encode,
	::testing::Values(
		Base64Case{"empty", "", ""},
		Base64Case{"f", "f", "Zg=="},
		Base64Case{"fo", "fo", "Zm8="},
		Base64Case{"foo", "foo", "Zm9v"},
		Base64Case{"foob", "foob", "Zm9vYg=="},
		Base64Case{"fooba", "fooba", "Zm9vYmE="},
		Base64Case{"foobar", "foobar", "Zm9vYmFy"},
		Base64Case{"abc", "abc", "YWJj"},
		Base64Case{"zero_bytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
		Base64Case{"all_ones", "\xff\xff\xff", "////"},
		Base64Case{"last_two_letters", "\xfb\xff", "+/8="},
		Base64Case{"high_and_low", std::string("\x00\xff\x10\x80", 4), "AP8QgA=="},
		Base64Case{"every_sextet", std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f"
					   "\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
					   "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
					   "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf", 48),
			   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"}),
	[](const auto &info) { return std::string(info.param.label); });

TEST(Base64EncodeLimits, AbcNeedsFiveBytes)
{
	char out[8];
	memset(out, 'Z', sizeof(out));
	EXPECT_EQ(tl_base64_encode("abc", 3, out, 4), -1);
	// Four characters fill the allowed space and the fifth byte keeps its 'Z', so no terminator
	// was written past the limit.
	EXPECT_EQ(std::string(out, 5), "YWJjZ");
	memset(out, 'Z', sizeof(out));
	EXPECT_EQ(tl_base64_encode("abc", 3, out, 2), -1);
	EXPECT_EQ(std::string(out, 3), "YWZ");
	EXPECT_EQ(tl_base64_encode("abc", 3, out, 5), 0);
	EXPECT_STREQ(out, "YWJj");
}

TEST(Base64EncodeLimits, EmptyInputWritesOnlyTerminatorOrNothing)
{
	// The second byte lies outside the given size of 1 and must survive the call.
	char out[2] = {'Z', 'Z'};
	EXPECT_EQ(tl_base64_encode("", 0, out, 1), 0);
	EXPECT_EQ(out[0], '\0');
	EXPECT_EQ(out[1], 'Z');
	out[0] = 'Z';
	EXPECT_EQ(tl_base64_encode("", 0, out, 0), -1);
	EXPECT_EQ(out[0], 'Z');
}

TEST(Base64EncodeLimits, LongInputMatchesBlockwiseEncoding)
{
	// 3000 bytes: 1000 groups, each "foo" -> "Zm9v".
	std::string in, expected;
	// Groups of three bytes encode independently and without padding, so the expected text is a
	// plain repetition.
	for (int i = 0; i < 1000; i++) {
		in += "foo";
		expected += "Zm9v";
	}
	std::vector<char> out(expected.size() + 1);
	ASSERT_EQ(tl_base64_encode(in.data(), in.size(), out.data(), out.size()), 0);
	EXPECT_EQ(std::string(out.data()), expected);
	// One byte less has room for all 4000 characters but not for the terminator.
	EXPECT_EQ(tl_base64_encode(in.data(), in.size(), out.data(), out.size() - 1), -1);
}

} // namespace

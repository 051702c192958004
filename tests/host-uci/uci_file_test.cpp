// Tests of the configuration file parser: every valid form, the quirks, and malformed files
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uci.h>

#include "uci_test_support.h"

namespace {

// A string literal that may hold NUL bytes.
#define BYTES(s) std::string(s, sizeof(s) - 1)

// One row of the table of valid files. The name becomes part of the test name, so it must be
// unique and hold only characters that GoogleTest accepts there.
struct FileCase
{
	const char *name;
	// A std::string rather than a C string, because some rows hold NUL bytes that must reach the
	// file.
	std::string contents;
	// Expected result of ucitest::dump: a line "name type" for each section, with "anonymous"
	// added for generated names, then its options indented by two spaces. Lists appear as
	// [one,two]. Backslashes, newlines and control characters are escaped, while bytes from 0x80
	// up stay as they are.
	const char *dump;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const FileCase &c, std::ostream *os)
{
	*os << c.name;
}

// The format written by the uci tool on commit.
constexpr const char *COMMITTED = "\n"
	"config a 'x'\n"
	"\toption p 'q'\n"
	"\toption v 'it'\\''s a \"test\" \\ with\n"
	"newline'\n"
	"\tlist l 'one'\n"
	"\tlist l 'two'\n"
	"\n"
	"config anon\n"
	"\n"
	"config typ 'y'\n"
	"\n";

// Generated names are "cfg", the section's position in hex with at least two digits, then four
// digits that agree for sections of one type: two iface sections in second and third place become
// cfg02a57d and cfg03a57d. Named sections count for the position as well. A semicolon right after
// a quoted value or after a space starts a new statement, but one glued to unquoted text drops the
// rest of the line: "option semi x; option b y" sets only semi.
const FileCase valid_files[] = {
	{"EmptyFile", "", ""},
	{"BlankAndCommentLines", "\n   \n\t\n# comment\n  # indented comment\n#config t n\n\t#option a b\n", ""},
	{"NamedSectionWithOptions", "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '10.0.0.1'\n",
	 "lan interface\n  proto=static\n  ipaddr=10.0.0.1\n"},
	{"CommitFormat", COMMITTED,
	 "x a\n  p=q\n  v=it's a \"test\" \\\\ with\\nnewline\n  l=[one,two]\n"
	 "cfg0222f1 anon anonymous\ny typ\n"},
	{"OneLetterKeywords", "c t n\no a 1\nl b 2\np other\n", "n t\n  a=1\n  b=[2]\n"},
	{"KeywordSeparatedByTab", "config\tt\tn\n\toption\ta\t1\n\tlist\tb\t2\n", "n t\n  a=1\n  b=[2]\n"},
	{"PackageLineIsIgnored", "package other\nconfig t n\n", "n t\n"},
	{"TypeMayHoldPunctuation", "config a.b-c n1\nconfig \"a'b\" n2\nconfig 'x:y/z' n3\n",
	 "n1 a.b-c\nn2 a'b\nn3 x:y/z\n"},
	{"DigitsOnlyName", "config t 123\n", "123 t\n"},
	{"AnonymousSectionsGetGeneratedNames", "config a x\nconfig iface\nconfig iface ''\nconfig b\n",
	 "x a\ncfg02a57d iface anonymous\ncfg03a57d iface anonymous\ncfg04b607 b anonymous\n"},
	{"ReopenedSectionIsMerged", "config t n\n\toption a 1\nconfig u m\nconfig t n\n\toption b 2\n",
	 "n t\n  a=1\n  b=2\nm u\n"},
	{"MissingOrEmptyValueIsIgnored",
	 "config t n\n\toption a x\n\toption a ''\n\toption a\n\toption b \"\"\n\toption c\n\tlist l x\n\toption l ''\n",
	 "n t\n  a=x\n  l=[x]\n"},
	{"RepeatedOptionKeepsItsPlace", "config t n\n\toption a 1\n\toption b 2\n\toption a 3\n",
	 "n t\n  a=3\n  b=2\n"},
	{"OptionReplacesList", "config t n\n\tlist a 1\n\tlist a 2\n\toption b x\n\toption a y\n",
	 "n t\n  a=y\n  b=x\n"},
	{"ListTakesOverAStringOption", "config t n\n\toption a x\n\toption b z\n\tlist a y\n\tlist a w\n",
	 "n t\n  a=[x,y,w]\n  b=z\n"},
	{"EmptyListItems", "config t n\n\tlist a ''\n\tlist a b\n\tlist a \"\"\n", "n t\n  a=[,b,]\n"},
	{"AdjacentPiecesConcatenate", "config t n\n\toption v foo\"bar\"'baz'\n\toption w 'a'b\n",
	 "n t\n  v=foobarbaz\n  w=ab\n"},
	{"SingleQuotesHaveNoEscapes", "config t n\n\toption v 'a\\nb\\\\\"'\n", "n t\n  v=a\\\\nb\\\\\\\\\"\n"},
	{"DoubleQuotesTakeTheNextCharacterLiterally", "config t n\n\toption v \"a\\\"b\\\\c\\nd\\'e\\#f\"\n",
	 "n t\n  v=a\"b\\\\cnd'e#f\n"},
	{"BackslashOutsideQuotes", "config t n\n\toption v a\\ b\\#c\\;d\\'e\\\"\n", "n t\n  v=a b#c;d'e\"\n"},
	{"QuotedValuesSpanLines", "config t n\n\toption v 'line1\nline2'\n\toption w \"x\n y\"\n\toption z after\n",
	 "n t\n  v=line1\\nline2\n  w=x\\n y\n  z=after\n"},
	{"BackslashAtLineEndJoinsLines",
	 "config t n\n\toption v abc\\\ndef\n\toption w \"ab\\\n  cd\"\n\toption x ab\\\r\ncd\r\n\toption y \"a\\\r\nb\"\n",
	 "n t\n  v=abcdef\n  w=ab  cd\n  x=abcd\n  y=ab\n"},
	{"CrLfLineEnds", "config t n\r\n\toption a 'b'\r\n\tlist c d\r\n\r\nconfig u\r\n",
	 "n t\n  a=b\n  c=[d]\ncfg02b61a u anonymous\n"},
	{"OtherWhitespaceSeparatesArguments", "config t n\n\toption a\v1\f \n", "n t\n  a=1\n"},
	{"HashStartsACommentAnywhere",
	 "config t n # comment\n\toption unq a#b\n\toption q 'a#b'\n\toption dq \"a#b\"\n\toption c x #y z\n"
	 "\toption d 'x'#y z\n\toption e #x\n",
	 "n t\n  unq=a\n  q=a#b\n  dq=a#b\n  c=x\n  d=x\n"},
	{"SemicolonSeparatesStatements",
	 "config t n\n\toption p 'q';option r s\n\toption p2 q2 ; option r2 s2\n\toption p3 \"q\";o r3 s;\n",
	 "n t\n  p=q\n  r=s\n  p2=q2\n  r2=s2\n  p3=q\n  r3=s\n"},
	{"SemicolonAfterUnquotedTextDropsTheRest",
	 "config t n\n\toption semi x; option b y\nconfig u m; option c z\n\toption d w\n",
	 "n t\n  semi=x\nm u\n  d=w\n"},
	{"QuotedSemicolonIsText", "config t n\n\toption v 'a;b' \n", "n t\n  v=a;b\n"},
	{"ControlCharactersInValues", std::string("config t n\n\toption v 'a\x01\x7f\x1b b'\n"),
	 "n t\n  v=a\\x01\\x7f\\x1b b\n"},
	{"EightBitValues", "config t n\n\toption v '\xc3\xbc\xff'\n", "n t\n  v=\xc3\xbc\xff\n"},
	{"LastLineWithoutNewline", "config t n\n\toption a b", "n t\n  a=b\n"},
	{"NulByteEndsItsLine", BYTES("config t n\n\toption a b\0 junk 'x\n\toption c d\n"), "n t\n  a=b\n  c=d\n"},
	{"SemicolonThenCommentEndsALine", "config t n\n\toption a 'b'; # c\n", "n t\n  a=b\n"},
};

// One row of the table of malformed files. Reason and line can be left open on their own, for
// input where only the failure itself or its reason is to be pinned down.
struct BadFileCase
{
	const char *name;
	std::string contents;
	// nullptr: any reason.
	const char *reason;
	// 0: any line.
	int line;
};

// Prints a failing row by its name, as for the valid files.
void PrintTo(const BadFileCase &c, std::ostream *os)
{
	*os << c.name;
}

// A keyword needs whitespace after it to be recognised: "config" alone is an invalid command,
// while "config " is recognised and then lacks arguments. A semicolon demands another statement,
// so one that ends a line is an invalid command too, unless a comment follows it, as in the last
// row of the valid files. Rows whose statement or quote runs over several lines mostly leave the
// line open with 0.
const BadFileCase bad_files[] = {
	{"KeywordAlone", "config\n", "invalid command", 1},
	{"OptionKeywordAlone", "config t n\n\toption\n", "invalid command", 2},
	{"ListKeywordWithCrLf", "config t n\r\n\tlist\r\n", "invalid command", 2},
	{"UppercaseKeyword", "CONFIG t n\n", "invalid command", 1},
	{"KeywordWithSuffix", "configx t n\n", "invalid command", 1},
	{"UnknownKeyword", "config t n\nbogus x\n", "invalid command", 2},
	{"OneLetterAlone", "config t n\no\n", "invalid command", 2},
	{"KeywordGluedToSemicolon", "config;t n\n", "invalid command", 1},
	{"KeywordAtEndOfFile", "config t n\noption", nullptr, 2},
	{"MissingType", "config \n", "insufficient arguments", 1},
	{"EmptyType", "config '' n\n", nullptr, 1},
	{"TypeWithSpace", "config 'a b' n\n", "invalid character in type field", 1},
	{"TypeWithControlCharacter", "config \"a\tb\"\n", "invalid character in type field", 1},
	{"NameWithDash", "config t a-b\n", "invalid character in name field", 1},
	{"NameWithDot", "config t 'a.b'\n", "invalid character in name field", 1},
	{"SectionReopenedWithAnotherType", "config t a\nconfig u a\n",
	 "section of different type overwrites prior section with same name", 2},
	{"OptionBeforeTheFirstSection", "package p\noption a b\n",
	 "option/list command found before the first section", 2},
	{"ListBeforeTheFirstSection", "list a b\nconfig t n\n",
	 "option/list command found before the first section", 1},
	{"TooManyConfigArguments", "config t n x\n", "too many arguments", 1},
	{"TooManyOptionArguments", "config t n\n\toption a b c\n", "too many arguments", 2},
	{"TooManyListArguments", "config t n\n\tlist a b 'c'\n", "too many arguments", 2},
	{"OptionNameWithDash", "config t n\n\toption a-b c\n", "invalid character in name field", 2},
	{"QuotedOptionNameWithSpace", "config t n\n\toption 'a b' c\n", "invalid character in name field", 2},
	{"OptionWithoutName", "config t n\n\toption \n", "insufficient arguments", 2},
	{"PackageWithoutName", "package \n", "insufficient arguments", 1},
	{"PackageWithTwoNames", "package a b\n", "too many arguments", 1},
	{"UnterminatedSingleQuote", "config t n\n\toption v 'abc\n\toption w x\n", "EOF with unterminated '", 0},
	{"UnterminatedDoubleQuote", "config t n\n\toption v \"abc\n", "EOF with unterminated \"", 0},
	{"BackslashAtEndOfFileInDoubleQuotes", "config t n\n\toption v \"abc\\", "EOF with unterminated \"", 0},
	{"JoinedLineKeepsItsLeadingWhitespace", "config t n\n\toption v abc\\\n  def\n", "too many arguments", 0},
	{"BadStatementAfterSemicolon", "config t n\n\toption a 'b'; bogus\n", "invalid command", 2},
	{"SemicolonEndingALine", "config t n\n\toption output_json '/x';\n\toption b c\n", "invalid command", 2},
	{"SpacedSemicolonEndingALine", "config t n\n\toption a b ;  \t\n", "invalid command", 2},
	{"SemicolonEndingTheFile", "config t n\n\toption a \"b\";", "invalid command", 2},
	{"SemicolonAfterASectionEndingALine", "config t n ;\n", "invalid command", 1},
	{"NulByteInsideAQuote", BYTES("config t n\n\toption a 'b\0c'\n"), nullptr, 2},
	{"NulByteInContinuedQuote", BYTES("config t n\n\toption a 'b\nc\0'\n"), nullptr, 0},
};

// GoogleTest builds a new fixture for each row, so no row sees packages or errors left by another.
class UciFile : public testing::TestWithParam<FileCase>
{
protected:
	ucitest::Config config_;
};

TEST_P(UciFile, LoadsAsTheRealParserDoes)
{
	const FileCase &c = GetParam();
	config_.write("conf", c.contents);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_OK) << ucitest::error_text(config_.ctx(), "load");
	ASSERT_NE(p, nullptr);
	// The name comes from the file name. The row with "package other" in its contents gets here
	// too and must still give "conf".
	EXPECT_STREQ(p->e.name, "conf");
	EXPECT_EQ(p->e.type, UCI_TYPE_PACKAGE);
	EXPECT_EQ(p->ctx, config_.ctx());
	// One side is a std::string, so this compares the text and not the pointers.
	EXPECT_EQ(p->path, config_.dir().path() + "/conf");
	EXPECT_EQ(ucitest::dump(p), c.dump);
}

// The generator replaces the default numeric suffix with the row's name, so a failure can be told
// from the test name alone.
INSTANTIATE_TEST_SUITE_P(Valid, UciFile, testing::ValuesIn(valid_files),
			 [](const testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

class UciBadFile : public testing::TestWithParam<BadFileCase>
{
protected:
	ucitest::Config config_;
};

TEST_P(UciBadFile, IsAParseError)
{
	const BadFileCase &c = GetParam();
	config_.write("conf", c.contents);
	// A pointer that is neither null nor valid: the check for nullptr below passes only if
	// uci_load writes to p on failure as well.
	uci_package *p = reinterpret_cast<uci_package *>(1);
	EXPECT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_ERR_PARSE);
	EXPECT_EQ(config_.ctx()->err, UCI_ERR_PARSE);
	EXPECT_EQ(p, nullptr);
	// A package that failed to parse must not stay in the context's list.
	EXPECT_TRUE(uci_list_empty(&config_.ctx()->root));
	std::string expected = "Parse error (";
	if (c.reason != nullptr)
		expected += std::string(c.reason) + ") at line ";
	if (c.reason != nullptr && c.line != 0)
		expected += std::to_string(c.line) + ", byte ";
	// Without a prefix the message starts directly with the error text, so StartsWith can be
	// applied to it as it is.
	EXPECT_THAT(ucitest::error_text(config_.ctx(), nullptr), testing::StartsWith(expected));
}

INSTANTIATE_TEST_SUITE_P(Malformed, UciBadFile, testing::ValuesIn(bad_files),
			 [](const testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

class UciLoad : public testing::Test
{
protected:
	ucitest::Config config_;
};

TEST_F(UciLoad, NewContextReadsTheSystemConfiguration)
{
	// A context of its own, because the fixture's context already points to a temporary directory.
	// It has to be freed here by hand.
	uci_context *ctx = uci_alloc_context();
	ASSERT_NE(ctx, nullptr);
	EXPECT_STREQ(ctx->confdir, "/etc/config");
	EXPECT_STREQ(ctx->savedir, "/tmp/.uci");
	// The two flags combined with | form an int, so the enum is converted to int for the
	// comparison.
	EXPECT_EQ(static_cast<int>(ctx->flags), UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
	EXPECT_TRUE(uci_list_empty(&ctx->root));
	EXPECT_EQ(ctx->err, UCI_OK);
	uci_free_context(ctx);
}

TEST_F(UciLoad, ConfdirIsCopied)
{
	std::string dir = config_.dir().path();
	config_.write("conf", "config t n\n");
	// A null directory is refused, and the call after it shows that the context can still be used.
	EXPECT_EQ(uci_set_confdir(config_.ctx(), nullptr), UCI_ERR_INVAL);
	ASSERT_EQ(uci_set_confdir(config_.ctx(), dir.c_str()), UCI_OK);
	EXPECT_NE(config_.ctx()->confdir, dir.c_str());
	// Overwrites the caller's string after the call. Had the context kept only the pointer, the
	// load below would look in the wrong directory.
	dir.assign("/nonexistent");
	// The package pointer is optional; with nullptr the package is still loaded into the context.
	EXPECT_EQ(uci_load(config_.ctx(), "conf", nullptr), UCI_OK);
}

TEST_F(UciLoad, MissingFileIsNotFound)
{
	// Preset to a non-null value, so that the check below proves the output is cleared when the
	// file is missing.
	uci_package *p = reinterpret_cast<uci_package *>(1);
	EXPECT_EQ(uci_load(config_.ctx(), "nosuch", &p), UCI_ERR_NOTFOUND);
	EXPECT_EQ(config_.ctx()->err, UCI_ERR_NOTFOUND);
	EXPECT_EQ(p, nullptr);
	// The prefix and its colon appear only if a prefix is passed; the next line checks the text
	// without one.
	EXPECT_EQ(ucitest::error_text(config_.ctx(), "uci"), "uci: Entry not found");
	EXPECT_EQ(ucitest::error_text(config_.ctx(), nullptr), "Entry not found");
}

TEST_F(UciLoad, SecondLoadOfAPackageIsADuplicate)
{
	config_.write("conf", "config t n\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_OK);
	uci_package *again = reinterpret_cast<uci_package *>(1);
	EXPECT_EQ(uci_load(config_.ctx(), "conf", &again), UCI_ERR_DUPLICATE);
	EXPECT_EQ(again, nullptr);
	EXPECT_EQ(ucitest::error_text(config_.ctx(), "uci"), "uci: Duplicate entry");
	// The refused second load leaves the first package in place and at the same address.
	EXPECT_EQ(uci_lookup_package(config_.ctx(), "conf"), p);

	// Unloading frees the name for another load. It also invalidates p, which the next call sets
	// again.
	ASSERT_EQ(uci_unload(config_.ctx(), p), UCI_OK);
	EXPECT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_OK);
}

TEST_F(UciLoad, PathNamesThePackageAfterTheFile)
{
	ucitest::TempDir other;
	// This directory is not the context's confdir, so the load can succeed only by taking the
	// argument as a path.
	std::string path = other.write("extra", "config t n\n\toption a b\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), path.c_str(), &p), UCI_OK);
	// Just the last path component becomes the package name, while p->path keeps the full path.
	EXPECT_STREQ(p->e.name, "extra");
	EXPECT_EQ(p->path, path);
	EXPECT_EQ(ucitest::dump(p), "n t\n  a=b\n");
}

TEST_F(UciLoad, OverrideDirectoryTakesPrecedence)
{
	ucitest::TempDir override_dir;
	config_.write("conf", "config t base\n");
	config_.write("only", "config t base\n");
	// "conf" exists in both directories with different section names, and "only" just in the base
	// directory, so the dump tells which file was read.
	override_dir.write("conf", "config t override\n");
	ASSERT_EQ(uci_set_conf2dir(config_.ctx(), override_dir.path().c_str()), UCI_OK);

	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_OK);
	// The override file replaces the base file as a whole. If the two were merged, the section
	// "base" would be listed here too.
	EXPECT_EQ(ucitest::dump(p), "override t\n");
	EXPECT_TRUE(p->uses_conf2);
	// A package missing from the override directory falls back to confdir, and uses_conf2 stays
	// false for it.
	ASSERT_EQ(uci_load(config_.ctx(), "only", &p), UCI_OK);
	EXPECT_EQ(ucitest::dump(p), "base t\n");
	EXPECT_FALSE(p->uses_conf2);
}

TEST_F(UciLoad, ParseErrorTellsReasonAndLine)
{
	config_.write("conf", "config t n\n\n\toption a b c\n");
	EXPECT_EQ(uci_load(config_.ctx(), "conf", nullptr), UCI_ERR_PARSE);
	// MatchesRegex must match the whole text, so the line number is fixed while the byte position
	// may be any number. Blank lines count towards the line number.
	EXPECT_THAT(ucitest::error_text(config_.ctx(), "uci"),
		    testing::MatchesRegex("uci: Parse error \\(too many arguments\\) at line 3, byte [0-9]+"));

	// The next call clears the error.
	config_.write("ok", "config t n\n");
	EXPECT_EQ(uci_load(config_.ctx(), "ok", nullptr), UCI_OK);
	EXPECT_EQ(ucitest::error_text(config_.ctx(), "uci"), "uci: Success");
}

TEST_F(UciLoad, WithoutStrictModeBadLinesAreSkipped)
{
	// Clears just the strict flag and keeps the others; the cast is needed because the result of &
	// is an int.
	config_.ctx()->flags = static_cast<uci_flags>(config_.ctx()->flags & ~UCI_FLAG_STRICT);
	config_.write("conf", "config t n\nbogus\n\toption a b\n\toption c d e\n\toption 'x y' z\n\toption f g\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_OK);
	// What a bad line leaves behind depends on the error. "bogus" and the option with the invalid
	// name 'x y' leave nothing, but "option c d e" still sets c=d and only its extra argument is
	// dropped.
	EXPECT_EQ(ucitest::dump(p), "n t\n  a=b\n  c=d\n  f=g\n");
}

// Runs fn with stderr going to a file and returns what was written.
template <typename Fn>
std::string captured_stderr(const ucitest::TempDir &dir, Fn fn)
{
	std::string path = dir.write("stderr", "");
	// Text still buffered for the real stderr has to go out first, or it would end up in the file.
	fflush(stderr);
	// Descriptor 2 itself is redirected, not a C++ stream, so output that the library writes
	// through C stdio is caught too. The duplicate keeps the original target for restoring it
	// later.
	int saved = dup(2);
	int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	dup2(fd, 2);
	// Descriptor 2 now refers to the file as well, so the first descriptor is no longer needed.
	close(fd);
	fn();
	// Must come before the restore: anything still buffered would otherwise go to the real stderr
	// and be missing from the result.
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	FILE *f = fopen(path.c_str(), "r");
	std::string text;
	char buf[512];
	size_t n;
	// fread returns 0 at the end of the file, which ends the loop; an empty file gives an empty
	// string.
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		text.append(buf, n);
	fclose(f);
	return text;
}

TEST_F(UciLoad, PerrorFlagPrintsEveryParseError)
{
	uci_context *ctx = config_.ctx();
	ctx->flags = static_cast<uci_flags>((ctx->flags & ~UCI_FLAG_STRICT) | UCI_FLAG_PERROR);
	config_.write("conf", "bogus\nconfig t n\n\toption a b\nalso bad\n");
	uci_package *p = nullptr;
	// The lambda captures by reference, so p is set for the checks that follow.
	std::string printed = captured_stderr(config_.dir(), [&] {
		EXPECT_EQ(uci_load(ctx, "conf", &p), UCI_OK);
	});
	EXPECT_THAT(printed, testing::MatchesRegex("Parse error \\(invalid command\\) at line 1, byte [0-9]+\n"
						   "Parse error \\(invalid command\\) at line 4, byte [0-9]+\n"));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(ucitest::dump(p), "n t\n  a=b\n");
}

TEST_F(UciLoad, PerrorPrintsPrefixAndText)
{
	// This failure leaves its code in the context, and both uci_perror calls below print it. The
	// second one shows that printing does not clear the error.
	EXPECT_EQ(uci_load(config_.ctx(), "nosuch", nullptr), UCI_ERR_NOTFOUND);
	EXPECT_EQ(captured_stderr(config_.dir(), [&] { uci_perror(config_.ctx(), "uci"); }),
		  "uci: Entry not found\n");
	EXPECT_EQ(captured_stderr(config_.dir(), [&] { uci_perror(config_.ctx(), nullptr); }),
		  "Entry not found\n");
}

TEST_F(UciLoad, LongValuesAndManySections)
{
	// Longer than the largest piece taken from it, which is 300 * 50 = 15000 characters.
	std::string big(20000, 'v');
	std::string text;
	// Section i gets a value of (i + 1) * 50 characters, so lengths run from 50 to 15000 and each
	// section can be recognised by its length.
	for (int i = 0; i < 300; i++)
		text += "config t\n\toption v '" + big.substr(0, static_cast<size_t>(i + 1) * 50) + "'\n";
	config_.write("conf", text);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "conf", &p), UCI_OK);
	int n = 0;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		uci_section *s = uci_to_section(e);
		// Sections are visited in file order, so n is also the index used when the text was built.
		// A lost, swapped or shortened value changes the length.
		EXPECT_EQ(strlen(uci_lookup_option_string(config_.ctx(), s, "v")), static_cast<size_t>(n + 1) * 50);
		n++;
	}
	EXPECT_EQ(n, 300);
	// The section counter goes past two hex digits.
	char path[] = "conf.@t[-1]";
	uci_ptr ptr;
	// Index -1 is the last section, number 300, which is 12c in hex. The name is therefore "cfg",
	// "12c" and the four digits b619 for the type, one character longer than names with a
	// two-digit position.
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_OK);
	EXPECT_STREQ(ptr.section, "cfg12cb619");
}

} // namespace

// uci_options_test.cpp - reading UCI options as strings and integers from a real configuration directory
#include "scratch.h"

#include "tarnlet-agent.h"

#include <uci.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *config_text =
	"config agent\n"
	"\toption output_json '/etc/tarnlet_feed'\n"
	"\toption interval '30'\n"
	"\toption word 'abc'\n"
	"\toption mixed '42abc'\n"
	"\toption negative ' -7'\n"
	"\toption zero '0'\n"
	"\toption huge '99999999999'\n"
	"\toption hugeneg '-99999999999'\n"
	"\tlist servers 'a'\n"
	"\tlist servers 'b'\n"
	"\tlist servers 'c'\n"
	"\n"
	"config agent 'second'\n"
	"\toption name 'two'\n"
	"\toption spaced '  padded text  '\n"
	"\n"
	"config other\n"
	"\toption name 'three'\n";

class UciOptions : public ::testing::Test {
protected:
	ScratchDir dir;
	struct uci_context *uci = nullptr;

	void SetUp() override
	{
		dir.file("tltest", config_text);
		dir.file("broken", "config agent\n\toption 'unterminated\n");
		uci = uci_alloc_context();
		ASSERT_NE(uci, nullptr);
		ASSERT_EQ(uci_set_confdir(uci, dir.path.c_str()), 0);
		ASSERT_EQ(uci_set_savedir(uci, dir.dir("save").c_str()), 0);
	}
	void TearDown() override
	{
		if (uci)
			uci_free_context(uci);
	}

	// The string result as std::string, or "<null>"; the path buffer must stay as it was.
	std::string get(const char *path)
	{
		std::string keep = path;
		std::string buf = path; // writable, in case the lookup were handed the caller's string
		char *value = tl_uci_get_string(uci, buf.data());
		EXPECT_EQ(buf, keep) << "path modified";
		if (value == nullptr)
			return "<null>";
		std::string s = value;
		free(value);
		return s;
	}
};

TEST_F(UciOptions, StringOptionIsCopied)
{
	EXPECT_EQ(get("tltest.@agent[0].output_json"), "/etc/tarnlet_feed");
	EXPECT_EQ(get("tltest.second.name"), "two");
	EXPECT_EQ(get("tltest.@agent[1].name"), "two");
	EXPECT_EQ(get("tltest.@agent[-1].name"), "two");
	EXPECT_EQ(get("tltest.@[2].name"), "three");
	EXPECT_EQ(get("tltest.second.spaced"), "  padded text  ");
}

TEST_F(UciOptions, ReturnedStringBelongsToTheCaller)
{
	char *a = tl_uci_get_string(uci, "tltest.second.name");
	char *b = tl_uci_get_string(uci, "tltest.second.name");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	a[0] = 'X';
	free(a);
	EXPECT_EQ(get("tltest.second.name"), "two");
	free(b);
}

TEST_F(UciOptions, NothingForListsMissingPartsAndBadPaths)
{
	for (const char *path : {
		     "tltest.@agent[0].servers", // list option
		     "tltest.@agent[0].missing", // existing section, no such option
		     "tltest.nosection.name",    // missing section
		     "tltest.@agent[7].name",    // index out of range
		     "tltest.@nothing[0].name",  // no section of that type
		     "nopackage.a.b",            // missing package
		     "broken.@agent[0].x",       // package that does not parse
		     "tltest",                   // package only
		     "tltest.second",            // section only
		     "tltest.@agent.name",       // malformed extended section
		     "tltest.a.b.c.d",           // too many parts
		     "",                         // empty path
	     }) {
		SCOPED_TRACE(path);
		EXPECT_EQ(get(path), "<null>");
	}
}

TEST_F(UciOptions, PackageStaysLoadedAfterLookup)
{
	EXPECT_EQ(get("tltest.second.name"), "two");
	struct uci_package *p = nullptr;
	EXPECT_EQ(uci_load(uci, "tltest", &p), UCI_ERR_DUPLICATE);
}

TEST_F(UciOptions, IntegerAsAtoiReadsIt)
{
	struct {
		const char *path;
		int value;
	} cases[] = {
		{"tltest.@agent[0].interval", 30},
		{"tltest.@agent[0].mixed", 42},     // digits, then letters
		{"tltest.@agent[0].word", 0},       // letters only
		{"tltest.@agent[0].negative", -7},  // blank, minus, digit
		{"tltest.@agent[0].zero", 0},
		{"tltest.@agent[0].missing", 0},    // same as a stored zero
		{"tltest.@agent[0].servers", 0},    // list: no string value
		{"nopackage.a.b", 0},
		{"tltest.@agent[0].huge", INT_MAX}, // beyond int: clamped, not wrapped
		{"tltest.@agent[0].hugeneg", INT_MIN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		std::string buf = c.path;
		EXPECT_EQ(tl_uci_get_int(uci, buf.data()), c.value);
		EXPECT_EQ(buf, c.path);
	}
}

} // namespace

// Tests of uci_export: the format the uci tool commits, and reading it back
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uci.h>

#include "uci_test_support.h"

namespace {

// Expected text of an export without the package header. It opens with one newline, and each
// section ends with a blank line. A quote inside a value closes the string, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s.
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

class UciExport : public testing::Test
{
protected:
	// Writes the file, then loads it by name. A failed load is recorded without stopping the test
	// and gives nullptr, so callers assert on the result before using it.
	uci_package *load(const std::string &name, const std::string &contents)
	{
		config_.write(name, contents);
		uci_package *p = nullptr;
		EXPECT_EQ(uci_load(config_.ctx(), name.c_str(), &p), UCI_OK)
			<< ucitest::error_text(config_.ctx(), name.c_str());
		return p;
	}
	ucitest::Config config_;
};

TEST_F(UciExport, CommittedFileIsWrittenBackByteForByte)
{
	uci_package *p = load("conf", COMMITTED);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(ucitest::export_text(config_.ctx(), p, false), COMMITTED);
	EXPECT_EQ(ucitest::export_text(config_.ctx(), p, true), std::string("package conf\n") + COMMITTED);
}

TEST_F(UciExport, AnyInputIsWrittenInTheCommittedForm)
{
	// The second "config a x" reopens the first section and adds nothing, so it must not show up
	// in the export.
	uci_package *p = load("conf",
		"package conf\n"
		"config a x ; option p \"q\"\n"
		"  option v it\\'s\\ a\\ \"\\\"test\\\"\"' \\ with\n"
		"newline'\n"
		"list l one # first\n"
		"l l two\n"
		"c anon\n"
		"config typ y\n"
		"config a x\n");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(ucitest::export_text(config_.ctx(), p, false), COMMITTED);
}

TEST_F(UciExport, EmptyPackageIsOneNewline)
{
	uci_package *p = load("conf", "# nothing\n");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(ucitest::export_text(config_.ctx(), p, false), "\n");
}

TEST_F(UciExport, AnonymousSectionsAreNamedOnRequest)
{
	uci_package *p = load("conf", "config a x\nconfig anon\n\tlist l ''\n");
	ASSERT_NE(p, nullptr);
	// C++ does not turn the int result of | back into the enum, hence the cast.
	config_.ctx()->flags = static_cast<uci_flags>(config_.ctx()->flags | UCI_FLAG_EXPORT_NAME);
	EXPECT_EQ(ucitest::export_text(config_.ctx(), p, false),
		  "\nconfig a 'x'\n\nconfig anon 'cfg0222f1'\n\tlist l ''\n\n");
}

TEST_F(UciExport, WithoutAPackageEveryLoadedPackageIsWritten)
{
	ASSERT_NE(load("one", "config a x\n"), nullptr);
	ASSERT_NE(load("two", "config b y\n"), nullptr);
	// With no package given, the packages come out in load order, and their header lines tell them
	// apart.
	EXPECT_EQ(ucitest::export_text(config_.ctx(), nullptr, true),
		  "package one\n\nconfig a 'x'\n\npackage two\n\nconfig b 'y'\n\n");
}

// Every file of the fuzzer's seed corpus loads, and what is written for it
// reads back into the same package.
TEST_F(UciExport, CorpusFilesReadBackFromTheirExport)
{
	std::string dir = std::string(TL_TEST_SOURCE_DIR) + "/corpus";
	DIR *d = opendir(dir.c_str());
	ASSERT_NE(d, nullptr) << dir;
	std::vector<std::string> names;
	while (struct dirent *entry = readdir(d)) {
		if (entry->d_name[0] != '.')
			names.push_back(entry->d_name);
	}
	closedir(d);
	// readdir gives no fixed order; sorting keeps runs and their traces comparable.
	std::sort(names.begin(), names.end());
	// An empty corpus would otherwise pass without testing anything.
	ASSERT_FALSE(names.empty());

	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		uci_package *p = nullptr;
		ASSERT_EQ(uci_load(config_.ctx(), (dir + "/" + name).c_str(), &p), UCI_OK)
			<< ucitest::error_text(config_.ctx(), name.c_str());
		std::string text = ucitest::export_text(config_.ctx(), p, false);
		std::string before = ucitest::dump(p);
		uci_package *again = load("again", text);
		ASSERT_NE(again, nullptr);
		// The dump includes generated names, so anonymous sections must get the same ones again.
		EXPECT_EQ(ucitest::dump(again), before);
		EXPECT_EQ(ucitest::export_text(config_.ctx(), again, false), text);
		// The next round loads "again" once more, which would be a duplicate if this one stayed
		// loaded.
		EXPECT_EQ(uci_unload(config_.ctx(), again), UCI_OK);
		EXPECT_EQ(uci_unload(config_.ctx(), p), UCI_OK);
	}
}

} // namespace

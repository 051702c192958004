// Tests of change files: staged commands applied on every load, the skip rules, the delta paths
#include <sys/stat.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <uci.h>

#include "uci_test_support.h"

namespace {

// Checks how staged changes are merged into a package while it loads. The table cases write a
// configuration and a change file of the same name in the save directory, load the package by name
// and compare a text dump of the result. Both files must be in place before the load, as that is
// when the changes are applied. The separate tests cover lookups that load the package themselves,
// the order of several delta directories, and loading by path.
struct ChangeCase
{
	const char *name;
	const char *config;
	// One command per line, applied from top to bottom. No prefix sets a value, + adds an
	// anonymous section, - deletes, | appends to a list, ~ removes from a list by value, @ renames
	// and ^ moves a section.
	const char *changes;
	// A line for each section, then its options indented, with lists in brackets.
	const char *dump;
};

// GoogleTest finds this by the argument's type and shows the case name in messages instead of the
// raw bytes of the struct.
void PrintTo(const ChangeCase &c, std::ostream *os)
{
	*os << c.name;
}

// In EveryCommand, list l starts as p, q, p; removing p drops both copies and appending r gives
// [q,r]. Section three must be renamed before the last line can address it as third, and the empty
// value there creates no option. In EmptyValuesAndListIndexesDelete, indexes count from 0, so '1'
// removes q, while 'x' is no index and changes nothing.
const ChangeCase change_cases[] = {
	// As the uci tool writes them for a file with one anonymous agent section.
	{"WrittenByTheTool", "\nconfig agent\n\toption output_json '/www/a.json'\n",
	 "tarnlet.cfg018054.output_json='/www/b c.json'\n+tarnlet.cfg028054='agent'\n-tarnlet.cfg028054\n"
	 "|tarnlet.cfg018054.extra='x'\n",
	 "cfg018054 agent anonymous\n  output_json=/www/b c.json\n  extra=[x]\n"},
	{"AddedSectionIsAnonymous", "config agent\n",
	 "+tarnlet.cfg028054='agent'\ntarnlet.cfg028054.x='1'\n",
	 "cfg018054 agent anonymous\ncfg028054 agent anonymous\n  x=1\n"},
	{"LinesThatDoNotApplyAreSkipped", "config agent main\n\toption a 1\n",
	 "other.main.a='2'\ntarnlet='x'\ntarnlet.@agent[0].a='3'\ntarnlet.main.b\ntarnlet.nosuch.c='4'\n"
	 "|tarnlet.main.l\n^tarnlet.main\n@tarnlet.main\n@tarnlet.main=bad-name\ntarnlet.main.a='\x01'\n"
	 "\n   \ntarnlet.main.d='ok'\n",
	 "main agent\n  a=1\n  d=ok\n"},
	{"EveryCommand",
	 "config a one\n\toption x 1\n\toption k 0\n\tlist l p\n\tlist l q\n\tlist l p\nconfig b two\n"
	 "config c three\n\toption y 2\n",
	 "tarnlet.one.x='10'\ntarnlet.four='d'\ntarnlet.two='bb'\n~tarnlet.one.l='p'\n|tarnlet.one.l='r'\n"
	 "-tarnlet.three.y\n@tarnlet.three='third'\n@tarnlet.one.x='xx'\n^tarnlet.four='0'\n"
	 "tarnlet.third.z=''\n",
	 "four d\none a\n  xx=10\n  k=0\n  l=[q,r]\ntwo bb\nthird c\n"},
	{"EmptyValuesAndListIndexesDelete",
	 "config a one\n\tlist l p\n\tlist l q\n\tlist l r\n\toption o v\nconfig b two\n",
	 "-tarnlet.one.l='1'\n-tarnlet.one.l='x'\ntarnlet.one.o=''\ntarnlet.two=''\n",
	 "one a\n  l=[p,r]\n"},
	{"QuotingAsInConfigurationFiles", "config a one\n\tlist l p\n\toption m 1\n",
	 "tarnlet.one.v='it'\\''s\ntwo'\ntarnlet.one.l='s'\ntarnlet.one.w=\"a\\\"b\" # comment\n",
	 "one a\n  l=s\n  m=1\n  v=it's\\ntwo\n  w=a\"b\n"},
};

class UciChangeFile : public testing::TestWithParam<ChangeCase>
{
protected:
	ucitest::Config config_;
};

TEST_P(UciChangeFile, IsAppliedWhenThePackageLoads)
{
	const ChangeCase &c = GetParam();
	config_.write("tarnlet", c.config);
	config_.write(std::string(ucitest::SAVE_DIR) + "/tarnlet", c.changes);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "tarnlet", &p), UCI_OK) << ucitest::error_text(config_.ctx(), "load");
	EXPECT_EQ(ucitest::dump(p), c.dump);
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Staged, UciChangeFile, testing::ValuesIn(change_cases),
			 [](const testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

std::string lookup_string(uci_context *ctx, const char *path)
{
	// The lookup splits its path in place, so it needs a writable copy that lives as long as ptr
	// is used.
	std::string copy = path;
	uci_ptr ptr = {};
	if (uci_lookup_ptr(ctx, &ptr, &copy[0], true) != UCI_OK || ptr.o == nullptr ||
	    ptr.o->type != UCI_TYPE_STRING)
		return "(none)";
	return ptr.o->v.string;
}

TEST(UciChangeFiles, ALookupSeesTheStagedValue)
{
	ucitest::Config config;
	config.write("tarnlet", "\nconfig agent\n\toption output_json '/www/a.json'\n");
	config.write(std::string(ucitest::SAVE_DIR) + "/tarnlet", "tarnlet.cfg018054.output_json='/www/b c.json'\n");
	// No explicit load comes first. The change names the section by its generated name and the
	// lookup by position, yet both mean the same section.
	EXPECT_EQ(lookup_string(config.ctx(), "tarnlet.@agent[0].output_json"), "/www/b c.json");
}

TEST(UciChangeFiles, DeltaPathsApplyInOrderWithTheSaveDirectoryLast)
{
	ucitest::Config config;
	config.write("tarnlet", "config agent main\n\toption x 0\n");
	std::string extra = config.dir().path() + "/extra";
	ASSERT_EQ(mkdir(extra.c_str(), 0700), 0);
	config.write("extra/tarnlet", "tarnlet.main.x='extra'\ntarnlet.main.y='extra'\n");
	config.write(std::string(ucitest::SAVE_DIR) + "/tarnlet", "tarnlet.main.x='saved'\n");
	ASSERT_EQ(uci_add_delta_path(config.ctx(), extra.c_str()), UCI_OK);
	EXPECT_EQ(uci_add_delta_path(config.ctx(), extra.c_str()), UCI_ERR_DUPLICATE);
	// Both directories set x and the save directory comes last, so its value wins; y is set in the
	// extra one alone and survives.
	EXPECT_EQ(lookup_string(config.ctx(), "tarnlet.main.x"), "saved");
	EXPECT_EQ(lookup_string(config.ctx(), "tarnlet.main.y"), "extra");
}

TEST(UciChangeFiles, APackageReadFromAPathTakesNoChanges)
{
	ucitest::Config config;
	std::string file = config.write("tarnlet", "config agent main\n\toption x 0\n");
	config.write(std::string(ucitest::SAVE_DIR) + "/tarnlet", "tarnlet.main.x='saved'\n");
	uci_package *p = nullptr;
	// The same two files loaded by name would give x=saved; loading by path leaves the 0.
	ASSERT_EQ(uci_load(config.ctx(), file.c_str(), &p), UCI_OK);
	EXPECT_EQ(ucitest::dump(p), "main agent\n  x=0\n");
}

} // namespace

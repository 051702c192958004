// Tests of uci_lookup_ptr: the result table for plain and extended paths, and how the path is cut apart
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uci.h>

#include "uci_test_support.h"

namespace {

// Sections in file order: lan, cfg02a57d (iface), wan, cfg04a57d (iface).
constexpr const char *NETWORK = R"(
config interface 'lan'
	option proto 'static'
	list dns '1.1.1.1'
	list dns '8.8.8.8'

config iface
	option name 'first'

config interface 'wan'
	option proto 'dhcp'

config iface
	option name 'second'

)";

// Marks "nothing expected" in the table. It is negative because 0 is a real value, UCI_TYPE_STRING
// among others.
constexpr int NONE = -1;
constexpr int DONE = uci_ptr::UCI_LOOKUP_DONE;
constexpr int COMPLETE = uci_ptr::UCI_LOOKUP_COMPLETE;
constexpr int EXTENDED = uci_ptr::UCI_LOOKUP_EXTENDED;

// One lookup with everything expected in the uci_ptr afterwards. The single letter members name
// the elements found, while the strings further down hold the parts of the path, which are set
// even for elements that do not exist.
struct LookupCase
{
	const char *name;
	const char *path;
	// Passed on as the last argument of uci_lookup_ptr; it permits references such as @iface[0].
	bool extended;
	// Expected both as the return value and as the error stored in the context.
	int ret;
	// COMPLETE is set only if the element asked for exists. A missing section or option still
	// returns UCI_OK, so callers have to look at this flag and not just at the return value.
	int flags;
	// The kind of element the path asks for, not the kind that was found: "net.lan.mtu" has the
	// target option although the search ends at the section.
	int target;
	// Element names found (nullptr: the pointer is NULL).
	const char *p;
	const char *s;
	const char *o;
	// Type of ptr.last (NONE: NULL) and its name.
	int last_type;
	// Compared only if last_type is not NONE. It names the deepest element that was found.
	const char *last;
	// The strings of the ptr after the call.
	const char *package;
	// For an extended reference that was found this is the real section name; if nothing matches,
	// it keeps the text of the reference, such as "@iface[2]".
	const char *section;
	const char *option;
	// Everything after the first equals sign, so "a.b=c" keeps its dot and its second equals sign.
	const char *value;
	// Expected kind of the option found, string or list; NONE skips the check.
	int option_type;
};

// Lets GoogleTest name a failing row instead of printing the bytes of the struct.
void PrintTo(const LookupCase &c, std::ostream *os)
{
	*os << c.name;
}

// An index counts from 0 among the sections of its type. "@iface[1]" is the second iface section,
// which is the fourth in the file and so has the generated name cfg04a57d. Named sections count
// too: "@interface[1]" is wan. Without a type all sections count, so "@[2]" is wan, behind lan and
// cfg02a57d. Negative indexes count from the end, with -1 as the last. With two iface sections, 2
// and -3 are out of range, which gives UCI_OK without COMPLETE.
const LookupCase lookup_cases[] = {
	{"Package", "net", true, UCI_OK, DONE | COMPLETE, UCI_TYPE_PACKAGE,
	 "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", nullptr, nullptr, nullptr, NONE},
	{"NamedSection", "net.lan", true, UCI_OK, DONE | COMPLETE, UCI_TYPE_SECTION,
	 "net", "lan", nullptr, UCI_TYPE_SECTION, "lan", "net", "lan", nullptr, nullptr, NONE},
	{"StringOption", "net.lan.proto", true, UCI_OK, DONE | COMPLETE, UCI_TYPE_OPTION,
	 "net", "lan", "proto", UCI_TYPE_OPTION, "proto", "net", "lan", "proto", nullptr, UCI_TYPE_STRING},
	{"ListOption", "net.lan.dns", true, UCI_OK, DONE | COMPLETE, UCI_TYPE_OPTION,
	 "net", "lan", "dns", UCI_TYPE_OPTION, "dns", "net", "lan", "dns", nullptr, UCI_TYPE_LIST},
	{"PlainLookupWithoutExtendedSyntax", "net.wan.proto", false, UCI_OK, DONE | COMPLETE, UCI_TYPE_OPTION,
	 "net", "wan", "proto", UCI_TYPE_OPTION, "proto", "net", "wan", "proto", nullptr, UCI_TYPE_STRING},
	{"MissingOptionStopsAtTheSection", "net.lan.mtu", true, UCI_OK, DONE, UCI_TYPE_OPTION,
	 "net", "lan", nullptr, UCI_TYPE_SECTION, "lan", "net", "lan", "mtu", nullptr, NONE},
	{"MissingSectionStopsAtThePackage", "net.guest", true, UCI_OK, DONE, UCI_TYPE_SECTION,
	 "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", "guest", nullptr, nullptr, NONE},
	{"MissingSectionWithOptionStopsAtThePackage", "net.guest.proto", true, UCI_OK, DONE, UCI_TYPE_OPTION,
	 "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", "guest", "proto", nullptr, NONE},
	{"MissingPackageIsNotFound", "nosuch.lan.proto", true, UCI_ERR_NOTFOUND, DONE, UCI_TYPE_OPTION,
	 nullptr, nullptr, nullptr, NONE, nullptr, "nosuch", "lan", "proto", nullptr, NONE},
	{"PackageWithSyntaxErrorIsParseError", "broken.x.y", true, UCI_ERR_PARSE, DONE, UCI_TYPE_OPTION,
	 nullptr, nullptr, nullptr, NONE, nullptr, "broken", "x", "y", nullptr, NONE},
	{"FirstOfType", "net.@iface[0]", true, UCI_OK, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION,
	 "net", "cfg02a57d", nullptr, UCI_TYPE_SECTION, "cfg02a57d", "net", "cfg02a57d", nullptr, nullptr, NONE},
	{"FirstOfTypeWithOption", "net.@iface[0].name", true, UCI_OK, DONE | COMPLETE | EXTENDED, UCI_TYPE_OPTION,
	 "net", "cfg02a57d", "name", UCI_TYPE_OPTION, "name", "net", "cfg02a57d", "name", nullptr, UCI_TYPE_STRING},
	{"SecondOfTypeCountsOnlyThatType", "net.@iface[1].name", true, UCI_OK, DONE | COMPLETE | EXTENDED,
	 UCI_TYPE_OPTION, "net", "cfg04a57d", "name", UCI_TYPE_OPTION, "name", "net", "cfg04a57d", "name",
	 nullptr, UCI_TYPE_STRING},
	{"IndexCountsNamedSections", "net.@interface[1].proto", true, UCI_OK, DONE | COMPLETE | EXTENDED,
	 UCI_TYPE_OPTION, "net", "wan", "proto", UCI_TYPE_OPTION, "proto", "net", "wan", "proto", nullptr,
	 UCI_TYPE_STRING},
	{"LastOfType", "net.@iface[-1].name", true, UCI_OK, DONE | COMPLETE | EXTENDED, UCI_TYPE_OPTION,
	 "net", "cfg04a57d", "name", UCI_TYPE_OPTION, "name", "net", "cfg04a57d", "name", nullptr, UCI_TYPE_STRING},
	{"NegativeIndexFromTheEnd", "net.@iface[-2]", true, UCI_OK, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION,
	 "net", "cfg02a57d", nullptr, UCI_TYPE_SECTION, "cfg02a57d", "net", "cfg02a57d", nullptr, nullptr, NONE},
	{"AnyTypeByIndex", "net.@[2]", true, UCI_OK, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION,
	 "net", "wan", nullptr, UCI_TYPE_SECTION, "wan", "net", "wan", nullptr, nullptr, NONE},
	{"AnyTypeLast", "net.@[-1]", true, UCI_OK, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION,
	 "net", "cfg04a57d", nullptr, UCI_TYPE_SECTION, "cfg04a57d", "net", "cfg04a57d", nullptr, nullptr, NONE},
	{"ExtendedMissingOptionKeepsExtended", "net.@iface[0].mtu", true, UCI_OK, DONE | EXTENDED, UCI_TYPE_OPTION,
	 "net", "cfg02a57d", nullptr, UCI_TYPE_SECTION, "cfg02a57d", "net", "cfg02a57d", "mtu", nullptr, NONE},
	{"IndexOutOfRange", "net.@iface[2].name", true, UCI_OK, DONE | EXTENDED, UCI_TYPE_OPTION,
	 "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", "@iface[2]", "name", nullptr, NONE},
	{"NegativeIndexOutOfRange", "net.@iface[-3]", true, UCI_OK, DONE | EXTENDED, UCI_TYPE_SECTION,
	 "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", "@iface[-3]", nullptr, nullptr, NONE},
	{"UnknownTypeIsOutOfRange", "net.@bridge[0]", true, UCI_OK, DONE | EXTENDED, UCI_TYPE_SECTION,
	 "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", "@bridge[0]", nullptr, nullptr, NONE},
	{"HugeIndexIsOutOfRange", "net.@iface[99999999999999999999999]", true, UCI_OK, DONE | EXTENDED,
	 UCI_TYPE_SECTION, "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net",
	 "@iface[99999999999999999999999]", nullptr, nullptr, NONE},
	{"ExtendedSyntaxRefusedWhenNotAsked", "net.@iface[0].name", false, UCI_ERR_INVAL, DONE | EXTENDED,
	 UCI_TYPE_OPTION, "net", nullptr, nullptr, UCI_TYPE_PACKAGE, "net", "net", "@iface[0]", "name", nullptr, NONE},
	{"ValueAfterFirstEquals", "net.lan.proto=a.b=c", true, UCI_OK, DONE | COMPLETE, UCI_TYPE_OPTION,
	 "net", "lan", "proto", UCI_TYPE_OPTION, "proto", "net", "lan", "proto", "a.b=c", UCI_TYPE_STRING},
	{"ValueMayHoldTabsAndNewlines", "net.lan=x\ty\nz\r", true, UCI_OK, DONE | COMPLETE, UCI_TYPE_SECTION,
	 "net", "lan", nullptr, UCI_TYPE_SECTION, "lan", "net", "lan", nullptr, "x\ty\nz\r", NONE},
};

// Malformed section references: the whole ptr is zeroed.
const LookupCase invalid_cases[] = {
	{"TypeWithoutBrackets", "net.@iface", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"BracketsWithoutAt", "net.[0]", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"TextAfterBracket", "net.@iface[0]x.name", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"UnclosedBracket", "net.@iface[0", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"IndexNotANumber", "net.@iface[x]", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"EmptySection", "net.", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"SectionNameWithDash", "net.la-n", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"InvalidTypeCharacter", "net.@if ace[0]", true, UCI_ERR_INVAL, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	// Malformed paths are refused before any package is looked at.
	{"EmptyPath", "", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"EmptyPackage", ".lan.proto", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"PackageWithSpace", "n et.lan", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"OptionWithDash", "net.lan.pro-to", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"EmptyOption", "net.lan.", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"FourParts", "net.lan.proto.x", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"ControlCharacterInValue", "net.lan.proto=a\x01" "b", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
	{"DeleteCharacterInValue", "net.lan.proto=a\x7f", true, UCI_ERR_PARSE, 0, 0,
	 nullptr, nullptr, nullptr, NONE, nullptr, nullptr, nullptr, nullptr, nullptr, NONE},
};

class UciLookup : public testing::TestWithParam<LookupCase>
{
protected:
	// Both files are only written here. A test that names a package in its path makes the lookup
	// load it, so the syntax error in "broken" shows up at that point.
	void SetUp() override
	{
		config_.write("net", NETWORK);
		// The second line is the bad one; a later test expects this line number in the message.
		config_.write("broken", "config t n\nbogus line\n");
	}
	ucitest::Config config_;
};

// Compares a found element with its expected name, where a null name means that no element may be
// found. A missing element is reported as a failure without being dereferenced, so the remaining
// checks of the row still run.
void expect_name(const uci_element *e, const char *name, const char *what)
{
	if (name == nullptr) {
		EXPECT_EQ(e, nullptr) << what;
	} else if (e == nullptr) {
		ADD_FAILURE() << what << " is NULL, expected " << name;
	} else {
		EXPECT_STREQ(e->name, name) << what;
	}
}

// A null expectation is checked by pointer, anything else by content. The message replaces a null
// pointer with an empty string before printing it.
void expect_string(const char *got, const char *want, const char *what)
{
	if (want == nullptr) {
		EXPECT_EQ(got, nullptr) << what << " = " << (got != nullptr ? got : "");
	} else {
		EXPECT_STREQ(got, want) << what;
	}
}

TEST_P(UciLookup, GivesTheResultOfTheTable)
{
	const LookupCase &c = GetParam();
	// The lookup writes into the path, and the table holds string literals, so each row works on a
	// copy. The + 1 takes the terminating NUL along. The copy must outlive ptr, whose strings
	// point into it.
	std::vector<char> path(c.path, c.path + strlen(c.path) + 1);
	uci_ptr ptr;
	// Fills the result with non-zero bytes. Fields expected to be null or 0 then pass only if the
	// lookup sets them itself, and a lookup that relied on old contents would go wrong visibly.
	memset(&ptr, 0x5a, sizeof(ptr));

	EXPECT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path.data(), c.extended), c.ret);
	EXPECT_EQ(config_.ctx()->err, c.ret);
	EXPECT_EQ(static_cast<int>(ptr.flags), c.flags);
	EXPECT_EQ(static_cast<int>(ptr.target), c.target);
	// The address of the embedded element is taken only when the package exists; the same goes for
	// section and option.
	expect_name(ptr.p != nullptr ? &ptr.p->e : nullptr, c.p, "p");
	expect_name(ptr.s != nullptr ? &ptr.s->e : nullptr, c.s, "s");
	expect_name(ptr.o != nullptr ? &ptr.o->e : nullptr, c.o, "o");
	if (c.last_type == NONE) {
		EXPECT_EQ(ptr.last, nullptr);
	} else {
		// Fatal, since the next two lines dereference the pointer.
		ASSERT_NE(ptr.last, nullptr);
		EXPECT_EQ(static_cast<int>(ptr.last->type), c.last_type);
		EXPECT_STREQ(ptr.last->name, c.last);
	}
	expect_string(ptr.package, c.package, "package");
	expect_string(ptr.section, c.section, "section");
	expect_string(ptr.option, c.option, "option");
	expect_string(ptr.value, c.value, "value");
	// A missing option has already been reported by expect_name, so this only keeps the check from
	// dereferencing null.
	if (c.option_type != NONE && ptr.o != nullptr) {
		EXPECT_EQ(static_cast<int>(ptr.o->type), c.option_type);
	}
	if (ptr.p != nullptr) {
		EXPECT_EQ(ptr.p->ctx, config_.ctx());
	}
}

INSTANTIATE_TEST_SUITE_P(Paths, UciLookup, testing::ValuesIn(lookup_cases),
			 [](const testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });
// A second set of rows for the same test body. They expect target, flags and all pointers to be
// zero, which the bytes filled in beforehand make a real check.
INSTANTIATE_TEST_SUITE_P(Malformed, UciLookup, testing::ValuesIn(invalid_cases),
			 [](const testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

// GoogleTest does not allow TEST_F and TEST_P in one suite, so the tests without parameters use a
// derived class. It reuses the files from SetUp, but these tests must not call GetParam.
class UciLookupPath : public UciLookup
{
};

TEST_F(UciLookupPath, CutsThePathApartInPlace)
{
	char path[] = "net.lan.proto=a.b";
	uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_OK);
	// The separators become NUL bytes and nothing is moved. sizeof includes the final NUL, so all
	// 18 bytes are compared, where a string comparison would stop after "net".
	EXPECT_EQ(memcmp(path, "net\0lan\0proto\0a.b", sizeof(path)), 0);
	EXPECT_EQ(ptr.package, path);
	// "net" and its NUL take 4 bytes, "lan" ends at 8 and "proto" at 14, where the value starts.
	EXPECT_EQ(ptr.section, path + 4);
	EXPECT_EQ(ptr.option, path + 8);
	EXPECT_EQ(ptr.value, path + 14);
}

TEST_F(UciLookupPath, ExtendedSectionIsReplacedByTheRealName)
{
	char path[] = "net.@iface[-1].name";
	uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_OK);
	// Compares pointers on purpose: the string belongs to the section element and is valid only as
	// long as the package stays loaded.
	EXPECT_EQ(ptr.section, ptr.s->e.name);
	EXPECT_EQ(ptr.package, path);
	// The reference "@iface[-1]" has 10 characters and starts at 4, so the option follows the dot
	// at 14. Package and option still point into the path.
	EXPECT_EQ(ptr.option, path + 15);
	EXPECT_STREQ(ptr.o->v.string, "second");
}

TEST_F(UciLookupPath, MalformedPathZeroesAPresetPtr)
{
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "net", &p), UCI_OK);
	char path[] = "net.lan.pro-to";
	uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	// A valid package is preset, so the null check below shows that a malformed path clears input
	// fields as well.
	ptr.p = p;
	EXPECT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_ERR_PARSE);
	EXPECT_EQ(ptr.p, nullptr);
	EXPECT_EQ(ptr.package, nullptr);
}

TEST_F(UciLookupPath, PathOverridesAPresetPackage)
{
	config_.write("other", "config t x\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "other", &p), UCI_OK);
	char path[] = "net.lan";
	uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	// The preset package is loaded and valid but has no section "lan"; the lookup must go by the
	// name in the path.
	ptr.p = p;
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_OK);
	EXPECT_STREQ(ptr.p->e.name, "net");
}

TEST_F(UciLookupPath, WithoutAStringUsesThePresetElements)
{
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config_.ctx(), "net", &p), UCI_OK);
	uci_ptr ptr;
	// Without a path string the fields of ptr are the input, so everything that is not set below
	// has to be zero.
	memset(&ptr, 0, sizeof(ptr));
	ptr.p = p;
	// Section and option are given by name and looked up in the preset package. The lookup then
	// fills in the element pointers and the flags.
	ptr.section = "wan";
	ptr.option = "proto";
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, nullptr, false), UCI_OK);
	EXPECT_EQ(static_cast<int>(ptr.flags), DONE | COMPLETE);
	ASSERT_NE(ptr.o, nullptr);
	EXPECT_STREQ(ptr.o->v.string, "dhcp");
}

TEST_F(UciLookupPath, LoadsThePackageIntoTheContextOnce)
{
	char first[] = "net.lan.proto";
	uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, first, true), UCI_OK);
	// Kept for comparison, because the next lookup overwrites ptr.
	uci_package *loaded = ptr.p;

	// Still loaded: the same package, and an explicit load is a duplicate.
	char second[] = "net.wan.proto";
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, second, true), UCI_OK);
	EXPECT_EQ(ptr.p, loaded);
	// Preset to a non-null value to show that the refused load clears it.
	uci_package *p = reinterpret_cast<uci_package *>(1);
	EXPECT_EQ(uci_load(config_.ctx(), "net", &p), UCI_ERR_DUPLICATE);
	EXPECT_EQ(p, nullptr);

	int packages = 0;
	uci_element *e;
	// Walks the packages of the context: after two lookups and a refused load there must be
	// exactly one.
	uci_foreach_element(&config_.ctx()->root, e) {
		EXPECT_STREQ(e->name, "net");
		packages++;
	}
	EXPECT_EQ(packages, 1);
}

TEST_F(UciLookupPath, FailedLoadLeavesNothingLoaded)
{
	char path[] = "broken.x";
	uci_ptr ptr;
	EXPECT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_ERR_PARSE);
	// The package that failed to parse is not kept, which is why a later lookup reads the file
	// again.
	EXPECT_TRUE(uci_list_empty(&config_.ctx()->root));
	EXPECT_THAT(ucitest::error_text(config_.ctx(), "uci"),
		    testing::StartsWith("uci: Parse error (invalid command) at line 2, byte "));

	// Fixing the file makes the next lookup succeed.
	config_.write("broken", "config t x\n");
	// A new array, because a lookup may cut its path apart and the first one can't be relied on to
	// hold the full text.
	char again[] = "broken.x";
	EXPECT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, again, true), UCI_OK);
	// UCI_OK alone would also be returned for a missing section, so the flag is checked too.
	EXPECT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE);
}

TEST_F(UciLookupPath, UnloadedPackageIsReadAgain)
{
	char path[] = "net.lan.proto";
	uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, path, true), UCI_OK);
	// From here on the element pointers in ptr are dangling. It serves only as output for the next
	// lookup, which sets them again.
	ASSERT_EQ(uci_unload(config_.ctx(), ptr.p), UCI_OK);
	EXPECT_TRUE(uci_list_empty(&config_.ctx()->root));

	// The file gets a different value, so the result shows whether it was read again or came from
	// memory.
	config_.write("net", "config interface lan\n\toption proto pppoe\n");
	char again[] = "net.lan.proto";
	ASSERT_EQ(uci_lookup_ptr(config_.ctx(), &ptr, again, true), UCI_OK);
	EXPECT_STREQ(ptr.o->v.string, "pppoe");
}

// Gives the tests of the lookup helpers a suite name of their own, with the same files.
class UciLookupHelpers : public UciLookup
{
};

TEST_F(UciLookupHelpers, FindPackagesSectionsAndOptionsByName)
{
	uci_context *ctx = config_.ctx();
	// The helper searches only packages that are already loaded. The file "net" exists, yet it is
	// not found before uci_load.
	EXPECT_EQ(uci_lookup_package(ctx, "net"), nullptr);
	EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);

	uci_package *loaded = nullptr;
	ASSERT_EQ(uci_load(ctx, "net", &loaded), UCI_OK);
	uci_package *p = uci_lookup_package(ctx, "net");
	EXPECT_EQ(p, loaded);
	// A successful lookup resets the error left by the failed one above.
	EXPECT_EQ(ctx->err, UCI_OK);

	uci_section *lan = uci_lookup_section(ctx, p, "lan");
	ASSERT_NE(lan, nullptr);
	EXPECT_STREQ(lan->type, "interface");
	EXPECT_FALSE(lan->anonymous);
	EXPECT_EQ(uci_lookup_section(ctx, p, "guest"), nullptr);
	EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);

	EXPECT_STREQ(uci_lookup_option_string(ctx, lan, "proto"), "static");
	// "dns" exists but is a list, and the string helper returns null for it just as it does for
	// the missing "mtu". Use uci_lookup_option to tell the two apart.
	EXPECT_EQ(uci_lookup_option_string(ctx, lan, "dns"), nullptr);
	EXPECT_EQ(uci_lookup_option_string(ctx, lan, "mtu"), nullptr);
	EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);
	uci_option *dns = uci_lookup_option(ctx, lan, "dns");
	ASSERT_NE(dns, nullptr);
	EXPECT_EQ(dns->type, UCI_TYPE_LIST);
	EXPECT_EQ(dns->section, lan);

	// A generated name works like any other in a lookup; only the anonymous flag tells the section
	// apart from a named one.
	uci_section *anon = uci_lookup_section(ctx, p, "cfg02a57d");
	ASSERT_NE(anon, nullptr);
	EXPECT_TRUE(anon->anonymous);
	EXPECT_STREQ(uci_lookup_option_string(ctx, anon, "name"), "first");
}

} // namespace

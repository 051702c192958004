// Tests of the uci header: C linkage, member types and order, enum-typed flags, C use of the macros
#include <stddef.h>

#include <type_traits>

#include <gtest/gtest.h>

#include <uci.h>

#include "uci_header_c.h"
#include "uci_test_support.h"

// In C++ the lookup flags are members of struct uci_ptr (uci_ptr::UCI_LOOKUP_COMPLETE),
// as with the system header: a global of the same name does not clash.
[[maybe_unused]] constexpr int UCI_LOOKUP_COMPLETE = 42;

namespace {

// The flags are enums: code must convert explicitly to change them.
template <typename T>
concept or_assignable = requires(T t) { t |= UCI_FLAG_PERROR; };

// These checks run at compile time: a header that declares a member with another type stops the
// build of this file. The enum types matter to C++ callers, who can compare and assign them only
// with matching types or a cast.
static_assert(std::is_same_v<decltype(uci_context::flags), enum uci_flags>);
// Only being an enum is required here, since no type name is checked for the lookup flags.
static_assert(std::is_enum_v<decltype(uci_ptr::flags)>);
// The result of | is an int, which C++ does not convert back to the enum, so |= must not compile.
// C accepts the same statement, as uci_c_set_perror shows.
static_assert(!or_assignable<decltype(uci_context::flags)>);
static_assert(!or_assignable<decltype(uci_ptr::flags)>);
static_assert(std::is_same_v<decltype(uci_ptr::target), enum uci_type>);
static_assert(std::is_same_v<decltype(uci_option::type), enum uci_option_type>);
static_assert(std::is_same_v<decltype(uci_ptr::p), uci_package *>);
static_assert(std::is_same_v<decltype(uci_ptr::s), uci_section *>);
static_assert(std::is_same_v<decltype(uci_ptr::o), uci_option *>);
static_assert(std::is_same_v<decltype(uci_ptr::last), uci_element *>);
// Const, because after an extended lookup this points to the name stored in the section element
// and not into the caller's path.
static_assert(std::is_same_v<decltype(uci_ptr::section), const char *>);

// Members in declaration order.
static_assert(offsetof(uci_element, list) < offsetof(uci_element, type) &&
	      offsetof(uci_element, type) < offsetof(uci_element, name));
// Code built against these structures relies on their member offsets, so reordering members would
// break it without a compile error. The chain has gaps: backend and backends, for example, are
// each compared with other members but not with each other.
static_assert(offsetof(uci_context, root) == 0 && offsetof(uci_context, root) < offsetof(uci_context, pctx) &&
	      offsetof(uci_context, pctx) < offsetof(uci_context, backend) &&
	      offsetof(uci_context, backends) < offsetof(uci_context, flags) &&
	      offsetof(uci_context, flags) < offsetof(uci_context, confdir) &&
	      offsetof(uci_context, confdir) < offsetof(uci_context, savedir) &&
	      offsetof(uci_context, savedir) < offsetof(uci_context, conf2dir) &&
	      offsetof(uci_context, conf2dir) < offsetof(uci_context, delta_path) &&
	      offsetof(uci_context, delta_path) < offsetof(uci_context, err) &&
	      offsetof(uci_context, err) < offsetof(uci_context, func) &&
	      offsetof(uci_context, func) < offsetof(uci_context, trap) &&
	      offsetof(uci_context, trap) < offsetof(uci_context, internal) &&
	      offsetof(uci_context, nested) < offsetof(uci_context, buf) &&
	      offsetof(uci_context, buf) < offsetof(uci_context, bufsz));
// With e at offset 0, a package and its element share one address, and the same is required of
// sections and options below.
static_assert(offsetof(uci_package, e) == 0 && offsetof(uci_package, sections) < offsetof(uci_package, ctx) &&
	      offsetof(uci_package, ctx) < offsetof(uci_package, has_delta) &&
	      offsetof(uci_package, has_delta) < offsetof(uci_package, uses_conf2) &&
	      offsetof(uci_package, uses_conf2) < offsetof(uci_package, path) &&
	      offsetof(uci_package, path) < offsetof(uci_package, backend) &&
	      offsetof(uci_package, priv) < offsetof(uci_package, n_section) &&
	      offsetof(uci_package, n_section) < offsetof(uci_package, delta) &&
	      offsetof(uci_package, delta) < offsetof(uci_package, saved_delta));
static_assert(offsetof(uci_section, e) == 0 && offsetof(uci_section, options) < offsetof(uci_section, package) &&
	      offsetof(uci_section, package) < offsetof(uci_section, anonymous) &&
	      offsetof(uci_section, anonymous) < offsetof(uci_section, type));
static_assert(offsetof(uci_option, e) == 0 && offsetof(uci_option, section) < offsetof(uci_option, type) &&
	      offsetof(uci_option, type) < offsetof(uci_option, v));
// The found elements p, s, o and last come before the strings package, section, option and value,
// in the order in which a path is resolved.
static_assert(offsetof(uci_ptr, target) == 0 && offsetof(uci_ptr, flags) < offsetof(uci_ptr, p) &&
	      offsetof(uci_ptr, p) < offsetof(uci_ptr, s) && offsetof(uci_ptr, s) < offsetof(uci_ptr, o) &&
	      offsetof(uci_ptr, o) < offsetof(uci_ptr, last) && offsetof(uci_ptr, last) < offsetof(uci_ptr, package) &&
	      offsetof(uci_ptr, package) < offsetof(uci_ptr, section) &&
	      offsetof(uci_ptr, section) < offsetof(uci_ptr, option) &&
	      offsetof(uci_ptr, option) < offsetof(uci_ptr, value));

// Constants with their fixed values.
static_assert(UCI_OK == 0 && UCI_ERR_MEM == 1 && UCI_ERR_INVAL == 2 && UCI_ERR_NOTFOUND == 3 &&
	      UCI_ERR_IO == 4 && UCI_ERR_PARSE == 5 && UCI_ERR_DUPLICATE == 6 && UCI_ERR_UNKNOWN == 7 &&
	      UCI_ERR_LAST == 8);
// UCI_TYPE_STRING and UCI_TYPE_LIST number the kinds of an option separately from the element
// types, so 0 and 1 occur twice. A value of 0 therefore cannot stand for "no type" in tests that
// handle both.
static_assert(UCI_TYPE_UNSPEC == 0 && UCI_TYPE_DELTA == 1 && UCI_TYPE_PACKAGE == 2 && UCI_TYPE_SECTION == 3 &&
	      UCI_TYPE_OPTION == 4 && UCI_TYPE_PATH == 5 && UCI_TYPE_BACKEND == 6 && UCI_TYPE_ITEM == 7 &&
	      UCI_TYPE_HOOK == 8 && UCI_TYPE_STRING == 0 && UCI_TYPE_LIST == 1);
// Each flag is a bit of its own, so they can be combined: strict and saved delta together are 1 |
// 8 = 9.
static_assert(UCI_FLAG_STRICT == 1 && UCI_FLAG_PERROR == 2 && UCI_FLAG_EXPORT_NAME == 4 &&
	      UCI_FLAG_SAVED_DELTA == 8);
// The qualified names are required. Without uci_ptr:: the second one would mean the global
// constant above, which is 42.
static_assert(uci_ptr::UCI_LOOKUP_DONE == 1 && uci_ptr::UCI_LOOKUP_COMPLETE == 2 && uci_ptr::UCI_LOOKUP_EXTENDED == 4);
// Octal modes that give access to the owner only.
static_assert(UCI_DIRMODE == 0700 && UCI_FILEMODE == 0600);

TEST(UciHeader, ConstantsNameTheSystemPaths)
{
	EXPECT_STREQ(UCI_CONFDIR, "/etc/config");
	EXPECT_STREQ(UCI_SAVEDIR, "/tmp/.uci");
	EXPECT_STREQ(UCI_CONF2DIR, "/var/run/uci");
}

TEST(UciHeader, CUnitKeepsItsOwnContainerOf)
{
	ucitest::Config config;
	config.write("conf", "config a x\nconfig b\nconfig a\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config.ctx(), "conf", &p), UCI_OK);
	// The counter lives in the C unit and is never reset, so only its growth says something about
	// the calls made here.
	int before = uci_c_container_calls();
	// The first and third sections have type "a", the second has type "b". A null type matches all
	// three.
	EXPECT_EQ(uci_c_count_sections(p, "a"), 2);
	EXPECT_EQ(uci_c_count_sections(p, nullptr), 3);
	// The count grows only if uci_to_section in the C unit expands to the container_of defined
	// before the header was included, so this proves that uci.h did not replace it.
	EXPECT_GT(uci_c_container_calls(), before);

	// The fixture's context starts with strict and saved delta, and the C function adds one bit: 1
	// | 8 | 2 = 11.
	EXPECT_EQ(uci_c_set_perror(config.ctx()), UCI_FLAG_STRICT | UCI_FLAG_PERROR | UCI_FLAG_SAVED_DELTA);
	// In C the lookup flags are plain global constants.
	EXPECT_EQ(uci_c_lookup_complete(), uci_ptr::UCI_LOOKUP_COMPLETE);
}

TEST(UciHeader, CheckedConversionsGiveTheElement)
{
	ucitest::Config config;
	config.write("conf", "config a name\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(config.ctx(), "conf", &p), UCI_OK);
	// In an empty list next points back to the list head, which is not part of an element, so the
	// conversion below would yield a bogus pointer.
	ASSERT_FALSE(uci_list_empty(&p->sections));
	// The section is called "name", hence the length 4. The checked conversion must return the
	// same element that was passed in.
	EXPECT_EQ(uci_c_typecast_section_name_length(list_to_element(p->sections.next)), 4);
}

// Data stored with an element starts directly behind its structure. Only the address is computed,
// so the element needs no initial values.
TEST(UciHeader, DataPointerFollowsTheStructure)
{
	uci_element e;
	EXPECT_EQ(uci_dataptr(&e), reinterpret_cast<char *>(&e) + sizeof(e));
}

} // namespace

// metric-family.h - how a module's metric families are described: names, types, units, help texts, sources (tables, no code)
//
// Each module folder describes its families in constant tables of these records (its
// <name>-families.h); the exporter compiles the tables of every module in and reads them.
#ifndef TL_COMMON_METRIC_FAMILY_H
#define TL_COMMON_METRIC_FAMILY_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string_view>

namespace tl::metrics {

enum class metric_type : uint8_t { gauge, counter };

// How a family's value comes from its source member.
enum class value_rule : uint8_t {
	number,		// the member's number (booleans 0/1) as it is
	scaled,		// the member's number divided by the family's divisor
	times,		// the member's number times the family's factor (integers stay whole)
	bits16_ratio,	// bits set in the low 16 bits of the member (an integer), / 16
	etx,		// a link cost: floating point as it is; an integer is ETX x 1024 (olsrd 0.6), / 1024
	count,		// entries of the member (an array or a table); 0 when it is absent
	length,		// entries of the member when it is an array; nothing when it is absent
	present,	// 1 when the member is there, else 0
	info,		// 1, when the member is a string; the labels carry the facts
};

// One step from a module's data object to a group's entries: a named member, or each
// entry of an array (or each member of a table).
enum class step_kind : uint8_t { member, each };
struct source_step {
	step_kind kind;
	std::string_view name;		// member: its name
};

constexpr size_t LABEL_PATH_MAX = 3;

// A label, and where its string comes from: a member (or a member of a member: path) of the
// entry found by the level-th "each" step, or (key) that entry's name in its table.
struct label_source {
	std::string_view label;
	std::string_view path[LABEL_PATH_MAX];
	uint8_t level;
	bool key;
};

struct family {
	std::string_view name;
	metric_type type;
	value_rule rule;
	std::string_view member;
	std::string_view unit;		// for the module's table of families (metrics.md)
	std::string_view help;
	double divisor;			// rule scaled: the value is the number divided by this
	int64_t factor;			// rule times: the value is the number times this
	// A family of one sample per member of members in each entry (member is then empty): each
	// sample carries the entry's labels and member_label, whose value is the member's name.
	std::string_view member_label = {};
	std::span<const std::string_view> members = {};
};

// Whether the family reads the member of that name in an entry.
constexpr bool family_reads(const family &f, std::string_view name)
{
	if (f.members.empty())
		return f.member == name;
	for (std::string_view m : f.members)
		if (m == name)
			return true;
	return false;
}

// Families over one source: the entries that the steps lead to (no steps: the data object
// itself). Entries whose labels repeat those of an earlier entry are left out.
struct family_group {
	std::span<const source_step> source;
	std::span<const label_source> labels;
	std::span<const family> families;
	bool per_station;		// left out when the stations option is 0
};

struct module_families {
	std::string_view module;
	std::span<const family_group> groups;
};

// ---- the words the tables are written in

constexpr family f(std::string_view name, metric_type type, value_rule rule, std::string_view member,
		   std::string_view unit, std::string_view help)
{
	return family{name, type, rule, member, unit, help, 1, 1};
}

constexpr family divided(std::string_view name, metric_type type, std::string_view member, double divisor,
			 std::string_view unit, std::string_view help)
{
	return family{name, type, value_rule::scaled, member, unit, help, divisor, 1};
}

constexpr family multiplied(std::string_view name, metric_type type, std::string_view member, int64_t factor,
			    std::string_view unit, std::string_view help)
{
	return family{name, type, value_rule::times, member, unit, help, 1, factor};
}

// The family f (made with an empty member) over several members of each entry: one sample per
// member, labelled label="the member's name".
constexpr family per_member(family f, std::string_view label, std::span<const std::string_view> members)
{
	f.member_label = label;
	f.members = members;
	return f;
}

constexpr label_source from(std::string_view label, std::string_view member, uint8_t level = 0)
{
	return label_source{label, {member, {}, {}}, level, false};
}

constexpr label_source from_path(std::string_view label, std::string_view a, std::string_view b,
				 std::string_view c = {})
{
	return label_source{label, {a, b, c}, 0, false};
}

constexpr label_source key_of(std::string_view label, uint8_t level = 0)
{
	return label_source{label, {}, level, true};
}

constexpr source_step member(std::string_view name)
{
	return source_step{step_kind::member, name};
}

constexpr source_step EACH{step_kind::each, {}};

// All a module's table is written with, at one go: using namespace tl::metrics::words;
namespace words {
using namespace tl::metrics;
using enum metric_type;
using enum value_rule;
} // namespace words

} // namespace tl::metrics

#endif

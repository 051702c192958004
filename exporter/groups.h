// groups.h - the families of one group: its entries' labels, the repeats left out, each family's samples
#ifndef TARNLET_EXPORTER_GROUPS_H
#define TARNLET_EXPORTER_GROUPS_H

#include "entries.h"
#include "exposition.h"
#include "families.h"
#include "numbers.h"
#include "textbuf.h"

namespace tl::exporter {

// Appends the families of one group from the entries of its source (read_entries). Returns
// whether the families take every number of the arrays the entries are in (entries.arrays),
// leaving the generic rule nothing there. A failure (memory, the label sets' limit) fails out.
// In a per-station group the label "station" (the station's MAC address) is its keyed hash
// when options say so.
bool expose_group(textbuf *out, const source_entries &entries, const family_group &group,
		  const exposition_options *options);

// Whether a family of this rule takes a number from its member: the rules of numbers do,
// bits16_ratio only a whole number; counts, presence and string facts take none.
bool rule_takes(value_rule rule, const number &v);

} // namespace tl::exporter

#endif

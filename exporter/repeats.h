// repeats.h - telling repeats: an entry, module or member written as an earlier one is, found by a hash of the text
#ifndef TARNLET_EXPORTER_REPEATS_H
#define TARNLET_EXPORTER_REPEATS_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace tl::exporter {

// The items seen so far, each by the hash of its text and a number above 0 that the caller
// gives it (an index + 1, an attribute's address); their texts stay with the caller.
struct repeat_set {
	struct slot {
		uint64_t hash;
		uintptr_t item;		// 0: a free slot
	};
	slot *slots;
	size_t n_slots;		// a power of two, at least twice count
	size_t count;
};

void repeat_set_init(repeat_set *s);
void repeat_set_free(repeat_set *s);
uint64_t text_hash(std::string_view text);

// Room for one item more; false when memory ran out.
bool repeat_set_reserve(repeat_set *s);

// Adds an item whose text has this hash unless an earlier item has the same text
// (same(earlier, item) says so): true when it was added, false for a repeat. Call
// repeat_set_reserve first.
template <typename F>
bool repeat_set_add(repeat_set *s, uint64_t hash, uintptr_t item, F same)
{
	size_t k = hash & (s->n_slots - 1);
	for (; s->slots[k].item; k = (k + 1) & (s->n_slots - 1))
		if (s->slots[k].hash == hash && same(s->slots[k].item, item))
			return false;
	s->slots[k] = repeat_set::slot{hash, item};
	s->count++;
	return true;
}

} // namespace tl::exporter

#endif

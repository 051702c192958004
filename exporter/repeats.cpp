// repeats.cpp - telling repeats: an entry, module or member written as an earlier one is, found by a hash of the text
#include "repeats.h"

#include <stdlib.h>

namespace tl::exporter {

void repeat_set_init(repeat_set *s)
{
	*s = repeat_set{nullptr, 0, 0};
}

void repeat_set_free(repeat_set *s)
{
	free(s->slots);
	repeat_set_init(s);
}

uint64_t text_hash(std::string_view text)
{
	uint64_t h = 14695981039346656037ull;	// FNV-1a
	for (char c : text)
		h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
	return h;
}

bool repeat_set_reserve(repeat_set *s)
{
	if (2 * (s->count + 1) <= s->n_slots)
		return true;
	size_t n_slots = s->n_slots ? 2 * s->n_slots : 64;
	repeat_set::slot *slots = static_cast<repeat_set::slot *>(calloc(n_slots, sizeof *slots));
	if (!slots)
		return false;
	for (size_t i = 0; i < s->n_slots; i++) {
		if (!s->slots[i].item)
			continue;
		size_t k = s->slots[i].hash & (n_slots - 1);
		while (slots[k].item)
			k = (k + 1) & (n_slots - 1);
		slots[k] = s->slots[i];
	}
	free(s->slots);
	s->slots = slots;
	s->n_slots = n_slots;
	return true;
}

} // namespace tl::exporter

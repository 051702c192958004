// keyed_hash.h - a keyed hash of short strings (SipHash-2-4): the same under one key, not to be worked back without it
#ifndef TARNLET_EXPORTER_KEYED_HASH_H
#define TARNLET_EXPORTER_KEYED_HASH_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace tl::exporter {

constexpr size_t KEYED_HASH_BYTES = 8;

// Two 128-bit keys: the first for keyed_hash_64, both for keyed_hash_128.
struct keyed_hash_key {
	uint64_t k[4];
};

// SipHash-2-4 of data under k[0], k[1] (the same on every byte order).
uint64_t keyed_hash_64(const keyed_hash_key *key, const void *data, size_t len);
// Two of them, under k[0], k[1] and under k[2], k[3]: 16 bytes.
void keyed_hash_128(const keyed_hash_key *key, const void *data, size_t len, uint8_t out[2 * KEYED_HASH_BYTES]);
// A key from a secret text of the configuration: every bit of the text counts.
void keyed_hash_key_from_text(keyed_hash_key *key, std::string_view secret);

} // namespace tl::exporter

#endif

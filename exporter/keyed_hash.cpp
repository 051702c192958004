// keyed_hash.cpp - a keyed hash of short strings (SipHash-2-4): the same under one key, not to be worked back without it
#include "keyed_hash.h"

namespace tl::exporter {

namespace {

constexpr uint64_t rotl(uint64_t x, int b)
{
	return x << b | x >> (64 - b);
}

struct sip_state {
	uint64_t v0, v1, v2, v3;

	void round()
	{
		v0 += v1;
		v1 = rotl(v1, 13);
		v1 ^= v0;
		v0 = rotl(v0, 32);
		v2 += v3;
		v3 = rotl(v3, 16);
		v3 ^= v2;
		v0 += v3;
		v3 = rotl(v3, 21);
		v3 ^= v0;
		v2 += v1;
		v1 = rotl(v1, 17);
		v1 ^= v2;
		v2 = rotl(v2, 32);
	}

	void absorb(uint64_t m)
	{
		v3 ^= m;
		round();
		round();
		v0 ^= m;
	}
};

uint64_t siphash(uint64_t k0, uint64_t k1, const uint8_t *p, size_t len)
{
	sip_state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
		    k1 ^ 0x7465646279746573ull};
	size_t whole = len - len % 8;
	for (size_t i = 0; i < whole; i += 8) {
		uint64_t m = 0;
		for (int b = 7; b >= 0; b--)
			m = m << 8 | p[i + static_cast<size_t>(b)];
		s.absorb(m);
	}
	uint64_t last = static_cast<uint64_t>(len) << 56;
	for (size_t b = 0; b < len % 8; b++)
		last |= static_cast<uint64_t>(p[whole + b]) << (8 * b);
	s.absorb(last);
	s.v2 ^= 0xff;
	for (int r = 0; r < 4; r++)
		s.round();
	return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

uint64_t keyed_hash_64(const keyed_hash_key *key, const void *data, size_t len)
{
	return siphash(key->k[0], key->k[1], static_cast<const uint8_t *>(data), len);
}

void keyed_hash_128(const keyed_hash_key *key, const void *data, size_t len, uint8_t out[2 * KEYED_HASH_BYTES])
{
	const uint8_t *p = static_cast<const uint8_t *>(data);
	uint64_t a = siphash(key->k[0], key->k[1], p, len), b = siphash(key->k[2], key->k[3], p, len);
	for (size_t i = 0; i < KEYED_HASH_BYTES; i++) {
		out[i] = static_cast<uint8_t>(a >> (8 * i));
		out[KEYED_HASH_BYTES + i] = static_cast<uint8_t>(b >> (8 * i));
	}
}

void keyed_hash_key_from_text(keyed_hash_key *key, std::string_view secret)
{
	// Four hashes of the text under four fixed keys, each its own word of the new key.
	const uint8_t *p = reinterpret_cast<const uint8_t *>(secret.data());
	for (uint64_t i = 0; i < 4; i++)
		key->k[i] = siphash(0x7461726e6c657400ull + i, ~i, p, secret.size());
}

} // namespace tl::exporter

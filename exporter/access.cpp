// access.cpp - who may read the metrics: the source networks allowed, and HTTP basic authentication against a sha512-crypt hash
#include "access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<crypt.h>)
#include <crypt.h>
#endif

#include "keyed_hash.h"
#include "tarnlet-agent.h"

namespace tl::exporter {

namespace {

constexpr std::string_view BASIC = "basic";	// the scheme, in any case, then a space
// Credentials longer than this are never right (user name, colon, a long password).
constexpr size_t CREDENTIALS_MAX = 320;

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Differs in time only with the lengths, never with where the bytes differ.
bool same_bytes(const void *a, const void *b, size_t n)
{
	const volatile unsigned char *x = static_cast<const unsigned char *>(a);
	const volatile unsigned char *y = static_cast<const unsigned char *>(b);
	unsigned char d = 0;
	for (size_t i = 0; i < n; i++)
		d |= x[i] ^ y[i];
	return d == 0;
}

int base64_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

// Decodes padded base64 (RFC 4648); false when it is not that, or longer than out.
bool base64_decode(std::string_view in, char *out, size_t size, size_t *len)
{
	if (in.empty() || in.size() % 4)
		return false;
	size_t n = 0;
	for (size_t i = 0; i < in.size(); i += 4) {
		int v[4];
		bool last = i + 4 == in.size();
		for (int k = 0; k < 4; k++) {
			char c = in[i + k];
			v[k] = c == '=' && last && k >= 2 ? 0 : base64_value(c);
			if (v[k] < 0)
				return false;
		}
		int pads = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
		if (pads == 2 && in[i + 3] != '=')
			return false;
		uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
		size_t bytes = 3 - static_cast<size_t>(pads);
		if (n + bytes > size)
			return false;
		for (size_t k = 0; k < bytes; k++)
			out[n++] = static_cast<char>(bits >> (16 - 8 * k));
	}
	*len = n;
	return true;
}

// The right credentials, once crypt(3) has said so, known by a keyed hash of them under a key
// of this process: the password itself is not kept.
struct known_credentials {
	bool keyed;
	bool known;
	keyed_hash_key key;
	uint8_t tag[KEYED_HASH_BYTES * 2];
};

struct auth_tries {
	unsigned runs;			// crypt(3) runs left in the bucket
	int64_t refilled_ms;
	bool started;
};

known_credentials known;
auth_tries tries;

void tag_of(const char *credentials, size_t len, uint8_t tag[KEYED_HASH_BYTES * 2])
{
	keyed_hash_128(&known.key, credentials, len, tag);
}

bool take_run()
{
	int64_t now = now_ms();
	if (!tries.started) {
		tries.started = true;
		tries.runs = AUTH_RUNS_BURST;
		tries.refilled_ms = now;
	}
	int64_t due = (now - tries.refilled_ms) / AUTH_REFILL_MS;
	if (due > 0) {
		tries.runs = due >= AUTH_RUNS_BURST || tries.runs + due >= AUTH_RUNS_BURST
				     ? AUTH_RUNS_BURST : tries.runs + static_cast<unsigned>(due);
		tries.refilled_ms += due * AUTH_REFILL_MS;
	}
	if (!tries.runs)
		return false;
	tries.runs--;
	return true;
}

// crypt(3) of the password with the configured hash as its setting, compared whole.
bool verify(const char *password, const char *hash)
{
	const char *out = crypt(password, hash);
	if (!out)
		return false;
	size_t a = strlen(out), b = strlen(hash);
	return a == b && same_bytes(out, hash, a);
}

auth_result check_credentials(const auth_config *config, char *credentials, size_t len)
{
	if (!known.keyed) {
		if (tl_read_random_bytes(&known.key, sizeof known.key) != static_cast<int>(sizeof known.key))
			return auth_result::later;
		known.keyed = true;
	}
	uint8_t tag[KEYED_HASH_BYTES * 2];
	tag_of(credentials, len, tag);
	if (known.known && same_bytes(tag, known.tag, sizeof tag))
		return auth_result::allowed;
	// A NUL would end the password crypt(3) sees: such credentials are never right.
	const char *colon = static_cast<const char *>(memchr(credentials, ':', len));
	if (!colon || memchr(credentials, '\0', len))
		return auth_result::wrong;
	if (!take_run())
		return auth_result::later;
	size_t user_len = static_cast<size_t>(colon - credentials);
	size_t want = strlen(config->user);
	credentials[len] = '\0';
	// Both parts are always checked, so that a right user name is not told by the time.
	bool user_right = user_len == want && same_bytes(credentials, config->user, want);
	bool password_right = verify(colon + 1, config->hash);
	if (!user_right || !password_right)
		return auth_result::wrong;
	memcpy(known.tag, tag, sizeof tag);
	known.known = true;
	return auth_result::allowed;
}

} // namespace

bool parse_prefix(const char *text, net_prefix *out)
{
	char address[INET6_ADDRSTRLEN + 1];
	const char *slash = strchr(text, '/');
	size_t len = slash ? static_cast<size_t>(slash - text) : strlen(text);
	if (len == 0 || len >= sizeof address)
		return false;
	memcpy(address, text, len);
	address[len] = '\0';
	memset(out, 0, sizeof *out);
	unsigned max;
	if (inet_pton(AF_INET, address, out->addr) == 1) {
		out->family = AF_INET;
		max = 32;
	} else if (inet_pton(AF_INET6, address, out->addr) == 1) {
		out->family = AF_INET6;
		max = 128;
	} else {
		return false;
	}
	unsigned bits = max;
	if (slash) {
		const char *p = slash + 1;
		if (!*p || strlen(p) > 3)
			return false;
		bits = 0;
		for (; *p; p++) {
			if (*p < '0' || *p > '9')
				return false;
			bits = bits * 10 + static_cast<unsigned>(*p - '0');
		}
		if (bits > max)
			return false;
	}
	out->bits = static_cast<uint8_t>(bits);
	// Bits past the prefix are most likely a mistake ("10.0.0.1/8"): said so, not guessed at.
	for (unsigned i = bits; i < max; i++)
		if (out->addr[i / 8] & (0x80 >> (i % 8)))
			return false;
	return true;
}

bool prefix_allows(const net_prefix *nets, size_t n, const sockaddr *peer)
{
	if (n == 0)
		return true;
	uint8_t addr[16];
	int family;
	if (peer->sa_family == AF_INET) {
		family = AF_INET;
		memcpy(addr, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, 4);
	} else if (peer->sa_family == AF_INET6) {
		const in6_addr *a = &reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
		if (IN6_IS_ADDR_V4MAPPED(a)) {
			family = AF_INET;
			memcpy(addr, a->s6_addr + 12, 4);
		} else {
			family = AF_INET6;
			memcpy(addr, a->s6_addr, 16);
		}
	} else {
		return false;
	}
	for (size_t i = 0; i < n; i++) {
		const net_prefix &p = nets[i];
		if (p.family != family)
			continue;
		unsigned whole = p.bits / 8, rest = p.bits % 8;
		if (memcmp(addr, p.addr, whole))
			continue;
		if (rest && ((addr[whole] ^ p.addr[whole]) & (0xff00 >> rest)))
			continue;
		return true;
	}
	return false;
}

bool auth_hash_usable(const char *hash)
{
	if (strncmp(hash, "$6$", 3) != 0)
		return false;
	// crypt(3) with the hash as setting gives a string of the same form when it can verify it.
	const char *out = crypt("", hash);
	return out && strncmp(out, "$6$", 3) == 0 && strlen(out) == strlen(hash) &&
	       strncmp(out, hash, static_cast<size_t>(strrchr(hash, '$') - hash)) == 0;
}

auth_result auth_check(const auth_config *config, std::string_view authorization)
{
	if (!config->user[0])
		return auth_result::allowed;
	if (authorization.size() <= BASIC.size() + 1 || authorization[BASIC.size()] != ' ')
		return auth_result::missing;
	for (size_t i = 0; i < BASIC.size(); i++)
		if ((authorization[i] | 0x20) != BASIC[i])
			return auth_result::missing;
	std::string_view encoded = authorization.substr(BASIC.size() + 1);
	while (!encoded.empty() && encoded.front() == ' ')
		encoded.remove_prefix(1);

	char credentials[CREDENTIALS_MAX + 1];
	size_t len;
	if (!base64_decode(encoded, credentials, CREDENTIALS_MAX, &len))
		return auth_result::wrong;
	auth_result result = check_credentials(config, credentials, len);
	// The decoded password goes as soon as it is no longer needed.
	memset(credentials, 0, sizeof credentials);
	__asm__ __volatile__("" : : "r"(credentials) : "memory");
	return result;
}

void auth_reset()
{
	memset(&known, 0, sizeof known);
	memset(&tries, 0, sizeof tries);
}

} // namespace tl::exporter

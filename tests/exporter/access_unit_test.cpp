// access_unit_test.cpp - the exporter's source networks, basic authentication and keyed hash, in-process
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>
#if __has_include(<crypt.h>)
#include <crypt.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "access.h"
#include "keyed_hash.h"

using namespace tl::exporter;

namespace {

sockaddr_storage peer(const char *address)
{
	sockaddr_storage s;
	memset(&s, 0, sizeof s);
	auto *v4 = reinterpret_cast<sockaddr_in *>(&s);
	auto *v6 = reinterpret_cast<sockaddr_in6 *>(&s);
	if (inet_pton(AF_INET, address, &v4->sin_addr) == 1)
		v4->sin_family = AF_INET;
	else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1)
		v6->sin6_family = AF_INET6;
	return s;
}

std::string base64(const std::string &in)
{
	static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	for (size_t i = 0; i < in.size(); i += 3) {
		// The casts to uint8_t keep a char above 0x7f from being sign-extended over the other
		// bytes of the group.
		uint32_t v = static_cast<uint8_t>(in[i]) << 16;
		if (i + 1 < in.size())
			v |= static_cast<uint8_t>(in[i + 1]) << 8;
		if (i + 2 < in.size())
			v |= static_cast<uint8_t>(in[i + 2]);
		// "u:p" is 0x753a70, which splits into 29, 19, 41 and 48 and gives "dTpw"; the lone "w"
		// left of "u:pw" gives "dw==".
		out += abc[v >> 18 & 63];
		out += abc[v >> 12 & 63];
		out += i + 1 < in.size() ? abc[v >> 6 & 63] : '=';
		out += i + 2 < in.size() ? abc[v & 63] : '=';
	}
	return out;
}

} // namespace

TEST(Access, PrefixesAreReadStrictly)
{
	struct {
		const char *text;
		bool ok;
		unsigned bits;
	} cases[] = {
		{"10.0.0.0/8", true, 8}, {"10.1.2.3", true, 32}, {"fd00::/8", true, 8}, {"::1", true, 128},
		{"0.0.0.0/0", true, 0}, {"10.0.0.1/8", false, 0}, {"10.0.0.0/33", false, 0}, {"fd00::/129", false, 0},
		{"10.0.0.0/", false, 0}, {"10.0.0.0/x", false, 0}, {"lan", false, 0}, {"", false, 0},
		{"/8", false, 0}, {"10.0.0.0/08", true, 8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		net_prefix p;
		ASSERT_EQ(parse_prefix(c.text, &p), c.ok);
		// The length is compared just for accepted text; a refused prefix promises nothing about
		// p.
		if (c.ok) {
			EXPECT_EQ(p.bits, c.bits);
		}
	}
}

TEST(Access, SourcesInTheNetworksOnly)
{
	const char *nets_text[] = {"10.78.0.0/16", "192.168.1.7", "fd78:0:0:1::/64", "10.128.0.0/9"};
	net_prefix nets[4];
	for (size_t i = 0; i < 4; i++)
		ASSERT_TRUE(parse_prefix(nets_text[i], &nets[i]));
	struct {
		const char *address;
		bool allowed;
	} cases[] = {
		{"10.78.3.4", true}, {"10.79.0.1", false}, {"192.168.1.7", true}, {"192.168.1.8", false},
		{"fd78:0:0:1::99", true}, {"fd78:0:0:2::1", false}, {"::ffff:10.78.0.1", true},
		{"::ffff:10.77.0.1", false}, {"10.200.0.1", true}, {"10.127.255.255", false}, {"::1", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.address);
		sockaddr_storage s = peer(c.address);
		EXPECT_EQ(prefix_allows(nets, 4, reinterpret_cast<sockaddr *>(&s)), c.allowed);
	}
	// This address is in none of the four networks; with a count of 0 the list sets no restriction
	// and it passes.
	sockaddr_storage any = peer("203.0.113.9");
	EXPECT_TRUE(prefix_allows(nets, 0, reinterpret_cast<sockaddr *>(&any)));
}

TEST(Access, BasicCredentialsAgainstASha512CryptHash)
{
	auth_reset();
	// The "$6$" prefix selects SHA-512 crypt. The result lies in storage that the next crypt call
	// may overwrite, hence the copy into hash.
	const char *made = crypt("c0rrect horse", "$6$0123456789abcdef$");
	ASSERT_NE(made, nullptr);
	std::string hash = made;
	ASSERT_TRUE(auth_hash_usable(hash.c_str()));
	EXPECT_FALSE(auth_hash_usable("$1$abcdefgh$0123456789012345678901"));		// md5-crypt
	EXPECT_FALSE(auth_hash_usable("c0rrect horse"));				// not a hash at all
	EXPECT_FALSE(auth_hash_usable((hash.substr(0, hash.size() - 2)).c_str()));	// cut short
	auth_config config{"prometheus", hash.c_str()};
	// Another scheme, or "Basic" with nothing behind it, counts as missing; credentials that are
	// present but do not verify are wrong. The length of 27 takes in the embedded NUL, the x and
	// the literal's own terminator: built without a length, the string would end at the NUL and be
	// the right password.
	struct {
		std::string authorization;
		auth_result result;
	} cases[] = {
		{"", auth_result::missing},
		{"Bearer abc", auth_result::missing},
		{"Basic", auth_result::missing},
		{"Basic " + base64("prometheus:c0rrect horse"), auth_result::allowed},
		{"basic  " + base64("prometheus:c0rrect horse"), auth_result::allowed},
		{"Basic " + base64("prometheus:c0rrect hors"), auth_result::wrong},
		{"Basic " + base64("prometheu:c0rrect horse"), auth_result::wrong},
		{"Basic " + base64("prometheus:c0rrect horse\nx"), auth_result::wrong},
		{"Basic " + base64(std::string("prometheus:c0rrect horse\0x", 27)), auth_result::wrong},
		{"Basic " + base64("no colon"), auth_result::wrong},
		{"Basic not*base64", auth_result::wrong},
		{"Basic " + base64("prometheus:c0rrect horse").substr(1), auth_result::wrong},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.authorization);
		auth_reset();	// every case with a full bucket of runs
		EXPECT_EQ(auth_check(&config, c.authorization), c.result);
	}
	auth_config none{"", ""};
	EXPECT_EQ(auth_check(&none, ""), auth_result::allowed);
}

TEST(Access, WrongTriesPastTheBucketAreNotVerifiedWhileRightOnesKnownStillPass)
{
	auth_reset();
	// 1000 rounds is the least SHA-crypt takes, which keeps runs short and leaves the bucket
	// little time to refill.
	std::string hash = crypt("pw", "$6$rounds=1000$fedcba9876543210$");
	auth_config config{"u", hash.c_str()};
	std::string right = "Basic " + base64("u:pw");
	ASSERT_EQ(auth_check(&config, right), auth_result::allowed);	// one run of the bucket
	// The rest of the bucket goes on wrong tries; then one is refused unverified. (A slow
	// machine may see the bucket refilled by one on the way: a try or two more.)
	unsigned verified = 0;
	auth_result r = auth_result::wrong;
	// The guesses differ, so none repeats an earlier one, and the bound of burst + 8 ends the loop
	// even if "later" does not come.
	for (unsigned i = 0; i < AUTH_RUNS_BURST + 8 && r == auth_result::wrong; i++) {
		r = auth_check(&config, "Basic " + base64("u:guess" + std::to_string(i)));
		verified += r == auth_result::wrong;
	}
	EXPECT_EQ(r, auth_result::later);
	// The right login took one run, which leaves burst - 1 for guesses; the upper bound allows for
	// two refills.
	EXPECT_GE(verified, AUTH_RUNS_BURST - 1);
	EXPECT_LE(verified, AUTH_RUNS_BURST + 1);
	// The bucket has just run dry, so this pass can't have come from a new run.
	EXPECT_EQ(auth_check(&config, right), auth_result::allowed);	// known: no run needed
	auth_reset();
}

TEST(KeyedHash, SipHashOfTheReferenceVectors)
{
	// Key 00 01 .. 0f; messages 00 01 .. (n-1), as the reference's table gives them.
	keyed_hash_key key{};
	uint8_t k[16], m[64];
	for (int i = 0; i < 16; i++)
		k[i] = static_cast<uint8_t>(i);
	for (int i = 0; i < 64; i++)
		m[i] = static_cast<uint8_t>(i);
	for (int w = 0; w < 2; w++) {
		key.k[w] = 0;
		// Going from byte 7 down to 0 loads the words little-endian: k[0] becomes
		// 0x0706050403020100 and k[1] 0x0f0e0d0c0b0a0908.
		for (int b = 7; b >= 0; b--)
			key.k[w] = key.k[w] << 8 | k[w * 8 + b];
	}
	// The lengths cover an empty message, a single byte, and one full 8-byte word with 7 bytes
	// left over.
	EXPECT_EQ(keyed_hash_64(&key, m, 0), 0x726fdb47dd0e0e31ull);
	EXPECT_EQ(keyed_hash_64(&key, m, 1), 0x74f839c593dc67fdull);
	EXPECT_EQ(keyed_hash_64(&key, m, 15), 0xa129ca6149be45e5ull);
	// One key of text: the same key each time, another for another text.
	keyed_hash_key a, b, c;
	keyed_hash_key_from_text(&a, "a secret of this mesh");
	keyed_hash_key_from_text(&b, "a secret of this mesh");
	keyed_hash_key_from_text(&c, "a secret of this mesh.");
	EXPECT_EQ(keyed_hash_64(&a, "x", 1), keyed_hash_64(&b, "x", 1));
	EXPECT_NE(keyed_hash_64(&a, "x", 1), keyed_hash_64(&c, "x", 1));
}

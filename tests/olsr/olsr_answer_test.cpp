// olsr_answer_test.cpp - unit tests of the jsoninfo answer: chunk-wise parsing and the data object built from it
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "olsr-answer.h"

using namespace olsr;

namespace {

// Failure to open is only an EXPECT, so the function carries on and returns an empty string, and
// the caller has to turn that into a stop. LOAD_CAPTURE does so with its ASSERT, which works only
// inside a function returning void, and so cannot stand here.
std::string read_file(const std::string &path)
{
	// Binary mode keeps the bytes as stored. The split tests compute byte offsets into this text,
	// which a newline translation would shift.
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << path;
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

// TL_FIXTURES is a directory path without a trailing slash, set outside this source. Wrapping it
// in std::string makes the + operators concatenate text rather than add to a pointer.
std::string fixture(const char *name)
{
	return read_file(std::string(TL_FIXTURES) + "/" + name);
}

// A capture the test cannot do without: its absence fails the test with its path, not later on its bytes.
#define LOAD_CAPTURE(text, name)                                                                        \
	std::string text = fixture(name);                                                                   \
	ASSERT_FALSE(text.empty()) << "capture " << TL_FIXTURES << "/" << (name) << " is missing or empty"

std::string plain(json_object *obj)
{
	return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Owns one reference of a json-c object.
struct json_ref {
	json_object *obj;
	// Takes over the caller's reference without adding one. A null pointer is accepted, since
	// json_object_put ignores null; LargeNodeKeepsEveryLinkInterfaceAndNetwork relies on this when
	// its parse fails and the ASSERT leaves the test.
	explicit json_ref(json_object *o) : obj(o) {}
	~json_ref() { json_object_put(obj); }
	// A copy would release the same single reference a second time.
	json_ref(const json_ref &) = delete;
	json_ref &operator=(const json_ref &) = delete;
};

// The tokener carries the half-parsed state from one chunk to the next, so one of these must live
// for a whole answer and must not be shared between two answers.
struct tokener_ref {
	json_tokener *tok = json_tokener_new();
	~tokener_ref() { json_tokener_free(tok); }
};

// Feeds the chunks in order, as the read path does; returns every status and the data object's text.
struct fed_answer {
	// One status per chunk actually fed, so its size also tells how far the feeding got before the
	// answer settled.
	std::vector<olsr_feed> statuses;
	std::string data;
};

// Uses one tokener and one data object for all chunks and stops at the first status other than
// OLSR_FEED_MORE; later chunks are then never fed. With the chunks "{}" and "x" the result holds
// the single status OLSR_FEED_COMPLETE. The text is taken even when the answer did not complete,
// which lets tests check that the data object stayed "{}".
fed_answer feed_chunks(const std::vector<std::string> &chunks)
{
	tokener_ref tokener;
	json_ref result(json_object_new_object());
	fed_answer out;
	for (const std::string &chunk : chunks) {
		// The length is passed explicitly, so a chunk may contain NUL bytes, as one of the parse
		// error cases does.
		olsr_feed fed = olsr_feed_answer(tokener.tok, chunk.data(), static_cast<int>(chunk.size()), result.obj);
		out.statuses.push_back(fed);
		if (fed != OLSR_FEED_MORE)
			break;
	}
	out.data = plain(result.obj);
	return out;
}

// Feeds the answer as one chunk and expects it to complete at once. The check is not fatal: after
// a failure the caller still gets the data object's text and reports a second mismatch on it.
std::string data_of(const std::string &answer)
{
	fed_answer fed = feed_chunks({answer});
	EXPECT_EQ(fed.statuses, std::vector<olsr_feed>{OLSR_FEED_COMPLETE}) << answer;
	return fed.data;
}

const char *const FIXTURE_06 = "olsrd-0.6-jsoninfo.json";
const char *const FIXTURE_09 = "olsrd-0.9-jsoninfo.json";

// The comparison is on text, so member order and number spelling count too. Neighbours follow the
// order of the answer's links, not of its interfaces: here ac6 comes first among the neighbours
// although ab6 leads link_local.
const char *const DATA_06 =
	R"({"router_id":"10.96.1.1","exported_routes":[{"dst_prefix":"10.95.17.0/24"}],)"
	R"("link_local":["10.96.1.1%ab6","10.96.2.1%ac6"],)"
	R"("neighbours":[{"address":"10.96.2.3","lq":0.592,"ilq":0.592,"cost":2920,"interface":"ac6"},)"
	R"({"address":"10.96.1.2","lq":0.604,"ilq":0.568,"cost":2981,"interface":"ab6"}]})";

// json-c prints a parsed double with the text it was read from, which is why trailing zeros as in
// 0.623000 are part of the expected result.
const char *const DATA_09 =
	R"({"router_id":"10.96.1.1","exported_routes":[{"dst_prefix":"10.95.14.0/24"}],)"
	R"("link_local":["10.96.1.1%ab9","10.96.2.1%ac9"],)"
	R"("neighbours":[{"address":"10.96.1.2","lq":0.623000,"ilq":0.604000,"cost":2.655273,"interface":"ab9"},)"
	R"({"address":"10.96.2.3","lq":0.611000,"ilq":0.399000,"cost":4.085938,"interface":"ac9"}]})";

struct fixture_case {
	const char *file;
	const char *data;
};

// Each fixture test loops over both captures. LOAD_CAPTURE returns from the test on a missing
// file, so a missing first capture also keeps the second from being tried.
const fixture_case FIXTURES[] = {{FIXTURE_06, DATA_06}, {FIXTURE_09, DATA_09}};

}  // namespace

TEST(OlsrAnswerFixtures, WholeAnswerGivesTheExactDataObject)
{
	for (const fixture_case &c : FIXTURES) {
		LOAD_CAPTURE(text, c.file);
		EXPECT_EQ(data_of(text), c.data) << c.file;
	}
}

// Checks reference sharing by comparing pointers: EXPECT_EQ on two json_object pointers holds only
// for the same object, so a copy with equal content would fail. It calls olsr_build_data directly
// because olsr_feed_answer does not hand out the parsed answer.
TEST(OlsrAnswerFixtures, CopiedValuesAreSharedWithTheAnswer)
{
	for (const fixture_case &c : FIXTURES) {
		LOAD_CAPTURE(text, c.file);
		json_object *answer = json_tokener_parse(text.c_str());
		ASSERT_NE(answer, nullptr) << c.file;
		json_object *result = json_object_new_object();
		olsr_build_data(answer, result);

		json_object *config = json_object_object_get(answer, "config");
		json_object *id = json_object_object_get(config, "mainIpAddress");
		// Same order of preference as the data object: mainIp serves only when mainIpAddress is
		// absent or null.
		if (!id)
			id = json_object_object_get(config, "mainIp");
		EXPECT_EQ(json_object_object_get(result, "router_id"), id) << c.file;

		json_object *links = json_object_object_get(answer, "links");
		json_object *neighbours = json_object_object_get(result, "neighbours");
		// Equal lengths are what allows pairing by index below: in the captures each link yields
		// one neighbour at the same position. A fatal check keeps the loop from pairing the wrong
		// entries.
		ASSERT_EQ(json_object_array_length(neighbours), json_object_array_length(links));
		for (size_t i = 0; i < json_object_array_length(links); i++) {
			json_object *link = json_object_array_get_idx(links, i);
			json_object *n = json_object_array_get_idx(neighbours, i);
			EXPECT_EQ(json_object_object_get(n, "address"), json_object_object_get(link, "remoteIP"));
			EXPECT_EQ(json_object_object_get(n, "lq"), json_object_object_get(link, "linkQuality"));
			EXPECT_EQ(json_object_object_get(n, "ilq"), json_object_object_get(link, "neighborLinkQuality"));
			EXPECT_EQ(json_object_object_get(n, "cost"), json_object_object_get(link, "linkCost"));
		}
		// The data object holds its own references: it outlives the answer.
		json_object_put(answer);
		EXPECT_EQ(plain(result), c.data) << c.file;
		json_object_put(result);
	}
}

// Cuts each capture in two at every inner position, so both chunks are non-empty. Bytes may follow
// the final brace, and a cut at or behind that brace completes with the first chunk alone. For
// "{}\n" the end is 2: split 1 gives MORE then COMPLETE, split 2 gives just COMPLETE.
TEST(OlsrAnswerFixtures, AnswerSplitAtEveryByteIsAssembled)
{
	for (const fixture_case &c : FIXTURES) {
		LOAD_CAPTURE(text, c.file);
		size_t end = text.rfind('}') + 1;  // the answer's last byte
		for (size_t split = 1; split < text.size(); split++) {
			fed_answer fed = feed_chunks({text.substr(0, split), text.substr(split)});
			std::vector<olsr_feed> want = split >= end
				? std::vector<olsr_feed>{OLSR_FEED_COMPLETE}
				: std::vector<olsr_feed>{OLSR_FEED_MORE, OLSR_FEED_COMPLETE};
			// Fatal checks stop at the first bad split; otherwise one defect would be reported for
			// thousands of positions.
			ASSERT_EQ(fed.statuses, want) << c.file << " split at " << split;
			ASSERT_EQ(fed.data, c.data) << c.file << " split at " << split;
		}
	}
}

// The number of statuses must equal the offset just past the last brace, which proves that the
// answer settles neither earlier nor later. For "{}\n" three chunks are prepared, but only two
// statuses come back.
TEST(OlsrAnswerFixtures, AnswerFedByteByByteCompletesOnItsLastByte)
{
	for (const fixture_case &c : FIXTURES) {
		LOAD_CAPTURE(text, c.file);
		size_t end = text.rfind('}') + 1;
		std::vector<std::string> bytes;
		for (char ch : text)
			bytes.emplace_back(1, ch);
		fed_answer fed = feed_chunks(bytes);
		ASSERT_EQ(fed.statuses.size(), end) << c.file;
		// Guards the back() call below, which is undefined on an empty vector.
		ASSERT_FALSE(fed.statuses.empty()) << c.file;
		EXPECT_EQ(fed.statuses.back(), OLSR_FEED_COMPLETE) << c.file;
		EXPECT_EQ(fed.data, c.data) << c.file;
	}
}

// Completion is decided at the object's closing brace, even when the rest of the same chunk is not
// valid JSON. The one empty link still gives an empty neighbour, which shows that the first object
// was the one used.
TEST(OlsrAnswerFeed, BytesBehindTheObjectAreIgnored)
{
	fed_answer fed = feed_chunks({R"({"links":[{}]}{"links": garbage)"});
	EXPECT_EQ(fed.statuses, std::vector<olsr_feed>{OLSR_FEED_COMPLETE});
	EXPECT_EQ(fed.data, R"({"link_local":[],"neighbours":[{}]})");
}

// The config member has been read in full here, yet no router_id appears: the data object is
// filled in one go after the closing brace, never piecemeal.
TEST(OlsrAnswerFeed, IncompleteAnswerLeavesTheDataObjectEmpty)
{
	fed_answer fed = feed_chunks({R"({"config": {"mainIpAddress": "10.0.0.1"}, "links": [)"});
	EXPECT_EQ(fed.statuses, std::vector<olsr_feed>{OLSR_FEED_MORE});
	EXPECT_EQ(fed.data, "{}");
}

// Two kinds of input end as invalid: text that breaks JSON syntax, and well-formed values that are
// not objects. "2" followed by "00 OK" belongs to the second kind: more digits may follow the
// first chunk, so it reports MORE, and the space in the next chunk ends the number 200. The last
// case gives its length of 5 because a plain literal would end at its first NUL.
TEST(OlsrAnswerFeed, AnythingButAJsonObjectIsAParseError)
{
	const std::vector<std::vector<std::string>> cases = {
		{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}"},
		{"200 OK\r\n\r\n{}"},
		{"2", "00 OK\r\n\r\n{}"},
		{"HT", "TP/1.0 200 OK\r\n\r\n"},
		{"null "},
		{"[]"},
		{"\"text\" {}"},
		{"true\n"},
		{"garbage"},
		{"{\"links\": [", "}"},
		{"{\"a\" 1}"},
		{std::string("\x00\x01\x02{}", 5)},
	};
	for (const auto &chunks : cases) {
		fed_answer fed = feed_chunks(chunks);
		ASSERT_FALSE(fed.statuses.empty());
		EXPECT_EQ(fed.statuses.back(), OLSR_FEED_INVALID) << chunks[0];
		// Writing i + 1 < size() leaves out the last status without subtracting from an unsigned
		// size. An earlier status can only be MORE, since feed_chunks stops at anything else.
		for (size_t i = 0; i + 1 < fed.statuses.size(); i++)
			EXPECT_EQ(fed.statuses[i], OLSR_FEED_MORE) << chunks[0];
		EXPECT_EQ(fed.data, "{}") << chunks[0];
	}
}

// The what text is printed on failure; answer goes in as one chunk and data is the exact text
// expected back.
struct data_case {
	const char *what;
	const char *answer;
	const char *data;
};

// Rules the table pins down: link_local and neighbours are present in each result, exported_routes
// only when config is an object, router_id only when an address is non-null. An hna entry needs
// both destination and genmask, and an interface needs both name and address, or it is dropped; a
// link that is an object keeps its place even if it ends up as {}. An olsrInterface object selects
// name and its ipAddress alone; otherwise nameFromKernel and ipv4Address, then ipv6Address, are
// used. New cases must spell the result in the fixed member order.
const data_case DATA_CASES[] = {
	{"empty answer", "{}", R"({"link_local":[],"neighbours":[]})"},
	{"unknown members are ignored", R"({"pid": 5, "systemTime": 1})", R"({"link_local":[],"neighbours":[]})"},
	{"config without anything", R"({"config": {}})", R"({"exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"config without hna", R"({"config": {"mainIpAddress": "10.254.0.1"}})",
	 R"({"router_id":"10.254.0.1","exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"router id is mainIpAddress before mainIp", R"({"config": {"mainIp": "10.0.0.9", "mainIpAddress": "10.0.0.1"}})",
	 R"({"router_id":"10.0.0.1","exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"router id from mainIp", R"({"config": {"mainIp": "10.0.0.9"}})",
	 R"({"router_id":"10.0.0.9","exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"null mainIpAddress counts as absent", R"({"config": {"mainIpAddress": null, "mainIp": "10.0.0.9"}})",
	 R"({"router_id":"10.0.0.9","exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"router id keeps its type", R"({"config": {"mainIpAddress": 167772161}})",
	 R"({"router_id":167772161,"exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"members of the answer in any order",
	 R"({"links": [{"remoteIP": "10.0.0.2", "localIP": "10.0.0.1"}], "interfaces": [{"nameFromKernel": "wlan0", "ipv4Address": "10.0.0.1"}], "config": {"mainIpAddress": "10.0.0.1"}})",
	 R"({"router_id":"10.0.0.1","exported_routes":[],"link_local":["10.0.0.1%wlan0"],"neighbours":[{"address":"10.0.0.2","interface":"wlan0"}]})"},
	{"hna entries",
	 R"({"config": {"hna": [{"destination": "10.10.0.0", "genmask": 24}, {"destination": "10.11.0.0"}, {"genmask": 16},)"
	 R"( {"destination": "10.12.0.0", "genmask": null}, {"destination": null, "genmask": 8}, {"destination": "fd00::", "genmask": 64, "gateway": "10.0.0.1"}]}})",
	 R"({"exported_routes":[{"dst_prefix":"10.10.0.0/24"},{"dst_prefix":"fd00::/64"}],"link_local":[],"neighbours":[]})"},
	{"ipv4 before ipv6",
	 R"({"interfaces": [{"nameFromKernel": "wlan0", "ipv4Address": "10.254.0.1", "ipv6Address": "fe80::2"},)"
	 R"( {"nameFromKernel": "wlan1", "ipv6Address": "fe80::1"}, {"nameFromKernel": "eth0"}, {"ipv4Address": "10.0.0.3"},)"
	 R"( {"nameFromKernel": "eth1", "ipv4Address": null, "ipv6Address": "fe80::3"}, {"nameFromKernel": null, "ipv4Address": "10.0.0.4"}]})",
	 R"({"link_local":["10.254.0.1%wlan0","fe80::1%wlan1","fe80::3%eth1"],"neighbours":[]})"},
	{"link without members", R"({"links": [{}, {"validityTime": 5}]})", R"({"link_local":[],"neighbours":[{},{}]})"},
	{"neighbour members in fixed order",
	 R"({"interfaces": [{"nameFromKernel": "eth0", "ipv4Address": "10.0.0.1"}],)"
	 R"( "links": [{"linkCost": 1, "neighborLinkQuality": 0.5, "linkQuality": 0.9, "localIP": "10.0.0.1", "remoteIP": "10.0.0.2"}]})",
	 R"({"link_local":["10.0.0.1%eth0"],"neighbours":[{"address":"10.0.0.2","lq":0.9,"ilq":0.5,"cost":1,"interface":"eth0"}]})"},
	{"null link members count as absent",
	 R"({"links": [{"remoteIP": null, "linkQuality": null, "neighborLinkQuality": 1, "linkCost": null, "localIP": null}]})",
	 R"({"link_local":[],"neighbours":[{"ilq":1}]})"},
	{"localIP of the third interface",
	 R"({"interfaces": [{"nameFromKernel": "a", "ipv4Address": "10.0.0.1"}, {"nameFromKernel": "b", "ipv4Address": "10.0.0.2"},)"
	 R"( {"nameFromKernel": "c", "ipv4Address": "10.0.0.3"}], "links": [{"localIP": "10.0.0.3", "remoteIP": "10.0.0.9"}]})",
	 R"({"link_local":["10.0.0.1%a","10.0.0.2%b","10.0.0.3%c"],"neighbours":[{"address":"10.0.0.9","interface":"c"}]})"},
	{"first of two matches wins",
	 R"({"interfaces": [{"ipv4Address": "10.0.0.1"}, {"nameFromKernel": "a", "ipv4Address": "10.0.0.1"}, {"nameFromKernel": "b", "ipv4Address": "10.0.0.1"}],)"
	 R"( "links": [{"localIP": "10.0.0.1"}]})",
	 R"({"link_local":["10.0.0.1%a","10.0.0.1%b"],"neighbours":[{"interface":"a"}]})"},
	{"match is exact",
	 R"({"interfaces": [{"nameFromKernel": "a", "ipv4Address": "10.0.0.10"}, {"nameFromKernel": "b", "ipv4Address": "10.0.0.1 "}],)"
	 R"( "links": [{"localIP": "10.0.0.1"}, {"localIP": "10.0.0.7"}]})",
	 R"({"link_local":["10.0.0.10%a","10.0.0.1 %b"],"neighbours":[{},{}]})"},
	{"match on the ipv6 address",
	 R"({"interfaces": [{"nameFromKernel": "a", "ipv6Address": "fe80::1"}], "links": [{"localIP": "fe80::1"}]})",
	 R"({"link_local":["fe80::1%a"],"neighbours":[{"interface":"a"}]})"},
	{"interfaces missing: no interface member",
	 R"({"links": [{"localIP": "10.0.0.1", "remoteIP": "10.0.0.2"}]})",
	 R"({"link_local":[],"neighbours":[{"address":"10.0.0.2"}]})"},
	{"containers of other types count as absent",
	 R"({"config": [1], "interfaces": {"nameFromKernel": "a", "ipv4Address": "10.0.0.1"}, "links": "x"})",
	 R"({"link_local":[],"neighbours":[]})"},
	{"config of another type", R"({"config": "x"})", R"({"link_local":[],"neighbours":[]})"},
	{"null containers", R"({"config": null, "interfaces": null, "links": null})", R"({"link_local":[],"neighbours":[]})"},
	{"hna of another type", R"({"config": {"hna": {"destination": "10.0.0.0", "genmask": 8}}})",
	 R"({"exported_routes":[],"link_local":[],"neighbours":[]})"},
	{"entries of other types are skipped",
	 R"({"config": {"hna": [1, "x", null, [], {"destination": "10.1.0.0", "genmask": 16}]},)"
	 R"( "interfaces": [1, "a", null, [{"nameFromKernel": "a", "ipv4Address": "10.0.0.1"}], {"nameFromKernel": "b", "ipv4Address": "10.0.0.2"}],)"
	 R"( "links": [1, null, "l", [], {"localIP": "10.0.0.2"}]})",
	 R"({"exported_routes":[{"dst_prefix":"10.1.0.0/16"}],"link_local":["10.0.0.2%b"],"neighbours":[{"interface":"b"}]})"},
	{"values other than strings give their JSON text",
	 R"({"config": {"hna": [{"destination": 17, "genmask": "24"}]}, "interfaces": [{"nameFromKernel": 5, "ipv4Address": true}],)"
	 R"( "links": [{"localIP": true, "remoteIP": [1, 2], "linkCost": "2920"}]})",
	 R"({"exported_routes":[{"dst_prefix":"17/24"}],"link_local":["true%5"],"neighbours":[{"address":[1,2],"cost":"2920","interface":"5"}]})"},
	{"current layout: name and the olsrInterface's ipAddress",
	 R"({"interfaces": [{"name": "ab9", "nameFromKernel": "k", "ipv4Address": "10.9.9.9",)"
	 R"( "olsrInterface": {"ipAddress": "10.96.1.1", "ipv4Address": "10.96.1.2", "ipv6Address": "::"}}],)"
	 R"( "links": [{"localIP": "10.96.1.1"}, {"localIP": "10.9.9.9"}, {"localIP": "10.96.1.2"}]})",
	 R"({"link_local":["10.96.1.1%ab9"],"neighbours":[{"interface":"ab9"},{},{}]})"},
	{"current layout takes nothing from the older one",
	 R"({"interfaces": [{"name": "a", "olsrInterface": {"ipv4Address": "10.0.0.1", "ipv6Address": "fe80::1"}, "ipv4Address": "10.0.0.1"},)"
	 R"( {"nameFromKernel": "b", "olsrInterface": {"ipAddress": "10.0.0.2"}}, {"name": "c", "olsrInterface": {"ipAddress": null}}],)"
	 R"( "links": [{"localIP": "10.0.0.1"}, {"localIP": "10.0.0.2"}]})",
	 R"({"link_local":[],"neighbours":[{},{}]})"},
	{"olsrInterface of another type: older layout",
	 R"({"interfaces": [{"olsrInterface": "ab9", "name": "n", "nameFromKernel": "k", "ipv4Address": "10.0.0.1"},)"
	 R"( {"olsrInterface": null, "name": "m", "nameFromKernel": "j", "ipv6Address": "fe80::1"}], "links": [{"localIP": "10.0.0.1"}]})",
	 R"({"link_local":["10.0.0.1%k","fe80::1%j"],"neighbours":[{"interface":"k"}]})"},
	{"both layouts in one answer",
	 R"({"interfaces": [{"nameFromKernel": "old", "ipv4Address": "10.0.0.1"}, {"name": "new", "olsrInterface": {"ipAddress": "fe80::9"}}],)"
	 R"( "links": [{"localIP": "fe80::9"}, {"localIP": "10.0.0.1"}]})",
	 R"({"link_local":["10.0.0.1%old","fe80::9%new"],"neighbours":[{"interface":"new"},{"interface":"old"}]})"},
};

TEST(OlsrAnswerData, EdgeCases)
{
	for (const data_case &c : DATA_CASES)
		EXPECT_EQ(data_of(c.answer), c.data) << c.what;
}

// The limit covers destination, slash and genmask together, and an overlong entry is shortened,
// not dropped. With genmask 24 the suffix takes 3 characters: 46 + 3 = 49 fits, 47 + 3 = 50 loses
// the final 4, 48 leaves room for the slash only, and 200 is cut inside the destination.
TEST(OlsrAnswerData, PrefixTextIsCutAt49Characters)
{
	struct {
		size_t destination;
		std::string prefix;
	} cases[] = {
		{46, std::string(46, 'd') + "/24"},  // 49 characters: fits
		{47, std::string(47, 'd') + "/2"},   // 50: cut
		{48, std::string(48, 'd') + "/"},
		{200, std::string(49, 'd')},
	};
	for (const auto &c : cases) {
		std::string answer = R"({"config": {"hna": [{"destination": ")" + std::string(c.destination, 'd') +
				     R"(", "genmask": 24}]}})";
		EXPECT_EQ(data_of(answer), R"({"exported_routes":[{"dst_prefix":")" + c.prefix +
						   R"("}],"link_local":[],"neighbours":[]})")
			<< c.destination;
	}
}

// The limit covers address, percent sign and name together. "%wlan0" takes 6 characters: 56 + 6 =
// 62 fits, 57 + 6 = 63 loses the 0, and an address of 62 or more leaves no room even for the
// percent sign.
TEST(OlsrAnswerData, InterfaceTextIsCutAt62Characters)
{
	struct {
		size_t address;
		std::string text;
	} cases[] = {
		{56, std::string(56, 'a') + "%wlan0"},  // 62 characters: fits
		{57, std::string(57, 'a') + "%wlan"},   // 63: cut
		{62, std::string(62, 'a')},
		{300, std::string(62, 'a')},
	};
	for (const auto &c : cases) {
		std::string address(c.address, 'a');
		// The link carries the same long address as the interface, so the expected interface
		// member shows that matching does not use the shortened text.
		std::string answer = R"({"interfaces": [{"nameFromKernel": "wlan0", "ipv4Address": ")" + address +
				     R"("}], "links": [{"localIP": ")" + address + R"("}]})";
		// The match compares the whole address; the interface member holds the whole name.
		EXPECT_EQ(data_of(answer), R"({"link_local":[")" + c.text +
						   R"("],"neighbours":[{"interface":"wlan0"}]})")
			<< c.address;
	}
}

TEST(OlsrAnswerData, LongInterfaceNameIsCutInTheTextOnly)
{
	std::string name(100, 'n');
	std::string answer = R"({"interfaces": [{"name": ")" + name +
			     R"(", "olsrInterface": {"ipAddress": "10.0.0.1"}}], "links": [{"localIP": "10.0.0.1"}]})";
	EXPECT_EQ(data_of(answer), R"({"link_local":["10.0.0.1%)" + std::string(53, 'n') +
					   R"("],"neighbours":[{"interface":")" + name + R"("}]})");
}

namespace {

// The chunks of a case share one tally, so a limit may be passed by their sum although no single
// chunk exceeds it.
struct tally_case {
	const char *what;
	olsr_limits limits;
	std::vector<std::string> chunks;
	olsr_limit last;  // the outcome of the last chunk; every earlier one is within the limits
};

// Limits are given as bytes, then values. In the byte cases the first chunk has 5 bytes, so 5 more
// reach 10 and 6 more pass it. In the value cases the two opening brackets count 16 and the commas
// 1 each, while closing brackets add nothing: two commas give 18, a third gives 19. The string
// case reaches 8 + 2 = 10 against 9. In the last case both limits are exceeded, 8 bytes over 5 and
// 64 values over 1, and the byte result is the one returned.
const tally_case TALLY_CASES[] = {
	{"bytes up to the limit", {10, 100}, {"{\"a\":", "12345"}, OLSR_WITHIN_LIMITS},
	{"one byte past it", {10, 100}, {"{\"a\":", "123456"}, OLSR_OVER_BYTES},
	{"values: eight for a bracket, one for a comma", {100, 18}, {"{\"a\":[1,2", ",3]}"}, OLSR_WITHIN_LIMITS},
	{"one value past them", {100, 18}, {"{\"a\":[1,2", ",3,4]}"}, OLSR_OVER_VALUES},
	{"commas in strings count too", {100, 9}, {"{\"a\":\"x,y,z\"}"}, OLSR_OVER_VALUES},
	{"bytes are judged before values", {5, 1}, {"[[[[[[[["}, OLSR_OVER_BYTES},
};

TEST(OlsrAnswerLimits, TallyFindsTheChunkThatPassesALimit)
{
	for (const tally_case &c : TALLY_CASES) {
		// The tally must start at zero for each answer, because olsr_tally_chunk adds to what is
		// already there.
		olsr_tally tally = {};
		for (size_t i = 0; i < c.chunks.size(); i++) {
			olsr_limit got = olsr_tally_chunk(&tally, c.limits, c.chunks[i].data(), c.chunks[i].size());
			EXPECT_EQ(got, i + 1 == c.chunks.size() ? c.last : OLSR_WITHIN_LIMITS) << c.what << ", chunk " << i;
		}
	}
}

// Returns a new reference owned by the caller, or null on failure. json_object_deep_copy refuses a
// destination pointer that is not null beforehand, hence the initialization.
json_object *copy_of(json_object *value)
{
	json_object *copy = nullptr;
	return json_object_deep_copy(value, &copy, nullptr) == 0 ? copy : nullptr;
}

// Replaces a value only where the key already exists, so a scaled entry keeps the members its
// capture had and gains none from another layout. The old pointer just receives the lookup result;
// adding under an existing key releases the previous value and takes over the new string.
void set_text(json_object *obj, const char *key, const std::string &text)
{
	json_object *old = nullptr;
	if (json_object_object_get_ex(obj, key, &old))
		json_object_object_add(obj, key, json_object_new_string(text.c_str()));
}

// An array of count entries, each a copy of one of the capture's entries (in turn), passed to adjust.
template <typename F>
json_object *scaled_array(json_object *entries, int count, F adjust)
{
	json_object *out = json_object_new_array();
	size_t shapes = json_object_array_length(entries);
	// Testing shapes first avoids a modulo by zero: an empty source array gives an empty result.
	// With two shapes, even entries copy the first and odd entries the second.
	for (int i = 0; shapes && i < count; i++) {
		// Each entry needs a deep copy. Shared references would let adjust overwrite the addresses
		// of earlier entries made from the same shape.
		json_object *entry = copy_of(json_object_array_get_idx(entries, static_cast<size_t>(i) % shapes));
		adjust(entry, i);
		// The array takes over the reference from copy_of, so nothing is released here.
		json_object_array_add(out, entry);
	}
	return out;
}

// Spreads the low 24 bits of i over the last three octets, so values below 2^24 give distinct
// addresses. For a = 11 and i = 499, which is 1 * 256 + 243, the result is 11.0.1.243.
std::string dotted(int a, int i)
{
	return std::to_string(a) + "." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
	       std::to_string(i & 255);
}

// A capture scaled to a node far larger than any mesh runs: 500 links on 50 interfaces and
// 1,000 announced networks of its own, every entry shaped as the capture's, with addresses of its own;
// written with tabs and newlines, the layout that spends most bytes. Empty without the capture.
std::string large_node_answer(const std::string &capture)
{
	json_object *answer = json_tokener_parse(capture.c_str());
	json_object *links = nullptr, *interfaces = nullptr, *config = nullptr, *hna = nullptr;
	// A failed parse ends up here as well, since the lookup on a null answer finds nothing. The
	// pointers obtained are borrowed from answer and must not be released on their own.
	if (!json_object_object_get_ex(answer, "links", &links) ||
	    !json_object_object_get_ex(answer, "interfaces", &interfaces) ||
	    !json_object_object_get_ex(answer, "config", &config) || !json_object_object_get_ex(config, "hna", &hna)) {
		json_object_put(answer);
		return std::string();
	}
	// The new array is complete before json_object_object_add releases the old one, so links is
	// still valid while it is being copied, but not afterwards.
	json_object_object_add(answer, "links", scaled_array(links, 500, [](json_object *link, int i) {
		set_text(link, "localIP", dotted(10, i % 50));
		set_text(link, "remoteIP", dotted(11, i));
	}));
	json_object_object_add(answer, "interfaces", scaled_array(interfaces, 50, [](json_object *entry, int i) {
		// Both name members are set because the layout decides which one is read; set_text skips
		// the one a capture lacks.
		set_text(entry, "name", "wl" + std::to_string(i));
		set_text(entry, "nameFromKernel", "wl" + std::to_string(i));
		set_text(entry, "ipv4Address", dotted(10, i));
		json_object *inner = nullptr;
		if (json_object_object_get_ex(entry, "olsrInterface", &inner) && json_object_is_type(inner, json_type_object)) {
			// In the layout with an olsrInterface object this is the address that links are
			// matched against, so it has to follow the same numbering as localIP.
			set_text(inner, "ipAddress", dotted(10, i));
			set_text(inner, "ipv4Address", dotted(10, i));
		}
	}));
	json_object_object_add(config, "hna", scaled_array(hna, 1000, [](json_object *entry, int i) {
		// The shift leaves the last octet zero and numbers the networks in the two octets before
		// it: 999 is 3 * 256 + 231, giving 12.3.231.0.
		set_text(entry, "destination", dotted(12, i << 8));
	}));
	// The text belongs to answer, so it is copied into a std::string before the reference is
	// dropped.
	std::string text = json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB);
	json_object_put(answer);
	return text;
}

// Builds the data object twice, once directly and once through counting and chunked feeding, and
// demands the same text. That shows the limits and chunk borders change nothing for answers of
// this size.
TEST(OlsrAnswerLimits, CapturesAndALargeNodeStayWithinTheLimitsAndGiveTheirObject)
{
	for (const fixture_case &c : FIXTURES) {
		LOAD_CAPTURE(capture, c.file);
		std::string large = large_node_answer(capture);
		ASSERT_FALSE(large.empty()) << c.file;
		for (const std::string *text : {&capture, &large}) {
			// What the answer gives without limits: the parser and the data object alone.
			json_object *whole = json_tokener_parse(text->c_str());
			ASSERT_NE(whole, nullptr);
			json_ref unlimited(json_object_new_object());
			olsr_build_data(whole, unlimited.obj);
			// Can be released at once, because the data object holds its own references to the
			// values it shares.
			json_object_put(whole);

			// The read path: every chunk of a stream's size counted, then fed.
			olsr_tally tally = {};
			tokener_ref tokener;
			json_ref result(json_object_new_object());
			olsr_feed fed = OLSR_FEED_MORE;
			for (size_t at = 0; at < text->size() && fed == OLSR_FEED_MORE; at += 4096) {
				size_t n = std::min<size_t>(4096, text->size() - at);
				// Counting comes before feeding, so a chunk over the limit would stop the test
				// before the parser sees it.
				ASSERT_EQ(olsr_tally_chunk(&tally, OLSR_DEFAULT_LIMITS, text->data() + at, n), OLSR_WITHIN_LIMITS)
					<< c.file << " at " << at;
				fed = olsr_feed_answer(tokener.tok, text->data() + at, static_cast<int>(n), result.obj);
			}
			EXPECT_EQ(fed, OLSR_FEED_COMPLETE) << c.file;
			EXPECT_EQ(plain(result.obj), plain(unlimited.obj)) << c.file;
			// The large node and half as much again fit: the limits leave room to spare.
			EXPECT_LE(3 * tally.bytes / 2, OLSR_DEFAULT_LIMITS.answer_bytes) << c.file;
			EXPECT_LE(3 * tally.values / 2, OLSR_DEFAULT_LIMITS.answer_values) << c.file;
		}
		EXPECT_EQ(data_of(capture), c.data) << c.file;
	}
}

// Counts entries after scaling, so one that was dropped or merged on the way would show up as a
// wrong length.
TEST(OlsrAnswerLimits, LargeNodeKeepsEveryLinkInterfaceAndNetwork)
{
	LOAD_CAPTURE(capture, FIXTURE_06);
	// The data object's text is parsed again to reach its arrays. If the scaled answer were empty,
	// the text would be "{}" and the fatal lookups below would end the test.
	json_ref data(json_tokener_parse(data_of(large_node_answer(capture)).c_str()));
	ASSERT_NE(data.obj, nullptr);
	json_object *neighbours = nullptr, *link_local = nullptr, *routes = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(data.obj, "neighbours", &neighbours));
	ASSERT_TRUE(json_object_object_get_ex(data.obj, "link_local", &link_local));
	ASSERT_TRUE(json_object_object_get_ex(data.obj, "exported_routes", &routes));
	EXPECT_EQ(json_object_array_length(neighbours), 500u);
	EXPECT_EQ(json_object_array_length(link_local), 50u);
	EXPECT_EQ(json_object_array_length(routes), 1000u);
	// Entry 499 is odd, so with the two links of this capture it copies the second one, which
	// supplies 0.604, 0.568 and 2981. Its remote address is dotted(11, 499), and 499 % 50 = 49
	// leads to wl49.
	EXPECT_EQ(plain(json_object_array_get_idx(neighbours, 499)),
		  R"({"address":"11.0.1.243","lq":0.604,"ilq":0.568,"cost":2981,"interface":"wl49"})");
	EXPECT_EQ(plain(json_object_array_get_idx(routes, 999)), R"({"dst_prefix":"12.3.231.0/24"})");
}

}  // namespace

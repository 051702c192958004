// babel_lines_test.cpp - unit tests of the Babel line handling: both protocols, conversions, grammar corners
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <ctype.h>
#include <limits.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "babel-lines.h"

namespace {

// EXPECT_TRUE does not stop the caller: when the fixture cannot be opened the test is marked as
// failed, names the file, and goes on with an empty string. ASSERT_TRUE is no choice here, because
// it returns without a value and so needs a void function.
std::string read_fixture(const std::string &name)
{
	// Binary mode hands the bytes over as they are on disk, since line ends decide how a line is
	// read: a CR before the LF would stay in the last word.
	std::ifstream in(std::string(TL_FIXTURES) + "/" + name, std::ios::binary);
	EXPECT_TRUE(in.good()) << name;
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

/* A test name made of the letters and digits of a text. */
std::string test_name(const std::string &text, size_t index)
{
	// GoogleTest rejects parameter names with characters other than letters, digits and
	// underscores, so the rest become underscores.
	std::string name;
	for (char ch : text)
		name += isalnum((unsigned char)ch) ? ch : '_';
	// The cut at 60 characters can make two long texts equal, and names within a suite must be
	// unique; the index behind the cut keeps them apart.
	return name.substr(0, 60) + "_" + std::to_string(index);
}

std::string plain(json_object *object)
{
	return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

/* What one conversation gave: the data object, the requests written and how it stopped. */
struct outcome {
	std::string json;
	// How often the feed answered BABEL_STEP_DUMP; nothing is really written, the count stands in
	// for the request.
	int dump_requests = 0;
	// True after BABEL_STEP_END as well as BABEL_STEP_LIMIT, so a test that cares which of the two
	// it was must look at limit too. False means that the chunks ran out first.
	bool ended = false;
	std::string left;	/* bytes not handled when it stopped */
	int limit = BABEL_LIMIT_NONE;	/* the limit that ended it */
	// Equal to json when babel_lines_add_counts added nothing; counts_added relies on that to tell
	// the two cases apart.
	std::string counted;	/* the data object once the counts are added (babel_lines_add_counts) */
};

/* The limits of one conversation; the defaults unless a test sets others. */
struct limits {
	// The order of these members matters: the tests fill them by position, so {2, 9} means two
	// neighbours and nine exported routes, with router_ids left at its default.
	int neighbours = BABEL_DEFAULT_MAX_NEIGHBOURS;
	int exported_routes = BABEL_DEFAULT_MAX_EXPORTED_ROUTES;
	int router_ids = BABEL_DEFAULT_MAX_ROUTER_IDS;
};

/* The end of a conversation: its object as it stopped, then with the counts, then released. */
void finish(outcome &out, babel_lines &lines, json_object *result)
{
	// The text is taken before the counts go in, so that json and counted show the same object in
	// two states. Both copies must exist before json_object_put drops the reference that keeps the
	// object alive.
	out.json = plain(result);
	babel_lines_add_counts(&lines);
	out.counted = plain(result);
	babel_lines_release(&lines);
	json_object_put(result);
}

/*
 * Feeds the chunks as a stream's read buffer would hold them: data accumulates,
 * complete lines are handled and consumed, an incomplete line waits for more.
 */
outcome converse(const std::vector<std::string> &chunks, bool with_link_local = true, limits max = {})
{
	// The reference created here is given up in finish, which both ways out of this function go
	// through.
	json_object *result = json_object_new_object();
	if (with_link_local) {
		// The list goes in before any line is fed, and json-c keeps members in the order of
		// insertion; that is why "link_local" stands first in the expected texts.
		// json_object_object_add takes over the reference to the list, so it is not released
		// separately.
		json_object *list = json_object_new_array();
		json_object_array_add(list, json_object_new_string("fe80::1"));
		json_object_object_add(result, "link_local", list);
	}
	babel_lines lines;
	babel_lines_init(&lines, result);
	lines.max_neighbours = max.neighbours;
	lines.max_exported_routes = max.exported_routes;
	lines.max_router_ids = max.router_ids;

	outcome out;
	std::vector<char> buffer;
	for (const std::string &chunk : chunks) {
		buffer.insert(buffer.end(), chunk.begin(), chunk.end());
		// One chunk may need several calls: after a dump request the buffer can already hold lines
		// of the dump, and these have to be handled before the next chunk is added.
		for (;;) {
			// The NUL lies behind the data and is left out of the length passed on. It is taken
			// off again straight after the call, otherwise the next chunk would be appended behind
			// it and a NUL would end up inside a line.
			buffer.push_back('\0');	/* the stream keeps its data NUL-terminated */
			size_t used = 0;
			int step = babel_lines_feed(&lines, buffer.data(), buffer.size() - 1, &used);
			buffer.pop_back();
			// Guards the iterator arithmetic below: a count beyond the data would make begin() +
			// used point outside the buffer.
			EXPECT_LE(used, buffer.size());
			if (step == BABEL_STEP_END || step == BABEL_STEP_LIMIT) {
				out.ended = true;
				out.limit = lines.limit;
				// The line that ended the conversation counts as used, so what is left starts with
				// the line after it.
				out.left.assign(buffer.begin() + used, buffer.end());
				finish(out, lines, result);
				return out;
			}
			// Drops the handled lines and keeps an incomplete one at the front, where the next
			// chunk completes it. For "BABEL 0.0\nadd nei" 10 bytes go and "add nei" stays.
			buffer.erase(buffer.begin(), buffer.begin() + used);
			if (step != BABEL_STEP_DUMP)
				break;
			// Reached for BABEL_STEP_DUMP alone; the loop then feeds the remaining bytes again
			// without waiting for a chunk.
			out.dump_requests++;
		}
	}
	// The chunks ran out without an end, so ended stays false and the rest is an incomplete line
	// or nothing.
	out.left.assign(buffer.begin(), buffer.end());
	finish(out, lines, result);
	return out;
}

outcome converse(const std::string &text, bool with_link_local = true, limits max = {})
{
	// The vector is spelled out so that the call picks the overload above; the whole text then
	// arrives as a single read.
	return converse(std::vector<std::string>{text}, with_link_local, max);
}

/* The data object of one line of the old protocol, without "link_local". */
std::string one_line(const std::string &line)
{
	// The version 0 header selects the protocol in which "done" ends the dump and no request is
	// needed, so the line under test is the sole source of members.
	return converse("BABEL 0.0\n" + line + "\ndone\n", false).json;
}

// The comparison is on text, so the order of members counts as well as their values. Reachability
// is the hexadecimal word as a decimal number (65504 is ffe0), and rtt is in thousandths, so
// 12.974 reads 12974.
const char FIXTURE_17_JSON[] =
	"{\"link_local\":[\"fe80::1\"],\"router_id\":\"78:0b:3a:a1:19:22:7f:75\","
	"\"neighbours\":["
	"{\"address\":\"fe80::6cb7:72ff:fe59:736\",\"interface\":\"bac7\",\"reachability\":65504,"
	"\"rxcost\":256,\"txcost\":258,\"rtt\":12974,\"rttcost\":0,\"cost\":258},"
	"{\"address\":\"fe80::98ef:2bff:fe61:4b8e\",\"interface\":\"bab7\",\"reachability\":65504,"
	"\"rxcost\":256,\"txcost\":256,\"rtt\":34277,\"rttcost\":0,\"cost\":256}],"
	"\"exported_routes\":[{\"dst_prefix\":\"10.94.7.1/32\",\"src_prefix\":\"::/0\",\"metric\":0}]}";

const char FIXTURE_112_JSON[] =
	"{\"link_local\":[\"fe80::1\"],\"router_id\":\"94:8d:0d:b8:3d:db:6b:f7\","
	"\"neighbours\":["
	"{\"address\":\"fe80::c491:bcff:feef:523b\",\"interface\":\"bac12\",\"reachability\":65408,"
	"\"rxcost\":96,\"txcost\":96,\"rtt\":501,\"rttcost\":0,\"cost\":96},"
	"{\"address\":\"fe80::30da:eeff:fe9c:1da9\",\"interface\":\"bab12\",\"reachability\":65408,"
	"\"rxcost\":96,\"txcost\":96,\"rtt\":339,\"rttcost\":0,\"cost\":96}],"
	"\"exported_routes\":[{\"dst_prefix\":\"10.94.12.1/32\",\"src_prefix\":\"0.0.0.0/0\",\"metric\":0}]}";

struct fixture_case {
	const char *file;
	const char *json;
	int dump_requests;
	// An empty string accepts whatever is left, as each text begins with it.
	const char *left_begins;	/* first unhandled line */
};

// GoogleTest finds this by the namespace of the argument, so it has to stay beside the type.
// Without it a failure would show the raw bytes of the struct instead of the file name.
void PrintTo(const fixture_case &c, std::ostream *os) { *os << c.file; }

class BabelFixture : public ::testing::TestWithParam<fixture_case> {};

TEST_P(BabelFixture, WholeStreamGivesTheDataObject)
{
	const fixture_case &c = GetParam();
	outcome out = converse(read_fixture(c.file));
	EXPECT_EQ(out.json, c.json);
	EXPECT_TRUE(out.ended);
	EXPECT_EQ(out.dump_requests, c.dump_requests);
	// rfind with position 0 looks at the start of the text and nowhere else, which makes this a
	// "begins with" check.
	EXPECT_EQ(out.left.rfind(c.left_begins, 0), 0u) << out.left;
}

TEST_P(BabelFixture, SplitAtEveryByteGivesTheSameObject)
{
	const fixture_case &c = GetParam();
	std::string text = read_fixture(c.file);
	// Both ends are included: at 0 the first chunk is empty and at text.size() the second one is,
	// so a feed without data is covered too. A split inside "ok" or "done" must neither lose the
	// step nor cause it twice.
	for (size_t at = 0; at <= text.size(); at++) {
		outcome out = converse({text.substr(0, at), text.substr(at)});
		// ASSERT rather than EXPECT stops at the first bad split; one fault could otherwise report
		// a failure for nearly every byte of the capture.
		ASSERT_EQ(out.json, c.json) << "split at " << at;
		ASSERT_TRUE(out.ended) << "split at " << at;
		ASSERT_EQ(out.dump_requests, c.dump_requests) << "split at " << at;
	}
}

TEST_P(BabelFixture, ByteByByteGivesTheSameObject)
{
	const fixture_case &c = GetParam();
	std::string text = read_fixture(c.file);
	// With one byte for each chunk, a feed completes at most one line, and a line is offered again
	// and again until its LF arrives. Handling an incomplete line early would show up as a
	// repeated or broken entry.
	std::vector<std::string> bytes;
	for (char ch : text)
		bytes.emplace_back(1, ch);
	outcome out = converse(bytes);
	EXPECT_EQ(out.json, c.json);
	EXPECT_TRUE(out.ended);
	EXPECT_EQ(out.dump_requests, c.dump_requests);
}

TEST_P(BabelFixture, EveryPrefixEndingEarlyKeepsWhatWasGathered)
{
	/* An acquisition cut short hands over the lines complete so far: never more, never broken. */
	const fixture_case &c = GetParam();
	std::string text = read_fixture(c.file);
	// Length of the object from the prefix one byte shorter. It may stay the same, as most bytes
	// complete no line, but it must not shrink, since that would mean that something gathered was
	// lost.
	size_t previous = 0;
	for (size_t at = 0; at <= text.size(); at++) {
		outcome out = converse(text.substr(0, at));
		// json_tokener_parse gives null for text that is not valid JSON, which is how a
		// half-written member would be noticed.
		json_object *parsed = json_tokener_parse(out.json.c_str());
		ASSERT_NE(parsed, nullptr) << out.json;
		ASSERT_TRUE(json_object_is_type(parsed, json_type_object));
		json_object_put(parsed);
		ASSERT_GE(out.json.size(), previous) << "at " << at;
		previous = out.json.size();
	}
	// Without its last byte the final line is never complete, yet the object is already whole: the
	// last line of either capture adds no member.
	EXPECT_EQ(converse(text.substr(0, text.size() - 1)).json, c.json);
}

// The first capture is of the old protocol: no request, and "change" lines follow its "done". The
// second is of the current one and needs exactly one dump request.
INSTANTIATE_TEST_SUITE_P(Captures, BabelFixture,
	::testing::Values(fixture_case{"babeld-1.7-stream.txt", FIXTURE_17_JSON, 0, "change neighbour"},
			  fixture_case{"babeld-1.12-after-dump.txt", FIXTURE_112_JSON, 1, ""}),
	[](const ::testing::TestParamInfo<fixture_case> &info) { return test_name(info.param.file, info.index); });

TEST(BabelLines, FixtureWithoutTheTrailingChangeLinesIsUnchanged)
{
	std::string text = read_fixture("babeld-1.7-stream.txt");
	// The 5 is the length of "done\n"; the LF must be kept, because without it the line would stay
	// incomplete and the conversation would not end.
	std::string dump = text.substr(0, text.find("done\n") + 5);
	EXPECT_EQ(converse(dump).json, FIXTURE_17_JSON);
}

TEST(BabelLines, ExampleDumpGivesItsDataObject)
{
	// The word after the kind (e7a1, e7a2 and so on) is skipped and appears in no member. The "add
	// route" line is here to show that a learnt route adds no entry, even though it also has a
	// prefix and a metric.
	outcome out = converse("add self e7a1 id 1:2:3:4\n"
			       "add neighbour e7a2 address fe80::2 if wlan0 reach ffff rxcost 96 txcost 96 rtt 12.034 rttcost 0 cost 96\n"
			       "add xroute e7a3 prefix 10.20.0.0/24 from ::/0 metric 0\n"
			       "add route e7a4 prefix 10.30.0.0/24 metric 96\n"
			       "done\n");
	// Keys change on the way: "if" becomes interface, "reach" reachability, "prefix" dst_prefix
	// and "from" src_prefix. Reach ffff gives 65535, and rtt 12.034 gives 12034.
	EXPECT_EQ(out.json,
		  "{\"link_local\":[\"fe80::1\"],\"router_id\":\"1:2:3:4\","
		  "\"neighbours\":[{\"address\":\"fe80::2\",\"interface\":\"wlan0\",\"reachability\":65535,"
		  "\"rxcost\":96,\"txcost\":96,\"rtt\":12034,\"rttcost\":0,\"cost\":96}],"
		  "\"exported_routes\":[{\"dst_prefix\":\"10.20.0.0/24\",\"src_prefix\":\"::/0\",\"metric\":0}]}");
	EXPECT_TRUE(out.ended);
	EXPECT_EQ(out.dump_requests, 0);
}

// The table below fixes the number rules. Costs are decimal and end at the first character that
// does not fit: 12abc gives 12, and 0x10 gives 0 because reading ends at the x. Reach is
// hexadecimal with or without 0x, so ff80 in either case gives 65408. An unreadable number gives 0
// and keeps its member. Values outside the int range are held at its ends, 2147483647 and
// -2147483648.
struct conversion_case {
	const char *line;
	const char *json;
};

void PrintTo(const conversion_case &c, std::ostream *os) { *os << c.line; }

// Which keys count depends on the kind of line: "metric" is kept on an xroute line but ignored for
// a neighbour, and "address" the other way round. A line with nothing usable still leaves an empty
// entry in its array.
class BabelConversion : public ::testing::TestWithParam<conversion_case> {};

TEST_P(BabelConversion, ValueWordBecomesMember)
{
	EXPECT_EQ(one_line(GetParam().line), GetParam().json) << GetParam().line;
}

// An rtt is two whole numbers around a point, the first times 1000 plus the second, and not a
// decimal fraction: 1.5 gives 1005, 3.25ms gives 3025, and -1.5 gives -1000 + 5 = -995. Digits are
// needed on both sides of the point; 12, 12. and .5 leave the member out instead of giving 0. Too
// large a result is held at 2147483647. The + 4 in the name generator skips the leading "add ".
INSTANTIATE_TEST_SUITE_P(Table, BabelConversion, ::testing::Values(
	conversion_case{"add neighbour n reach ffff", "{\"neighbours\":[{\"reachability\":65535}]}"},
	conversion_case{"add neighbour n reach 0xff", "{\"neighbours\":[{\"reachability\":255}]}"},
	conversion_case{"add neighbour n reach FF80", "{\"neighbours\":[{\"reachability\":65408}]}"},
	conversion_case{"add neighbour n reach zz", "{\"neighbours\":[{\"reachability\":0}]}"},
	conversion_case{"add neighbour n reach ffffffffff", "{\"neighbours\":[{\"reachability\":2147483647}]}"},
	conversion_case{"add neighbour n rxcost 96", "{\"neighbours\":[{\"rxcost\":96}]}"},
	conversion_case{"add neighbour n rxcost abc", "{\"neighbours\":[{\"rxcost\":0}]}"},
	conversion_case{"add neighbour n rxcost 12abc", "{\"neighbours\":[{\"rxcost\":12}]}"},
	conversion_case{"add neighbour n rxcost -5", "{\"neighbours\":[{\"rxcost\":-5}]}"},
	conversion_case{"add neighbour n rxcost +7", "{\"neighbours\":[{\"rxcost\":7}]}"},
	conversion_case{"add neighbour n rxcost 0x10", "{\"neighbours\":[{\"rxcost\":0}]}"},
	conversion_case{"add neighbour n txcost 65535", "{\"neighbours\":[{\"txcost\":65535}]}"},
	conversion_case{"add neighbour n rttcost 12", "{\"neighbours\":[{\"rttcost\":12}]}"},
	conversion_case{"add neighbour n cost 99999999999", "{\"neighbours\":[{\"cost\":2147483647}]}"},
	conversion_case{"add neighbour n cost -99999999999", "{\"neighbours\":[{\"cost\":-2147483648}]}"},
	conversion_case{"add neighbour n rtt 12.034", "{\"neighbours\":[{\"rtt\":12034}]}"},
	conversion_case{"add neighbour n rtt 1.5", "{\"neighbours\":[{\"rtt\":1005}]}"},
	conversion_case{"add neighbour n rtt 0.501", "{\"neighbours\":[{\"rtt\":501}]}"},
	conversion_case{"add neighbour n rtt 12", "{\"neighbours\":[{}]}"},
	conversion_case{"add neighbour n rtt 12.", "{\"neighbours\":[{}]}"},
	conversion_case{"add neighbour n rtt .5", "{\"neighbours\":[{}]}"},
	conversion_case{"add neighbour n rtt abc", "{\"neighbours\":[{}]}"},
	conversion_case{"add neighbour n rtt 3.25ms", "{\"neighbours\":[{\"rtt\":3025}]}"},
	conversion_case{"add neighbour n rtt -1.5", "{\"neighbours\":[{\"rtt\":-995}]}"},
	conversion_case{"add neighbour n rtt 99999999.0", "{\"neighbours\":[{\"rtt\":2147483647}]}"},
	conversion_case{"add neighbour n rtt 1.99999999999", "{\"neighbours\":[{\"rtt\":2147483647}]}"},
	conversion_case{"add neighbour n address fe80::2 if wlan0",
			"{\"neighbours\":[{\"address\":\"fe80::2\",\"interface\":\"wlan0\"}]}"},
	conversion_case{"add neighbour n ureach 0000 id 1:2 prefix p metric 3", "{\"neighbours\":[{}]}"},
	conversion_case{"add xroute x prefix 10.0.0.0/8 from ::/0 metric 5",
			"{\"exported_routes\":[{\"dst_prefix\":\"10.0.0.0/8\",\"src_prefix\":\"::/0\",\"metric\":5}]}"},
	conversion_case{"add xroute x metric abc cost 3 address a",
			"{\"exported_routes\":[{\"metric\":0}]}"},
	conversion_case{"add self s id 1:2:3:4", "{\"router_id\":\"1:2:3:4\"}"},
	conversion_case{"add self s address a metric 3", "{}"}),
	[](const ::testing::TestParamInfo<conversion_case> &info) { return test_name(info.param.line + 4, info.index); });

// These cases are read as whole conversations, each bringing its own first line, because that line
// chooses the protocol for everything after it.
struct grammar_case {
	const char *name;
	// A C string ends at its first NUL, so a text with a NUL inside cannot be a row of this table;
	// ALineIsCutAtANul covers that.
	const char *text;
	const char *json;	/* without "link_local" */
	int dump_requests;
	bool ended;
};

void PrintTo(const grammar_case &c, std::ostream *os) { *os << c.name; }

// Words are split at spaces alone, so tabs and a CR stay part of a word. Words after the handle
// are read as key and value pairs, and a key without a value is dropped. When a key comes twice
// the later value wins but keeps the first one's place, as json-c replaces a member where it
// stands: cost 1, address a, cost 2 gives cost 2 before address.
class BabelGrammar : public ::testing::TestWithParam<grammar_case> {};

TEST_P(BabelGrammar, LinesGiveDataAndSteps)
{
	const grammar_case &c = GetParam();
	outcome out = converse(c.text, false);
	EXPECT_EQ(out.json, c.json) << c.name;
	EXPECT_EQ(out.dump_requests, c.dump_requests) << c.name;
	EXPECT_EQ(out.ended, c.ended) << c.name;
}

// With version 1 or higher the first "ok" asks for the dump and the next "ok" ends it; "done",
// "bad" and "no" end it at any point. With version 0, no version or no header at all, "done" is
// the end and "ok" means nothing. The first line settles this for good: a BABEL line further down
// is ignored. "ok" followed by a CR is a different word, so such a stream asks for nothing.
INSTANTIATE_TEST_SUITE_P(Cases, BabelGrammar, ::testing::Values(
	grammar_case{"other kinds add nothing",
		"BABEL 0.0\nadd route r prefix 10.0.0.0/8 metric 96\nadd interface eth0 up true ipv6 fe80::1\n"
		"add frob f address a\nadd Neighbour n address a\ndone\n", "{}", 0, true},
	grammar_case{"repeated key: later value wins in the first place",
		"BABEL 0.0\nadd neighbour n cost 1 address a cost 2\ndone\n",
		"{\"neighbours\":[{\"cost\":2,\"address\":\"a\"}]}", 0, true},
	grammar_case{"a later unreadable rtt keeps the earlier one",
		"BABEL 0.0\nadd neighbour n rtt 1.2 rtt 7\ndone\n", "{\"neighbours\":[{\"rtt\":1002}]}", 0, true},
	grammar_case{"lone key",
		"BABEL 0.0\nadd neighbour n address\ndone\n", "{\"neighbours\":[{}]}", 0, true},
	grammar_case{"lone key after a pair",
		"BABEL 0.0\nadd neighbour n address a cost\ndone\n", "{\"neighbours\":[{\"address\":\"a\"}]}", 0, true},
	grammar_case{"neighbour line without pairs",
		"BABEL 0.0\nadd neighbour n\nadd neighbour\nadd xroute\ndone\n",
		"{\"neighbours\":[{},{}],\"exported_routes\":[{}]}", 0, true},
	grammar_case{"add without a kind",
		"BABEL 0.0\nadd\nadd   \ndone\n", "{}", 0, true},
	grammar_case{"two self lines: the later id",
		"BABEL 0.0\nadd self a id 1:1\nadd neighbour n cost 1\nadd self b id 2:2\ndone\n",
		"{\"router_id\":\"2:2\",\"neighbours\":[{\"cost\":1}]}", 0, true},
	grammar_case{"self line without id",
		"BABEL 0.0\nadd self a\nadd self a id\ndone\n", "{}", 0, true},
	grammar_case{"members follow the order in which they first arise",
		"BABEL 0.0\nadd xroute x metric 1\nadd neighbour n cost 2\nadd self s id 9\nadd xroute y metric 3\ndone\n",
		"{\"exported_routes\":[{\"metric\":1},{\"metric\":3}],\"neighbours\":[{\"cost\":2}],\"router_id\":\"9\"}",
		0, true},
	grammar_case{"runs of spaces and leading spaces",
		"BABEL 0.0\n   add   neighbour  n   address  a    cost 3  \n  done  \n",
		"{\"neighbours\":[{\"address\":\"a\",\"cost\":3}]}", 0, true},
	grammar_case{"tabs stay inside words",
		"BABEL 0.0\nadd\tneighbour n address a\nadd neighbour n address \ta\tb\ndone\n",
		"{\"neighbours\":[{\"address\":\"\\ta\\tb\"}]}", 0, true},
	grammar_case{"CR LF lines keep the CR in their last word; such a done does not end",
		"BABEL 0.0\r\nadd neighbour n cost 3 address fe80::2\r\ndone\r\nadd self s id 1\r\n",
		"{\"neighbours\":[{\"cost\":3,\"address\":\"fe80::2\\r\"}],\"router_id\":\"1\\r\"}", 0, false},
	grammar_case{"CR LF in the current protocol: no ok, so no dump request",
		"BABEL 1.0\r\nmy-id 1:2\r\nok\r\n", "{\"router_id\":\"1:2\\r\"}", 0, false},
	grammar_case{"lines after done in the same read are not handled",
		"BABEL 0.0\nadd neighbour n cost 1\ndone\nadd neighbour m cost 2\ndone\n",
		"{\"neighbours\":[{\"cost\":1}]}", 0, true},
	grammar_case{"empty and unknown lines are ignored",
		"BABEL 0.0\n\n   \nchange neighbour n cost 1\nflush neighbour n\nok\nbad\nno\nmy-id 1:2\ndone\n",
		"{}", 0, true},
	grammar_case{"no done: everything gathered so far, not ended",
		"BABEL 0.0\nadd neighbour n cost 1\nadd neighbour m cost", "{\"neighbours\":[{\"cost\":1}]}", 0, false},
	grammar_case{"version 0 header: nothing written even after ok",
		"BABEL 0.0\nok\nadd self s id 1\nok\ndone\n", "{\"router_id\":\"1\"}", 0, true},
	grammar_case{"version 0.9 header is the old protocol",
		"BABEL 0.9\nok\nadd self s id 1\ndone\n", "{\"router_id\":\"1\"}", 0, true},
	grammar_case{"header without a version is the old protocol",
		"BABEL\nok\nadd self s id 1\ndone\n", "{\"router_id\":\"1\"}", 0, true},
	grammar_case{"header with an unreadable version is the old protocol",
		"BABEL x.y\nok\ndone\n", "{}", 0, true},
	grammar_case{"a first line that is no header: read as the old protocol from there on",
		"add self s id 7\nok\nmy-id 1:2\nadd neighbour n cost 1\ndone\n",
		"{\"router_id\":\"7\",\"neighbours\":[{\"cost\":1}]}", 0, true},
	grammar_case{"garbage first line",
		"\x01\xff garbage\nBABEL 1.0\nok\nadd self s id 3\ndone\n", "{\"router_id\":\"3\"}", 0, true},
	grammar_case{"empty first line",
		"\nBABEL 1.0\nok\ndone\n", "{}", 0, true},
	grammar_case{"version 1 header: dump requested at ok, ended at the next ok",
		"BABEL 1.0\nversion babeld-1.12.1\nhost vm\nmy-id 1:2\nok\nadd neighbour n cost 1\nok\nadd neighbour m cost 2\n",
		"{\"router_id\":\"1:2\",\"neighbours\":[{\"cost\":1}]}", 1, true},
	grammar_case{"version 2 header is the current protocol",
		"BABEL 2.3\nok\nadd xroute x metric 1\nok\n", "{\"exported_routes\":[{\"metric\":1}]}", 1, true},
	grammar_case{"current protocol: done ends too",
		"BABEL 1.0\nok\nadd neighbour n cost 1\ndone\nok\n", "{\"neighbours\":[{\"cost\":1}]}", 1, true},
	grammar_case{"current protocol: done in the header ends before any request",
		"BABEL 1.0\nmy-id 1\ndone\nok\n", "{\"router_id\":\"1\"}", 0, true},
	grammar_case{"current protocol: bad in the header ends",
		"BABEL 1.0\nmy-id 1\nbad\nok\n", "{\"router_id\":\"1\"}", 0, true},
	grammar_case{"current protocol: no in the header ends",
		"BABEL 1.0\nno\nok\n", "{}", 0, true},
	grammar_case{"current protocol: bad after the request ends with what was gathered",
		"BABEL 1.0\nmy-id 1\nok\nadd neighbour n cost 1\nbad\nadd neighbour m cost 2\nok\n",
		"{\"router_id\":\"1\",\"neighbours\":[{\"cost\":1}]}", 1, true},
	grammar_case{"current protocol: no after the request ends",
		"BABEL 1.0\nok\nno\n", "{}", 1, true},
	grammar_case{"current protocol: later my-id and add self id replace the router id",
		"BABEL 1.0\nmy-id 1\nok\nadd self s id 2\nmy-id 3 4\nmy-id\nok\n", "{\"router_id\":\"3\"}", 1, true},
	grammar_case{"current protocol: header line words that look like keys are ignored",
		"BABEL 1.0\nversion babeld-1.12.1\nhost id\nok\nok\n", "{}", 1, true},
	grammar_case{"current protocol: no ok yet, nothing requested",
		"BABEL 1.0\nversion babeld-1.12.1\nmy-id 5\n", "{\"router_id\":\"5\"}", 0, false},
	grammar_case{"a second BABEL line is an ordinary line",
		"BABEL 0.0\nBABEL 1.0\nok\ndone\n", "{}", 0, true},
	grammar_case{"old protocol: no my-id",
		"BABEL 0.0\nmy-id 1:2\ndone\n", "{}", 0, true}),
	[](const ::testing::TestParamInfo<grammar_case> &info) { return test_name(info.param.name, info.index); });

TEST(BabelLines, ALineIsCutAtANul)
{
	// An array, not a pointer, so that sizeof covers the bytes behind the embedded NUL; the - 1
	// takes off the terminating one. Cost 5 is lost with the rest of its line, but the next line
	// is still found by its LF.
	const char text[] = "BABEL 0.0\nadd neighbour n address a\0b cost 5\nadd self s id 1\ndone\n";
	outcome out = converse(std::string(text, sizeof text - 1), false);
	EXPECT_EQ(out.json, "{\"neighbours\":[{\"address\":\"a\"}],\"router_id\":\"1\"}");
	EXPECT_TRUE(out.ended);
}

TEST(BabelLines, NoNeighboursNoRoutesGivesNoArrays)
{
	// An array is created with its first entry, so a dump without neighbours or routes has no such
	// member rather than an empty array.
	outcome out = converse("BABEL 0.0\nversion babeld-1.7.1\nadd self s id 1:2\ndone\n");
	EXPECT_EQ(out.json, "{\"link_local\":[\"fe80::1\"],\"router_id\":\"1:2\"}");
}

TEST(BabelLines, FeedLeavesAnIncompleteLine)
{
	json_object *result = json_object_new_object();
	babel_lines lines;
	babel_lines_init(&lines, result);
	char text[] = "BABEL 0.0\nadd neighbour n co";
	// Starts at a value that cannot be right, so the checks show that the feed sets it, also to 0
	// when no line is complete.
	size_t used = 99;
	EXPECT_EQ(babel_lines_feed(&lines, text, sizeof text - 1, &used), BABEL_STEP_MORE);
	// "BABEL 0.0\n" is 10 bytes; the unfinished neighbour line behind it is not counted and must
	// be offered again by the caller.
	EXPECT_EQ(used, 10u);
	char none[] = "add neighbour";
	EXPECT_EQ(babel_lines_feed(&lines, none, sizeof none - 1, &used), BABEL_STEP_MORE);
	EXPECT_EQ(used, 0u);
	EXPECT_EQ(babel_lines_feed(&lines, none, 0, &used), BABEL_STEP_MORE);
	EXPECT_EQ(used, 0u);
	EXPECT_EQ(plain(result), "{}");
	json_object_put(result);
}

TEST(BabelLines, FeedStopsAfterTheDumpRequestAndTheEnd)
{
	json_object *result = json_object_new_object();
	babel_lines lines;
	babel_lines_init(&lines, result);
	char text[] = "BABEL 1.0\nok\nadd self s id 1\nok\nadd self s id 2\n";
	size_t used;
	EXPECT_EQ(babel_lines_feed(&lines, text, sizeof text - 1, &used), BABEL_STEP_DUMP);
	// 10 bytes of header and 3 of "ok\n". The feed returns here although more complete lines
	// follow, so that the caller can send the request first.
	EXPECT_EQ(used, 13u);
	size_t more;
	EXPECT_EQ(babel_lines_feed(&lines, text + used, sizeof text - 1 - used, &more), BABEL_STEP_END);
	// 13 bytes from the first call, 16 for the self line and 3 for the second "ok" make 32; the
	// line with id 2 is left alone.
	EXPECT_EQ(used + more, 32u);
	/* Once over, nothing more is taken. */
	char again[] = "add self s id 3\n";
	EXPECT_EQ(babel_lines_feed(&lines, again, sizeof again - 1, &used), BABEL_STEP_END);
	EXPECT_EQ(plain(result), "{\"router_id\":\"1\"}");
	json_object_put(result);
}

TEST(BabelLines, NewEntryCreatesTheArrayOnce)
{
	json_object *result = json_object_new_object();
	babel_lines lines;
	babel_lines_init(&lines, result);
	// The entries belong to the array inside result, so the single json_object_put at the end
	// releases them too.
	json_object *a = babel_new_entry(&lines, "neighbours");
	json_object *b = babel_new_entry(&lines, "neighbours");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	json_object_object_add(result, "router_id", json_object_new_string("x"));
	// A member of that name which is not an array gives null and stays as it was, as the
	// comparison below shows.
	EXPECT_EQ(babel_new_entry(&lines, "router_id"), nullptr);
	EXPECT_EQ(plain(result), "{\"neighbours\":[{},{}],\"router_id\":\"x\"}");
	json_object_put(result);
}

TEST(BabelLines, LargeDumpKeepsEveryLine)
{
	std::string text = "BABEL 1.0\nmy-id 1\nok\n";
	// Also passed as the neighbour limit, so the last neighbour just fits; an off-by-one in the
	// check would end the conversation early.
	const int count = 20000;
	for (int i = 0; i < count; i++) {
		text += "add neighbour " + std::to_string(i) + " address fe80::" + std::to_string(i) +
			" if eth0 reach ffff rxcost 96 txcost 96 rtt 1.5 rttcost 0 cost 96\n";
		text += "add route r prefix 10.0.0.0/8 from 0.0.0.0/0 installed yes id 1 metric 96\n";
	}
	text += "add xroute x prefix 10.1.0.0/16 from ::/0 metric 0\nok\n";
	std::vector<std::string> chunks;
	// The chunk size has no relation to the length of a line, so many lines are cut across two
	// chunks.
	for (size_t at = 0; at < text.size(); at += 4000)
		chunks.push_back(text.substr(at, 4000));
	/* Exactly as many neighbours as the limit allows. */
	outcome out = converse(chunks, false, limits{count, 1});
	EXPECT_TRUE(out.ended);
	EXPECT_EQ(out.limit, BABEL_LIMIT_NONE);
	EXPECT_EQ(out.dump_requests, 1);
	json_object *parsed = json_tokener_parse(out.json.c_str());
	ASSERT_NE(parsed, nullptr);
	json_object *neighbours;
	ASSERT_TRUE(json_object_object_get_ex(parsed, "neighbours", &neighbours));
	// The cast avoids a comparison between signed and unsigned numbers.
	ASSERT_EQ(json_object_array_length(neighbours), (size_t)count);
	json_object *last = json_object_array_get_idx(neighbours, count - 1);
	EXPECT_EQ(plain(last), "{\"address\":\"fe80::19999\",\"interface\":\"eth0\",\"reachability\":65535,"
			       "\"rxcost\":96,\"txcost\":96,\"rtt\":1005,\"rttcost\":0,\"cost\":96}");
	json_object_put(parsed);
}

} // namespace

namespace {

// Holds a conversation together with the limits it runs under; a row that gives two limits keeps
// the default for router ids.
struct limit_case {
	const char *what;
	const char *dump;
	limits max;
	int limit;	/* the limit that ends the conversation, or BABEL_LIMIT_NONE */
	const char *json;
	const char *left_begins;
};

// A limit is the number of entries allowed, and the first one beyond it ends the conversation. In
// the first row two neighbours fit; the third adds nothing, is itself consumed, and leaves "add
// self s id 2" as the first unhandled line, so router_id stays 1. Kinds that keep no entry, such
// as route and interface, do not count.
const limit_case LIMIT_CASES[] = {
	{"the neighbour past the limit ends the conversation; what came before stays",
	 "BABEL 0.0\nadd self s id 1\nadd neighbour a address a1\nadd xroute x prefix p1\nadd neighbour b address a2\n"
	 "add neighbour c address a3\nadd self s id 2\ndone\n",
	 {2, 9}, BABEL_LIMIT_NEIGHBOURS,
	 "{\"router_id\":\"1\",\"neighbours\":[{\"address\":\"a1\"},{\"address\":\"a2\"}],\"exported_routes\":[{\"dst_prefix\":\"p1\"}]}",
	 "add self s id 2"},
	{"the exported route past the limit ends the conversation",
	 "BABEL 1.0\nok\nadd xroute x prefix p1\nadd neighbour a address a1\nadd xroute y prefix p2\nok\n",
	 {9, 1}, BABEL_LIMIT_EXPORTED_ROUTES,
	 "{\"exported_routes\":[{\"dst_prefix\":\"p1\"}],\"neighbours\":[{\"address\":\"a1\"}]}", "ok"},
	{"entries up to the limit end as usual",
	 "BABEL 0.0\nadd neighbour a address a1\nadd neighbour b address a2\nadd xroute x prefix p1\ndone\n",
	 {2, 1}, BABEL_LIMIT_NONE,
	 "{\"neighbours\":[{\"address\":\"a1\"},{\"address\":\"a2\"}],\"exported_routes\":[{\"dst_prefix\":\"p1\"}]}", ""},
	{"lines that keep no entry count for no limit",
	 "BABEL 0.0\nadd neighbour a address a1\nadd route r prefix p\nadd route r prefix q\nadd interface i up true\n"
	 "add self s id 1\nadd self s id 2\ndone\n",
	 {1, 1}, BABEL_LIMIT_NONE, "{\"neighbours\":[{\"address\":\"a1\"}],\"router_id\":\"2\"}", ""},
	{"a limit of one neighbour against a second in the same read",
	 "add neighbour a\nadd neighbour b\n", {1, 1}, BABEL_LIMIT_NEIGHBOURS, "{\"neighbours\":[{}]}", ""},
};

TEST(BabelLimits, EntryPastALimitEndsTheConversationWithWhatCameBefore)
{
	for (const limit_case &c : LIMIT_CASES) {
		outcome out = converse(c.dump, false, c.max);
		EXPECT_TRUE(out.ended) << c.what;
		EXPECT_EQ(out.limit, c.limit) << c.what;
		EXPECT_EQ(out.json, c.json) << c.what;
		EXPECT_EQ(out.left.rfind(c.left_begins, 0), 0u) << c.what << ": " << out.left;
	}
}

TEST(BabelLimits, NothingIsTakenOnceALimitEndedTheConversation)
{
	json_object *result = json_object_new_object();
	babel_lines lines;
	babel_lines_init(&lines, result);
	lines.max_neighbours = 1;
	char text[] = "add neighbour a\nadd neighbour b\n";
	size_t used;
	// The limit is reported once; the feed after it answers BABEL_STEP_END like any conversation
	// that is over. A caller that needs the reason must take it from this step or from
	// lines.limit.
	EXPECT_EQ(babel_lines_feed(&lines, text, sizeof text - 1, &used), BABEL_STEP_LIMIT);
	EXPECT_EQ(used, sizeof text - 1);
	char again[] = "add self s id 3\n";
	EXPECT_EQ(babel_lines_feed(&lines, again, sizeof again - 1, &used), BABEL_STEP_END);
	EXPECT_EQ(plain(result), "{\"neighbours\":[{}]}");
	json_object_put(result);
}

/* Words of a capture line, with word `at` replaced. */
std::string with_word(const std::string &line, size_t at, const std::string &word)
{
	// Positions count from 0 and words are split at single spaces, so in "add neighbour n address
	// a" the address is word 4. A position past the last word leaves the line unchanged.
	std::vector<std::string> words;
	size_t start = 0;
	for (size_t end; (end = line.find(' ', start)) != std::string::npos; start = end + 1)
		words.push_back(line.substr(start, end - start));
	words.push_back(line.substr(start));
	if (at < words.size())
		words[at] = word;
	std::string out;
	for (const std::string &w : words)
		out += (out.empty() ? "" : " ") + w;
	return out;
}

/* The capture's line of a kind, after its header; empty when there is none. */
std::string capture_line(const std::string &capture, const std::string &kind)
{
	// The LF in front ties the match to the start of a line, and the space behind keeps a longer
	// word with the same beginning from matching. Looking for "route" does not find an xroute
	// line, as "add " must come directly before it.
	size_t at = capture.find("\nadd " + kind + " ");
	if (at == std::string::npos)
		return std::string();
	// The search starts behind the LF that was matched, or it would find that one again. If the
	// line is the last and has no LF, substr simply takes everything to the end.
	size_t end = capture.find('\n', at + 1);
	return capture.substr(at + 1, end - at - 1);
}

/*
 * The capture of a current daemon scaled to a node far larger than any mesh runs: 50
 * interfaces, 500 neighbours, 20,000 learnt routes and 1,000 exported ones; every line of
 * a kind has the shape of the capture's, with an address or a prefix of its own.
 */
std::string large_node_dump(const std::string &capture)
{
	std::string iface = capture_line(capture, "interface"), neighbour = capture_line(capture, "neighbour");
	std::string xroute = capture_line(capture, "xroute"), route = capture_line(capture, "route");
	// An empty result tells the caller that the capture lacks a kind of line; the test asserts on
	// it instead of passing with a dump that has nothing in it.
	if (iface.empty() || neighbour.empty() || xroute.empty() || route.empty())
		return std::string();
	// Takes the capture's header through its first "ok" line; the 4 is the length of "\nok\n".
	// That "ok" triggers the dump request, and the one appended at the end closes the dump.
	std::string text = capture.substr(0, capture.find("\nok\n") + 4);
	char buf[64];
	for (int i = 0; i < 50; i++) {
		snprintf(buf, sizeof buf, "fe80::1:%x", i);
		// In "add interface eth0 up true ipv6 fe80::1" word 2 is the name and word 6 the address.
		text += with_word(with_word(iface, 2, "wl" + std::to_string(i)), 6, buf) + "\n";
	}
	for (int i = 0; i < 500; i++) {
		snprintf(buf, sizeof buf, "fe80::2:%x", i);
		// Word 4 is the address and word 6 the interface; the remainder spreads ten neighbours
		// over each of the 50 interfaces made above.
		text += with_word(with_word(neighbour, 4, buf), 6, "wl" + std::to_string(i % 50)) + "\n";
	}
	for (int i = 0; i < 20000; i++) {
		snprintf(buf, sizeof buf, "10.%d.%d.0/24", 100 + i / 256, i % 256);
		if (i < 1000)
			text += with_word(xroute, 4, buf) + "\n";
		text += with_word(route, 4, buf) + "\n";
	}
	return text + "ok\n";
}

TEST(BabelLimits, CapturesAndALargeNodeGiveTheSameObjectAsWithoutLimits)
{
	// No count can pass INT_MAX, so this run shows what the object would be without limits.
	const limits none = {INT_MAX, INT_MAX, INT_MAX};
	for (const char *file : {"babeld-1.7-stream.txt", "babeld-1.12-after-dump.txt"}) {
		std::string text = read_fixture(file);
		ASSERT_FALSE(text.empty()) << file;
		EXPECT_EQ(converse(text).json, converse(text, true, none).json) << file;
	}
	std::string large = large_node_dump(read_fixture("babeld-1.12-after-dump.txt"));
	ASSERT_FALSE(large.empty());
	std::vector<std::string> chunks;
	for (size_t at = 0; at < large.size(); at += 4096)
		chunks.push_back(large.substr(at, 4096));
	// Uses the default limits: the point is that they leave room for a node of this size, router
	// ids included.
	outcome limited = converse(chunks);
	outcome unlimited = converse(chunks, true, none);
	EXPECT_TRUE(limited.ended);
	EXPECT_EQ(limited.limit, BABEL_LIMIT_NONE);
	EXPECT_EQ(limited.json, unlimited.json);

	json_object *parsed = json_tokener_parse(limited.json.c_str());
	ASSERT_NE(parsed, nullptr);
	json_object *neighbours = nullptr, *routes = nullptr;
	ASSERT_TRUE(json_object_object_get_ex(parsed, "neighbours", &neighbours));
	ASSERT_TRUE(json_object_object_get_ex(parsed, "exported_routes", &routes));
	EXPECT_EQ(json_object_array_length(neighbours), 500u);
	EXPECT_EQ(json_object_array_length(routes), 1000u);
	// The last neighbour has index 499: hexadecimal 1f3 in the address and 499 % 50 = 49 for the
	// interface. The remaining values come from the capture's first neighbour line.
	EXPECT_EQ(plain(json_object_array_get_idx(neighbours, 499)),
		  "{\"address\":\"fe80::2:1f3\",\"interface\":\"wl49\",\"reachability\":65408,\"rxcost\":96,\"txcost\":96,"
		  "\"rtt\":501,\"rttcost\":0,\"cost\":96}");
	EXPECT_EQ(plain(json_object_array_get_idx(routes, 999)),
		  "{\"dst_prefix\":\"10.103.231.0/24\",\"src_prefix\":\"0.0.0.0/0\",\"metric\":0}");
	json_object_put(parsed);
}

} // namespace

namespace {

/* The members the counts add behind all others (without a comma before them), or "none". */
std::string counts_added(const outcome &out)
{
	// The two texts are equal exactly when the counts left the object alone.
	if (out.counted == out.json)
		return "none";
	// The object without its closing brace must be the start of the counted one; this proves that
	// the existing members are unchanged and that the counts come behind them.
	EXPECT_EQ(out.counted.rfind(out.json.substr(0, out.json.size() - 1), 0), 0u) << out.counted;
	// What follows keeps the closing brace, which is why the expected texts end in one. Behind an
	// existing member it starts with a comma, and behind an empty object it does not; the comma is
	// dropped so that one expected text serves both.
	std::string added = out.counted.substr(out.json.size() - 1);
	return added[0] == ',' ? added.substr(1) : added;
}

struct count_case {
	const char *what;
	const char *dump;
	const char *added;	/* what the counts add to the object, or "none" */
};

// A route counts when its last "installed" value is exactly "yes" and its metric is below 65535.
// In the first row r1, r3 and r4 count, with ids 1:1, 1:1 and 3:3, which gives 3 routes and 2 ids.
// Ids are compared as text, so 1:2 and 01:02 are two. In the row on pairs, the first line reads as
// id = installed and installed = yes; the second reads as prefix = installed and yes = id, so it
// is not installed.
const count_case COUNT_CASES[] = {
	{"installed routes and their distinct ids; others are not counted",
	 "BABEL 0.0\nadd route r1 prefix p1 installed yes id 1:1 metric 96\nadd route r2 prefix p1 installed no id 2:2\n"
	 "add route r3 prefix p2 installed yes id 1:1\nadd route r4 prefix p3 from ::/0 installed yes id 3:3 metric 5\ndone\n",
	 "\"installed_routes\":3,\"installed_router_ids\":2}"},
	{"no routes at all: both counts are 0",
	 "BABEL 0.0\nadd self s id 1\ndone\n", "\"installed_routes\":0,\"installed_router_ids\":0}"},
	{"an installed route without an id counts as a route only",
	 "BABEL 0.0\nadd route r prefix p installed yes\nadd route r prefix q installed yes id\ndone\n",
	 "\"installed_routes\":2,\"installed_router_ids\":0}"},
	{"words are taken in pairs: a key word in a value's place is a value",
	 "BABEL 0.0\nadd route r id installed installed yes\nadd route r prefix installed yes id\ndone\n",
	 "\"installed_routes\":1,\"installed_router_ids\":1}"},
	{"installed is yes alone; a later value wins",
	 "BABEL 0.0\nadd route r installed Yes id 1\nadd route r installed yes installed no id 2\n"
	 "add route r installed no installed yes id 3\ndone\n",
	 "\"installed_routes\":1,\"installed_router_ids\":1}"},
	{"a route of the infinite metric leads nowhere, though still installed",
	 "BABEL 0.0\nadd route r installed yes id 1 metric 65535\nadd route r installed yes id 2 metric 65534\n"
	 "add route r installed yes id 3 metric 99999\ndone\n",
	 "\"installed_routes\":1,\"installed_router_ids\":1}"},
	{"ids differ by their bytes",
	 "BABEL 0.0\nadd route r installed yes id 1:2\nadd route r installed yes id 01:02\nadd route r installed yes id 1:2\ndone\n",
	 "\"installed_routes\":3,\"installed_router_ids\":2}"},
	{"the current protocol: counted at the dump's ok",
	 "BABEL 1.0\nmy-id 1\nok\nadd route r installed yes id 5\nok\n",
	 "\"installed_routes\":1,\"installed_router_ids\":1}"},
	{"a dump cut short gives no counts",
	 "BABEL 0.0\nadd route r installed yes id 5\n", "none"},
	{"an error after the dump request gives no counts",
	 "BABEL 1.0\nok\nadd route r installed yes id 5\nbad\n", "none"},
	{"done before any dump request gives no counts",
	 "BABEL 1.0\nmy-id 1\ndone\n", "none"},
	{"an ended conversation takes no more routes",
	 "BABEL 0.0\nadd route r installed yes id 5\ndone\nadd route r installed yes id 6\n",
	 "\"installed_routes\":1,\"installed_router_ids\":1}"},
};

TEST(BabelCounts, InstalledRoutesAndDistinctRouterIdsComeLastAfterACompleteDump)
{
	// Link-local addresses are left out, so some rows start from an empty object and exercise the
	// case without a comma.
	for (const count_case &c : COUNT_CASES)
		EXPECT_EQ(counts_added(converse(c.dump, false)), c.added) << c.what;
}

TEST(BabelCounts, CaptureKeepsEveryExistingMemberAndGainsTheCounts)
{
	outcome out = converse(read_fixture("babeld-1.12-after-dump.txt"));
	EXPECT_EQ(out.json, FIXTURE_112_JSON);
	/* Two installed routes (10.94.12.2 and .3), one router each; the two others are not installed. */
	EXPECT_EQ(counts_added(out), "\"installed_routes\":2,\"installed_router_ids\":2}");
	// A complete dump without installed routes still gains both members, with the value 0; absent
	// counts would mean a dump that was not completed.
	outcome old = converse(read_fixture("babeld-1.7-stream.txt"));
	EXPECT_EQ(old.json, FIXTURE_17_JSON);
	EXPECT_EQ(counts_added(old), "\"installed_routes\":0,\"installed_router_ids\":0}");
}

TEST(BabelCounts, ManyRoutersAreCountedExactly)
{
	/* 20,000 routes of 12,000 routers: the table grows many times over. */
	std::string text = "BABEL 0.0\n";
	char line[160];
	for (int i = 0; i < 20000; i++) {
		// The id repeats after 12,000 routes, so the last 8,000 bring no new one: they must raise
		// the route count but find their id already known.
		snprintf(line, sizeof line, "add route r prefix 10.%d.%d.0/24 from 0.0.0.0/0 installed yes id 2:%x metric 96\n",
			 i / 256, i % 256, i % 12000);
		text += line;
	}
	text += "done\n";
	EXPECT_EQ(counts_added(converse(text, false)), "\"installed_routes\":20000,\"installed_router_ids\":12000}");
}

TEST(BabelCounts, RouterIdPastTheLimitEndsTheConversationWithoutCounts)
{
	// With room for two ids, the third line repeats id 1 and is fine, and the neighbour is still
	// kept. Id 3 is one too many and ends the conversation there, with its line consumed and
	// "done" left over.
	const char *dump = "BABEL 0.0\nadd route r installed yes id 1\nadd route r installed yes id 2\n"
			   "add route r installed yes id 1\nadd neighbour n cost 1\nadd route r installed yes id 3\ndone\n";
	limits two;
	two.router_ids = 2;
	outcome out = converse(dump, false, two);
	EXPECT_TRUE(out.ended);
	EXPECT_EQ(out.limit, BABEL_LIMIT_ROUTER_IDS);
	EXPECT_EQ(out.json, "{\"neighbours\":[{\"cost\":1}]}");
	// The routes seen before the limit are not reported either, since a partial count could be
	// taken for the full one.
	EXPECT_EQ(counts_added(out), "none");
	EXPECT_EQ(out.left, "done\n");
	limits three;
	three.router_ids = 3;
	// The same dump with room for three ids runs to its "done": four installed routes, of which
	// two share id 1.
	EXPECT_EQ(counts_added(converse(dump, false, three)), "\"installed_routes\":4,\"installed_router_ids\":3}");
}

} // namespace

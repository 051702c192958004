// system_facts_test.cpp - the text forms of /proc/uptime, /proc/loadavg and /proc/meminfo as the collector reads them
#include <gtest/gtest.h>

#include <string>

#include "system-facts.h"

namespace {

// The fraction is cut off, not rounded: 12345.67 gives 12345. A sign, a letter before or after the
// digits, or a number past 64 bits fails the whole parse.
TEST(SystemUptime, WholeSecondsOfTheFirstField)
{
	struct Case {
		const char *text;
		bool ok;
		int64_t seconds;
	} cases[] = {
		{"12345.67 54321.00\n", true, 12345},
		{"0.00 0.00\n", true, 0},
		{"4294967296.10 1.00\n", true, 4294967296LL},	/* beyond 32 bits: a router up 136 years */
		{"", false, 0},
		{"x12 1\n", false, 0},
		{"-5.00 1.00\n", false, 0},
		{"12a.00 1\n", false, 0},
		{"99999999999999999999999.00 1\n", false, 0},
	};
	for (const Case &c : cases) {
		int64_t seconds = -1;
		EXPECT_EQ(system_parse_uptime(c.text, &seconds), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(seconds, c.seconds) << c.text;
		}
	}
}

TEST(SystemLoad, ThreeAveragesKeepTheKernelsText)
{
	double load[3];
	// The text is kept beside the number because a double loses the trailing zero: 3.40 must stay
	// "3.40".
	char text[3][SYSTEM_LOAD_TEXT];
	ASSERT_TRUE(system_parse_loadavg("0.12 3.40 12.05 2/345 6789\n", load, text));
	EXPECT_DOUBLE_EQ(load[0], 0.12);
	EXPECT_DOUBLE_EQ(load[1], 3.40);
	EXPECT_DOUBLE_EQ(load[2], 12.05);
	EXPECT_STREQ(text[1], "3.40");

	for (const char *bad : {"", "0.12 0.34\n", "0.12 -1.00 0.1 1/2 3", "0.12 1e3 0.1 1/2 3",
				"0.12 nan 0.1 1/2 3", "0.1.2 0.3 0.4 1/2 3", "123456789012345678.00 0 0 1/1 1"}) {
		// A marker to show that failure stores nothing. In "0.12 -1.00 0.1" the first field is
		// good, yet load[0] must stay -1, so all three fields have to pass before one is written.
		load[0] = -1;
		EXPECT_FALSE(system_parse_loadavg(bad, load, text)) << bad;
		EXPECT_EQ(load[0], -1) << bad;
	}
}

// SwapCached ends in the same letters as Cached, so a plain substring search could pick up its 7
// kB; names must match from the start of the line.
TEST(SystemMemory, KilobyteLinesBecomeBytes)
{
	const std::string meminfo =
		"MemTotal:         252364 kB\n"
		"MemFree:          101232 kB\n"
		"MemAvailable:     150000 kB\n"
		"Buffers:            4096 kB\n"
		"Cached:            40000 kB\n"
		"SwapCached:            7 kB\n"
		"Active:            12345 kB\n";
	bool has[SYSTEM_MEM_COUNT];
	uint64_t bytes[SYSTEM_MEM_COUNT];
	system_parse_meminfo(meminfo.c_str(), has, bytes);
	// Listed in index order: total, free, available, buffers, cached.
	const uint64_t expected[SYSTEM_MEM_COUNT] = {252364ull * 1024, 101232ull * 1024, 150000ull * 1024,
						     4096ull * 1024, 40000ull * 1024};
	for (int i = 0; i < SYSTEM_MEM_COUNT; i++) {
		EXPECT_TRUE(has[i]) << i;
		EXPECT_EQ(bytes[i], expected[i]) << i;
	}
}

TEST(SystemMemory, MissingOrMalformedLinesAreLeftOut)
{
	/* An old kernel without MemAvailable; a value in another unit; a value past 64 bits; no end of line. */
	const std::string meminfo =
		"MemTotal:       8 kB\n"
		"MemFree:        12 MB\n"
		"Buffers:        99999999999999999999 kB\n"
		"Cached:\n"
		"SwapCached:     1 kB\n"
		"MemTotal:       16 kB\n"
		"Cached: 5 kB";
	// Left uninitialised, so the parser itself must clear the flag of a name that has no line, as
	// MemAvailable here.
	bool has[SYSTEM_MEM_COUNT];
	uint64_t bytes[SYSTEM_MEM_COUNT];
	system_parse_meminfo(meminfo.c_str(), has, bytes);
	EXPECT_TRUE(has[SYSTEM_MEM_TOTAL]);
	EXPECT_EQ(bytes[SYSTEM_MEM_TOTAL], 8u * 1024);	/* the first line of a name counts */
	// A value in MB is dropped, not scaled.
	EXPECT_FALSE(has[SYSTEM_MEM_FREE]);
	EXPECT_FALSE(has[SYSTEM_MEM_AVAILABLE]);
	EXPECT_FALSE(has[SYSTEM_MEM_BUFFERS]);
	// The empty "Cached:" line does not use up the name: the later "Cached: 5 kB" still counts and
	// gives 5120 bytes, even without a newline.
	EXPECT_TRUE(has[SYSTEM_MEM_CACHED]);
	EXPECT_EQ(bytes[SYSTEM_MEM_CACHED], 5u * 1024);
}

// Reads the live system, so only presence and loose bounds can be checked; it needs a mounted
// /proc.
TEST(SystemFacts, TheRunningKernelsFilesAreRead)
{
	system_facts facts;
	system_facts_read(&facts);
	EXPECT_TRUE(facts.has_uptime);
	EXPECT_TRUE(facts.has_load);
	EXPECT_TRUE(facts.has_mem[SYSTEM_MEM_TOTAL]);
	EXPECT_GT(facts.mem_bytes[SYSTEM_MEM_TOTAL], 0u);
	EXPECT_TRUE(facts.has_processes);
	// The test's own process is running, so the count cannot be zero.
	EXPECT_GE(facts.processes, 1);
	EXPECT_TRUE(facts.root.present);
	EXPECT_GE(facts.root.size_bytes, facts.root.used_bytes);
}

} // namespace

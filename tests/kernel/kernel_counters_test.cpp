// kernel_counters_test.cpp - /proc/stat's text read into counters: every kernel's line forms, pieces of any size, long and damaged lines
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "kernel-counters.h"

namespace {

// Feeds the text to the parser in pieces of the given size and returns the finished counters;
// piece 0 means the whole text in one feed. The step is kept above zero even for an empty text,
// because the loop advances by it.
std::unique_ptr<kernel_counters> parse(const std::string &text, size_t piece = 0)
{
	auto c = std::make_unique<kernel_counters>();
	// The memcmp in PiecesOfAnySizeGiveTheSameFigures compares padding and unset fields too, so
	// every byte has to start as zero.
	memset(c.get(), 0, sizeof(*c));
	kernel_stat_parser p;
	kernel_stat_begin(&p, c.get());
	if (piece == 0)
		piece = text.size() ? text.size() : 1;
	for (size_t at = 0; at < text.size(); at += piece)
		kernel_stat_feed(&p, text.data() + at, std::min(piece, text.size() - at));
	// Needed after the last feed: a text may stop without a newline, and its last figure still has
	// to count.
	kernel_stat_end(&p);
	return c;
}

// A 6.1 kernel on a four-core router (ten times per CPU, the guest times ignored).
const std::string RECENT =
	"cpu  74521 0 19003 1208866 386 0 934 7 0 0\n"
	"cpu0 5129 0 1317 80299 25 0 201 0 0 0\n"
	"cpu1 4595 0 1151 81049 10 0 131 0 0 0\n"
	"cpu3 4745 0 1415 80714 15 0 61 3 0 0\n"
	"intr 1675874 0 0 0 173 1\n"
	"ctxt 2350672\n"
	"btime 1798878414\n"
	"processes 35139\n"
	"procs_running 7\n"
	"procs_blocked 2\n"
	"softirq 1344677 0 55243 361 639022 84357 0 3 82470 10426 472795\n";

TEST(KernelStat, RecentKernelEveryFigure)
{
	auto c = parse(RECENT);
	// The "cpu" line of totals is no entry and cpu2 is absent, so cpu0, cpu1 and cpu3 fill slots
	// 0, 1 and 2; a slot number is not a CPU number.
	ASSERT_EQ(c->cpu_count, 3);
	EXPECT_EQ(c->cpus[2].index, 3u) << "an offline CPU leaves a gap";
	EXPECT_EQ(c->cpus[2].modes, KERNEL_CPU_MODES);
	const uint64_t cpu3[KERNEL_CPU_MODES] = {4745, 0, 1415, 80714, 15, 0, 61, 3};
	for (int m = 0; m < KERNEL_CPU_MODES; m++)
		EXPECT_EQ(c->cpus[2].ticks[m], cpu3[m]) << m;
	EXPECT_EQ(c->interrupts, 1675874u);
	EXPECT_EQ(c->context_switches, 2350672u);
	EXPECT_EQ(c->forks, 35139u);
	EXPECT_EQ(c->running, 7u);
	EXPECT_EQ(c->blocked, 2u);
	// The flags tell a figure that was read as zero from one whose line never came.
	EXPECT_TRUE(c->has_interrupts && c->has_context_switches && c->has_forks && c->has_running && c->has_blocked);
}

TEST(KernelStat, PiecesOfAnySizeGiveTheSameFigures)
{
	auto whole = parse(RECENT);
	for (size_t piece = 1; piece <= 64; piece++) {
		auto c = parse(RECENT, piece);
		// Pieces of one byte break every name and number apart, so this holds only if the parser
		// carries its state from feed to feed.
		EXPECT_EQ(memcmp(c.get(), whole.get(), sizeof(kernel_counters)), 0) << "pieces of " << piece;
	}
}

TEST(KernelStat, OlderKernelsFewerTimesAndLines)
{
	// 2.4: four times, no run queue lines; 2.6.10: seven times.
	auto c = parse("cpu0 10 20 30 40\ncpu1 1 2 3 4 5 6 7\nctxt 99\nprocesses 5\n");
	ASSERT_EQ(c->cpu_count, 2);
	// modes counts the times found on the line, which lets a reader tell a missing time from a
	// zero one.
	EXPECT_EQ(c->cpus[0].modes, 4);
	EXPECT_EQ(c->cpus[1].modes, 7);
	EXPECT_FALSE(c->has_running || c->has_blocked || c->has_interrupts);
	EXPECT_EQ(c->context_switches, 99u);
}

TEST(KernelStat, LongInterruptLineCostsOnlyItsHead)
{
	std::string intr = "intr 123456789";
	// The line grows to 23904 characters, which pieces of 4096 spread over six feeds.
	for (int i = 0; i < 5000; i++)
		intr += " " + std::to_string(i);
	// Pieces of 7 cut "intr" after its "i" and the total after "123", so both have to be joined
	// again.
	for (size_t piece : {size_t(0), size_t(4096), size_t(7)}) {
		auto c = parse("cpu0 1 2 3 4\n" + intr + "\nctxt 42\nprocs_running 1", piece);
		EXPECT_EQ(c->interrupts, 123456789u) << piece;
		EXPECT_EQ(c->context_switches, 42u) << "the line after the long one, pieces of " << piece;
		EXPECT_EQ(c->running, 1u) << "a last line without a newline, pieces of " << piece;
	}
}

TEST(KernelStat, DamagedLinesLeaveTheirFiguresOut)
{
	struct Case {
		const char *text;
		int cpus;
		bool ctxt;
	} cases[] = {
		{"ctxt abc\n", 0, false},
		{"ctxt 18446744073709551616\n", 0, false},     // one more than 64 bits hold
		{"ctxt 18446744073709551615\n", 0, true},
		{"ctxt -1\n", 0, false},
		{"ctxt\n", 0, false},
		{"cpu0 12x 3\n", 0, false},
		{"cpu0 12 3x\n", 1, false},                    // the times up to the damage
		{"cpux 1 2 3\n", 0, false},
		{"cpu 1 2 3 4\n", 0, false},                   // all CPUs together: not a CPU
		{"cpu99999999999 1 2\n", 0, false},
	};
	for (const Case &k : cases) {
		auto c = parse(k.text);
		EXPECT_EQ(c->cpu_count, k.cpus) << k.text;
		// Only the flag is checked: "-1" must be refused, not wrapped round to the largest 64-bit
		// value.
		EXPECT_EQ(c->has_context_switches, k.ctxt) << k.text;
	}
	// 12 is kept and 3x ends the line, leaving one time. In "12x 3" the damage comes first, so no
	// CPU is recorded at all.
	EXPECT_EQ(parse("cpu0 12 3x\n")->cpus[0].modes, 1);
}

TEST(KernelStat, CpusBeyondTheLimitAreLeftOut)
{
	std::string text;
	for (int i = 0; i < KERNEL_CPU_MAX + 44; i++)
		text += "cpu" + std::to_string(i) + " 1 2 3 4 5 6 7 8 0 0\n";
	text += "ctxt 5\n";
	auto c = parse(text);
	EXPECT_EQ(c->cpu_count, KERNEL_CPU_MAX);
	// The last slot still holds its own CPU: the surplus ones are dropped and overwrite nothing.
	EXPECT_EQ(c->cpus[KERNEL_CPU_MAX - 1].index, unsigned(KERNEL_CPU_MAX - 1));
	EXPECT_EQ(c->context_switches, 5u);
}

}  // namespace

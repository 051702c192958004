// kernel-counters.cpp - the kernel's CPU times, context switches, interrupts, forks and run queue (/proc/stat) and its connection tracking table, as plain values
#include "kernel-counters.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr const char *STAT = "/proc/stat";
constexpr const char *CONNTRACK_COUNT = "/proc/sys/net/netfilter/nf_conntrack_count";
constexpr const char *CONNTRACK_MAX = "/proc/sys/net/netfilter/nf_conntrack_max";
constexpr size_t READ_PIECE = 4096;

// The next whole number of text after spaces; false when there is none or it does not fit 64 bits.
bool next_number(std::string_view *text, uint64_t *value)
{
	size_t i = 0;
	while (i < text->size() && (*text)[i] == ' ')
		i++;
	size_t start = i;
	uint64_t v = 0;
	for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; i++) {
		unsigned digit = static_cast<unsigned>((*text)[i] - '0');
		if (v > (UINT64_MAX - digit) / 10)
			return false;
		v = v * 10 + digit;
	}
	if (i == start || (i < text->size() && (*text)[i] != ' '))
		return false;
	text->remove_prefix(i);
	*value = v;
	return true;
}

// The figure after a name: "ctxt 123".
bool single(std::string_view rest, bool *has, uint64_t *value)
{
	uint64_t v;
	if (!next_number(&rest, &v))
		return false;
	*has = true;
	*value = v;
	return true;
}

void cpu_line(kernel_counters *out, std::string_view rest)
{
	// "cpuN t0 t1 ..."; the line "cpu t0 ..." of all CPUs together is not kept.
	uint64_t index;
	size_t digits = 0;
	while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
		digits++;
	if (digits == 0 || out->cpu_count >= KERNEL_CPU_MAX)
		return;
	std::string_view number(rest.data(), digits);
	if (!next_number(&number, &index) || index > UINT32_MAX)
		return;
	rest.remove_prefix(digits);
	kernel_cpu cpu;
	memset(&cpu, 0, sizeof(cpu));
	cpu.index = static_cast<unsigned>(index);
	while (cpu.modes < KERNEL_CPU_MODES && next_number(&rest, &cpu.ticks[cpu.modes]))
		cpu.modes++;
	if (cpu.modes > 0)
		out->cpus[out->cpu_count++] = cpu;
}

void parse_line(kernel_counters *out, std::string_view line)
{
	size_t space = line.find(' ');
	if (space == std::string_view::npos)
		return;
	// (No substr: it may throw, and the modules have no C++ library to catch with.)
	std::string_view name(line.data(), space), rest(line.data() + space, line.size() - space);
	if (name.starts_with("cpu"))
		cpu_line(out, std::string_view(line.data() + 3, line.size() - 3));
	else if (name == "ctxt")
		single(rest, &out->has_context_switches, &out->context_switches);
	else if (name == "intr")
		single(rest, &out->has_interrupts, &out->interrupts);
	else if (name == "processes")
		single(rest, &out->has_forks, &out->forks);
	else if (name == "procs_running")
		single(rest, &out->has_running, &out->running);
	else if (name == "procs_blocked")
		single(rest, &out->has_blocked, &out->blocked);
}

// A file of one whole number (a /proc/sys value).
bool read_number(const char *path, uint64_t *value)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[32];
	ssize_t got;
	do
		got = read(fd, text, sizeof(text) - 1);
	while (got < 0 && errno == EINTR);
	close(fd);
	if (got <= 0)
		return false;
	std::string_view v(text, static_cast<size_t>(got));
	while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
		v.remove_suffix(1);
	return next_number(&v, value) && v.empty();
}

}  // namespace

extern "C" {

void kernel_stat_begin(kernel_stat_parser *parser, kernel_counters *out)
{
	parser->out = out;
	parser->used = 0;
	parser->skipping = false;
}

void kernel_stat_feed(kernel_stat_parser *parser, const char *text, size_t length)
{
	while (length > 0) {
		const char *newline = static_cast<const char *>(memchr(text, '\n', length));
		size_t take = newline ? static_cast<size_t>(newline - text) : length;
		if (!parser->skipping) {
			size_t room = sizeof(parser->line) - parser->used;
			size_t copy = take < room ? take : room;
			memcpy(parser->line + parser->used, text, copy);
			parser->used += copy;
			if (copy < take) {
				// Longer than the line buffer: its head is all that is read of it.
				parse_line(parser->out, std::string_view(parser->line, parser->used));
				parser->skipping = true;
			}
		}
		if (!newline)
			return;
		if (!parser->skipping)
			parse_line(parser->out, std::string_view(parser->line, parser->used));
		parser->used = 0;
		parser->skipping = false;
		text = newline + 1;
		length -= take + 1;
	}
}

void kernel_stat_end(kernel_stat_parser *parser)
{
	if (!parser->skipping && parser->used > 0)
		parse_line(parser->out, std::string_view(parser->line, parser->used));
	parser->used = 0;
	parser->skipping = false;
}

void kernel_counters_read(kernel_counters *counters)
{
	// Everything but the CPUs, which are written as they are kept: the pages of the CPUs a
	// node does not have are never touched.
	memset(counters, 0, offsetof(kernel_counters, cpus));
	memset(&counters->has_context_switches, 0, sizeof(*counters) - offsetof(kernel_counters, has_context_switches));
	int fd = open(STAT, O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		kernel_stat_parser parser;
		kernel_stat_begin(&parser, counters);
		char piece[READ_PIECE];
		ssize_t got;
		for (;;) {
			got = read(fd, piece, sizeof(piece));
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0)
				break;
			kernel_stat_feed(&parser, piece, static_cast<size_t>(got));
		}
		kernel_stat_end(&parser);
		close(fd);
		counters->has_stat = got == 0;
	}
	counters->has_conntrack = read_number(CONNTRACK_COUNT, &counters->conntrack_entries);
	counters->has_conntrack_limit = read_number(CONNTRACK_MAX, &counters->conntrack_limit);
}

}  // extern "C"

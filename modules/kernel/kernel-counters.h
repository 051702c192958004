/* kernel-counters.h - the kernel's CPU times, context switches, interrupts, forks and run queue (/proc/stat) and its connection tracking table, as plain values */
#ifndef KERNEL_COUNTERS_H
#define KERNEL_COUNTERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The times of a "cpuN" line of /proc/stat, in this order (older kernels give fewer). */
enum {
	KERNEL_CPU_USER,
	KERNEL_CPU_NICE,
	KERNEL_CPU_SYSTEM,
	KERNEL_CPU_IDLE,
	KERNEL_CPU_IOWAIT,
	KERNEL_CPU_IRQ,
	KERNEL_CPU_SOFTIRQ,
	KERNEL_CPU_STEAL,
	KERNEL_CPU_MODES,
};

#define KERNEL_CPU_MAX 256	/* CPUs kept; the lines of the rest are read and left out */

struct kernel_cpu {
	unsigned index;				/* N of "cpuN" */
	int modes;				/* how many of the times the line gave */
	uint64_t ticks[KERNEL_CPU_MODES];	/* clock ticks (USER_HZ) */
};

/* Each has_* flag says whether its line was there; values without one are unknown. */
struct kernel_counters {
	bool has_stat;				/* /proc/stat was read */
	int cpu_count;
	struct kernel_cpu cpus[KERNEL_CPU_MAX];	/* in the order of the file */
	bool has_context_switches;
	uint64_t context_switches;		/* "ctxt" */
	bool has_interrupts;
	uint64_t interrupts;			/* "intr", its first figure: all interrupts */
	bool has_forks;
	uint64_t forks;				/* "processes" */
	bool has_running;
	uint64_t running;			/* "procs_running" */
	bool has_blocked;
	uint64_t blocked;			/* "procs_blocked" */

	bool has_conntrack;
	uint64_t conntrack_entries;		/* /proc/sys/net/netfilter/nf_conntrack_count */
	bool has_conntrack_limit;
	uint64_t conntrack_limit;		/* /proc/sys/net/netfilter/nf_conntrack_max */
};

/*
 * Reads /proc/stat and the connection tracking figures into counters. /proc/stat is read
 * in pieces of a fixed size, so that a long "intr" line (one figure per interrupt line of
 * the machine) costs no more memory than a short one.
 */
void kernel_counters_read(struct kernel_counters *counters);

/*
 * The parser of /proc/stat's text, fed in pieces of any size (a line may be split between
 * two); kernel_stat_end handles a last line without a newline.
 */
struct kernel_stat_parser {
	struct kernel_counters *out;
	size_t used;			/* bytes of the line so far in line */
	bool skipping;			/* the line was longer than line: its head was parsed */
	char line[512];
};
void kernel_stat_begin(struct kernel_stat_parser *parser, struct kernel_counters *out);
void kernel_stat_feed(struct kernel_stat_parser *parser, const char *text, size_t length);
void kernel_stat_end(struct kernel_stat_parser *parser);

#ifdef __cplusplus
}
#endif

#endif

/* system-facts.h - the node's uptime, load, memory, processes and file systems read into plain values */
#ifndef SYSTEM_FACTS_H
#define SYSTEM_FACTS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The /proc/meminfo lines that are reported, in this order. */
enum {
	SYSTEM_MEM_TOTAL,
	SYSTEM_MEM_FREE,
	SYSTEM_MEM_AVAILABLE,
	SYSTEM_MEM_BUFFERS,
	SYSTEM_MEM_CACHED,
	SYSTEM_MEM_COUNT,
};

#define SYSTEM_LOAD_TEXT 16

struct system_fs {
	bool present;
	uint64_t size_bytes;
	uint64_t used_bytes;
	uint64_t available_bytes;
};

/* Each has_* flag says whether its source could be read; values without one are unknown. */
struct system_facts {
	bool has_uptime;
	int64_t uptime_seconds;

	bool has_load;
	double load[3];				/* 1, 5 and 15 minutes */
	char load_text[3][SYSTEM_LOAD_TEXT];	/* the kernel's own text of each */

	bool has_mem[SYSTEM_MEM_COUNT];
	uint64_t mem_bytes[SYSTEM_MEM_COUNT];

	bool has_processes;
	int processes;

	struct system_fs root;
	struct system_fs overlay;		/* only where /overlay is a mount point of its own */
};

/* Fills facts from /proc/uptime, /proc/loadavg, /proc/meminfo, /proc and statvfs. */
void system_facts_read(struct system_facts *facts);

/* The parsers of the text files, given the text (NUL-terminated). Return true when it held the values. */
bool system_parse_uptime(const char *text, int64_t *seconds);
bool system_parse_loadavg(const char *text, double load[3], char load_text[3][SYSTEM_LOAD_TEXT]);
void system_parse_meminfo(const char *text, bool has[SYSTEM_MEM_COUNT], uint64_t bytes[SYSTEM_MEM_COUNT]);

#ifdef __cplusplus
}
#endif

#endif

// system-facts.cpp - the node's uptime, load, memory, processes and file systems read into plain values
#include "system-facts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string_view>

namespace {

/* /proc/meminfo is about 1.5 KB; the lines reported come first. The rest of a longer file is not read. */
constexpr size_t TEXT_BYTES = 4096;

struct meminfo_key {
	std::string_view name;
	int index;
};

constexpr meminfo_key MEMINFO_KEYS[] = {
	{"MemTotal", SYSTEM_MEM_TOTAL},
	{"MemFree", SYSTEM_MEM_FREE},
	{"MemAvailable", SYSTEM_MEM_AVAILABLE},
	{"Buffers", SYSTEM_MEM_BUFFERS},
	{"Cached", SYSTEM_MEM_CACHED},
};

/* Reads the start of a file into text (NUL-terminated); false when it cannot be read. */
bool read_text(const char *path, char *text, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t used = 0;
	bool ok = true;
	while (used < size - 1) {
		ssize_t got = read(fd, text + used, size - 1 - used);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			ok = false;
		if (got <= 0)
			break;
		used += (size_t)got;
	}
	close(fd);
	text[used] = '\0';
	return ok;
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/* A decimal number without sign; false on no digits or overflow. */
bool parse_u64(const char **cursor, uint64_t *value)
{
	const char *p = *cursor;
	if (!is_digit(*p))
		return false;
	uint64_t v = 0;
	for (; is_digit(*p); p++) {
		unsigned digit = (unsigned)(*p - '0');
		if (v > (UINT64_MAX - digit) / 10)
			return false;
		v = v * 10 + digit;
	}
	*cursor = p;
	*value = v;
	return true;
}

void skip_blanks(const char **cursor)
{
	while (**cursor == ' ' || **cursor == '\t')
		(*cursor)++;
}

int count_processes()
{
	DIR *dir = opendir("/proc");
	if (!dir)
		return -1;
	int count = 0;
	while (const dirent *entry = readdir(dir)) {
		const char *p = entry->d_name;
		while (is_digit(*p))
			p++;
		if (p != entry->d_name && *p == '\0')
			count++;
	}
	closedir(dir);
	return count;
}

void read_fs(const char *path, system_fs *fs)
{
	struct statvfs s;
	fs->present = false;
	if (statvfs(path, &s) != 0)
		return;
	uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
	fs->size_bytes = (uint64_t)s.f_blocks * unit;
	fs->used_bytes = s.f_blocks >= s.f_bfree ? (uint64_t)(s.f_blocks - s.f_bfree) * unit : 0;
	fs->available_bytes = (uint64_t)s.f_bavail * unit;
	fs->present = true;
}

/* Whether path is a directory on another device than "/": a mount point of its own. */
bool is_own_mount(const char *path)
{
	struct stat root, here;
	return stat("/", &root) == 0 && stat(path, &here) == 0 && S_ISDIR(here.st_mode) &&
	       here.st_dev != root.st_dev;
}

} // namespace

extern "C" {

bool system_parse_uptime(const char *text, int64_t *seconds)
{
	uint64_t whole;
	if (!parse_u64(&text, &whole) || whole > (uint64_t)INT64_MAX)
		return false;
	if (*text != '.' && *text != ' ' && *text != '\n' && *text != '\0')
		return false;
	*seconds = (int64_t)whole;
	return true;
}

bool system_parse_loadavg(const char *text, double load[3], char load_text[3][SYSTEM_LOAD_TEXT])
{
	double values[3];
	char texts[3][SYSTEM_LOAD_TEXT];
	for (int i = 0; i < 3; i++) {
		skip_blanks(&text);
		size_t length = 0;
		while (text[length] && text[length] != ' ' && text[length] != '\t' && text[length] != '\n')
			length++;
		if (length == 0 || length >= SYSTEM_LOAD_TEXT)
			return false;
		/* Only digits and one point: the kernel's form, which strtod reads the same in every locale. */
		size_t points = 0;
		for (size_t k = 0; k < length; k++) {
			if (text[k] == '.')
				points++;
			else if (!is_digit(text[k]))
				return false;
		}
		if (points > 1 || !is_digit(text[0]))
			return false;
		memcpy(texts[i], text, length);
		texts[i][length] = '\0';
		values[i] = strtod(texts[i], nullptr);
		text += length;
	}
	memcpy(load, values, sizeof values);
	memcpy(load_text, texts, sizeof texts);
	return true;
}

void system_parse_meminfo(const char *text, bool has[SYSTEM_MEM_COUNT], uint64_t bytes[SYSTEM_MEM_COUNT])
{
	for (int i = 0; i < SYSTEM_MEM_COUNT; i++)
		has[i] = false;
	while (*text) {
		const char *end = strchr(text, '\n');
		if (!end)
			end = text + strlen(text);
		const char *colon = static_cast<const char *>(memchr(text, ':', (size_t)(end - text)));
		const char *line = text;
		text = *end ? end + 1 : end;
		if (!colon)
			continue;
		std::string_view key(line, (size_t)(colon - line));
		for (const meminfo_key &k : MEMINFO_KEYS) {
			if (k.name != key || has[k.index])
				continue;
			/* "MemTotal:       16318480 kB": the number, then the unit kB, then the line's end. */
			const char *p = colon + 1;
			uint64_t kib;
			skip_blanks(&p);
			if (!parse_u64(&p, &kib))
				break;
			skip_blanks(&p);
			if (end - p != 2 || p[0] != 'k' || p[1] != 'B' || kib > UINT64_MAX / 1024)
				break;
			bytes[k.index] = kib * 1024;
			has[k.index] = true;
			break;
		}
	}
}

void system_facts_read(system_facts *facts)
{
	memset(facts, 0, sizeof *facts);
	/*
	 * Not on the stack: the stack's pages stay resident down to the deepest it ever
	 * reached, and this buffer would take it a page deeper than anything else does.
	 */
	char *text = static_cast<char *>(malloc(TEXT_BYTES));

	if (text && read_text("/proc/uptime", text, TEXT_BYTES))
		facts->has_uptime = system_parse_uptime(text, &facts->uptime_seconds);
	if (text && read_text("/proc/loadavg", text, TEXT_BYTES))
		facts->has_load = system_parse_loadavg(text, facts->load, facts->load_text);
	if (text && read_text("/proc/meminfo", text, TEXT_BYTES))
		system_parse_meminfo(text, facts->has_mem, facts->mem_bytes);
	free(text);

	int processes = count_processes();
	facts->has_processes = processes >= 0;
	facts->processes = processes;

	read_fs("/", &facts->root);
	if (is_own_mount("/overlay"))
		read_fs("/overlay", &facts->overlay);
}

} // extern "C"

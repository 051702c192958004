// output.cpp - the feed-file exporter: its UCI set-up, each module's kept member and the replacement of the feed file by each new document
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>
#include <uci.h>

extern "C" {
#include <libubox/avl-cmp.h>
}

#include "module.h"
#include "tarnlet-agent.h"
#include "tarnlet-json.h"

namespace tl {
namespace {

constexpr const char UCI_PACKAGE[] = "tarnlet";
constexpr const char OUTPUT_OPTION[] = "tarnlet.@agent[0].output_json";
constexpr const char FEED_FILE[] = "/tmp/tarnlet_agent_feed";
constexpr size_t TEMP_PATH_SIZE = 4096;
constexpr int TEMP_ATTEMPTS = 16;

// The configured feed-file path, or null while exporting is off.
char *output_path;
// The file that each export replaces: the link's target when the link was made, else output_path.
const char *target_path;
unsigned temp_serial;

// Closes the descriptor and removes the file again when it is not needed (or not the caller's).
// The name is allocated, not held on the stack: the stack's pages stay resident down to the
// deepest it ever reached, and a path buffer there takes every export a page deeper.
struct temp_file {
	int fd = -1;
	char *path = nullptr;

	~temp_file()
	{
		if (fd >= 0) {
			close(fd);
			unlink(path);
		}
		free(path);
	}
	temp_file() = default;
	temp_file(const temp_file &) = delete;
	temp_file &operator=(const temp_file &) = delete;
};

// ".", the serial tag and the NUL that a temporary name adds to its target's.
constexpr size_t TEMP_NAME_EXTRA = 1 + 1 + 8 + 1;

// A name in the directory of the target that nothing else is likely to use, in a buffer of
// strlen(target) + TEMP_NAME_EXTRA bytes.
bool format_temp_path(char *buffer, const char *target)
{
	const char *slash = strrchr(target, '/');
	int dir_length = slash ? static_cast<int>(slash - target + 1) : 0;
	const char *base = target + dir_length;

	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	unsigned tag = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16) ^
		       (++temp_serial * 2654435761u);

	int n = snprintf(buffer, strlen(target) + TEMP_NAME_EXTRA, "%.*s.%s.%08x", dir_length, target, base, tag);
	return n > 0 && static_cast<size_t>(n) < TEMP_PATH_SIZE;
}

// Creates the temporary file exclusively, never through a link, readable by all.
bool open_temp(temp_file &temp, const char *target)
{
	size_t size = strlen(target) + TEMP_NAME_EXTRA;
	if (size > TEMP_PATH_SIZE)
		return false;
	temp.path = static_cast<char *>(malloc(size));
	if (!temp.path)
		return false;
	for (int attempt = 0; attempt < TEMP_ATTEMPTS; attempt++) {
		if (!format_temp_path(temp.path, target))
			return false;
		mode_t previous = umask(022);
		temp.fd = open(temp.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
		umask(previous);
		if (temp.fd >= 0)
			return true;
		if (errno != EEXIST)
			return false;
	}
	return false;
}

// Writes all the parts, as few system calls as the file takes them in; the parts are used up.
bool write_parts(int fd, struct iovec *parts, size_t count)
{
	size_t first = 0;
	while (first < count) {
		size_t batch = count - first < IOV_MAX ? count - first : IOV_MAX;
		ssize_t n = writev(fd, parts + first, static_cast<int>(batch));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0)
			return false;
		size_t done = static_cast<size_t>(n);
		while (first < count && done >= parts[first].iov_len) {
			done -= parts[first].iov_len;
			first++;
		}
		if (first < count) {
			parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + done;
			parts[first].iov_len -= done;
		}
	}
	return true;
}

// Writes the parts into a new file and renames it over the target, so that a reader sees
// the old document or the new one, never a part of one.
void replace_file(const char *target, struct iovec *parts, size_t count)
{
	temp_file temp;
	if (!open_temp(temp, target))
		return;
	if (!write_parts(temp.fd, parts, count))
		return;
	int fd = temp.fd;
	temp.fd = -1;
	if (close(fd) != 0 || rename(temp.path, target) != 0)
		unlink(temp.path);
}

// A module's member of the feed document, ` "name": {...}` as json-c writes it within the
// document: the text of a one-member object that holds the module's data object under its
// name, less that object's braces. The text lives in that object, which holds a reference to
// the data it was made from, until the member is dropped.
struct kept_member {
	struct avl_node avl;
	json_object *holder;
	const char *text;
	size_t length;
};

struct avl_tree members;

kept_member *find_member(const char *name)
{
	if (!members.comp)
		avl_init(&members, avl_strcmp, false, nullptr);
	kept_member *entry;
	return avl_find_element(&members, name, entry, avl);
}

// The member of the record's current data object, made now unless it is kept; null when
// there is no memory for it.
const kept_member *current_member(tl_module_record *record)
{
	kept_member *entry = find_member(record->name);
	json_object *held = nullptr;
	if (entry && json_object_object_get_ex(entry->holder, record->name, &held) && held == record->data)
		return entry;
	feed_member_drop(record->name);

	json_object *holder = json_object_new_object();
	if (!holder || tl_json_add_new(json_object_get(record->data), holder, record->name) != 0) {
		json_object_put(holder);
		return nullptr;
	}
	size_t length = 0;
	const char *text = json_object_to_json_string_length(holder, JSON_C_TO_STRING_SPACED, &length);
	entry = static_cast<kept_member *>(calloc(1, sizeof(*entry)));
	if (!text || length < 3 || text[0] != '{' || memcmp(text + length - 2, " }", 2) != 0 || !entry) {
		free(entry);
		json_object_put(holder);
		return nullptr;
	}
	entry->avl.key = record->name;
	entry->holder = holder;
	entry->text = text + 1;
	entry->length = length - 3;
	avl_insert(&members, &entry->avl);
	return entry;
}

// Whether path is a symbolic link whose text is the feed file's path.
bool links_to_feed(const char *path)
{
	char text[sizeof FEED_FILE + 1];
	ssize_t n = readlink(path, text, sizeof text);
	return n == static_cast<ssize_t>(sizeof FEED_FILE - 1) && memcmp(text, FEED_FILE, sizeof FEED_FILE - 1) == 0;
}

// One warning for a configuration that is there and cannot be read, naming where libuci stopped.
void warn_unreadable_config(struct uci_context *uci)
{
	char *reason = nullptr;
	uci_get_errorstr(uci, &reason, nullptr);
	syslog(LOG_WARNING, "Unable to load '%s/%s' (%s)! Direct output is off.", uci->confdir,
	       UCI_PACKAGE, reason ? reason : "unknown error");
	free(reason);
}

}  // namespace

void feed_member_drop(const char *name)
{
	kept_member *entry = find_member(name);
	if (!entry)
		return;
	avl_delete(&members, &entry->avl);
	json_object_put(entry->holder);
	free(entry);
}

void feed_export()
{
	if (!output_path)
		return;
	// "{", the members with a comma between each two, " }" and the newline.
	size_t modules = 0;
	tl_module_record *record;
	avl_for_each_element(module_registry(), record, avl)
		modules++;
	size_t count = modules ? 2 * modules + 1 : 2;
	auto *parts = static_cast<struct iovec *>(calloc(count, sizeof(struct iovec)));
	if (!parts)
		return;
	size_t n = 0;
	parts[n++] = {const_cast<char *>("{"), 1};
	bool whole = true;
	avl_for_each_element(module_registry(), record, avl) {
		const kept_member *member = current_member(record);
		if (!member) {
			whole = false;
			break;
		}
		if (n > 1)
			parts[n++] = {const_cast<char *>(","), 1};
		parts[n++] = {const_cast<char *>(member->text), member->length};
	}
	parts[n++] = {const_cast<char *>(" }\n"), 3};
	if (whole)
		replace_file(target_path, parts, n);
	free(parts);
}

}  // namespace tl

int tl_output_init(struct uci_context *uci)
{
	if (tl::output_path)
		return 0;

	// The lookup cuts the string that it parses apart.
	char *lookup = strdup(tl::OUTPUT_OPTION);
	if (!lookup)
		return 0;

	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof ptr);
	int err = uci_lookup_ptr(uci, &ptr, lookup, true);
	if (err != UCI_OK) {
		// A missing package means no feed file; one that is there and cannot be read
		// turns the feed off too, which the operator must hear of.
		if (err != UCI_ERR_NOTFOUND)
			tl::warn_unreadable_config(uci);
		free(lookup);
		return 0;
	}
	if ((ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) && ptr.o && ptr.o->type == UCI_TYPE_STRING) {
		tl::output_path = strdup(ptr.o->v.string);
		if (tl::output_path)
			syslog(LOG_INFO, "Configured for direct output to '%s'.", tl::output_path);
	}
	free(lookup);

	if (tl::output_path) {
		// The frequent rewrites go to RAM-backed /tmp; readers use the configured path. A link
		// that is in place is kept: where the agent may not write (/www), its init script made it.
		if (tl::links_to_feed(tl::output_path)) {
			tl::target_path = tl::FEED_FILE;
			return 0;
		}
		unlink(tl::output_path);
		if (symlink(tl::FEED_FILE, tl::output_path) == 0) {
			tl::target_path = tl::FEED_FILE;
		} else {
			syslog(LOG_WARNING, "Unable to create symlink to '/tmp'! This may cause increased flash wear.");
			tl::target_path = tl::output_path;
		}
	}
	return 0;
}

int tl_output_is_exporting(void)
{
	return tl::output_path ? 1 : 0;
}

void tl_output_export(struct json_object *document)
{
	if (!tl::output_path)
		return;
	// The text of json_object_to_json_string, with its length.
	size_t length = 0;
	const char *text = json_object_to_json_string_length(document, JSON_C_TO_STRING_SPACED, &length);
	if (!text)
		return;
	struct iovec parts[2] = {{const_cast<char *>(text), length}, {const_cast<char *>("\n"), 1}};
	tl::replace_file(tl::target_path, parts, 2);
}

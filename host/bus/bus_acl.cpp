// bus_acl.cpp - what clients of other users may do on the bus: the ACL files of a directory and their checks
#include "bus_acl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace busd {

namespace {

// The kernel reports at most this many supplementary groups in /proc/PID/status that count.
constexpr size_t max_groups = 64;
// An ACL file is a few lines; anything larger is not one.
constexpr size_t max_file_bytes = 1 << 20;
// What /proc/PID/status is read for: its "Groups:" line comes within the first lines.
constexpr size_t status_bytes = 16384;

// One ACL file: whom it names and what it grants, pointing into its own parsed copy.
struct acl_file {
	blob_attr *data;
	const char *user;
	const char *group;
	blob_attr *access;	// table: object path (or prefix*) -> { "methods": [ ... ] }
	blob_attr *publish;	// array of object paths (or prefix*)
};

enum { POLICY_USER, POLICY_GROUP, POLICY_ACCESS, POLICY_PUBLISH, POLICY_MAX };

const blobmsg_policy file_policy[POLICY_MAX] = {
	{ "user", BLOBMSG_TYPE_STRING },
	{ "group", BLOBMSG_TYPE_STRING },
	{ "access", BLOBMSG_TYPE_TABLE },
	{ "publish", BLOBMSG_TYPE_ARRAY },
};

const blobmsg_policy methods_policy[1] = {
	{ "methods", BLOBMSG_TYPE_ARRAY },
};

acl_file *files;
size_t n_files;

char *copy_name(const char *name)
{
	return name ? strdup(name) : nullptr;
}

// Supplementary group ids from the "Groups:" line of /proc/PID/status; how many were found.
size_t read_groups(pid_t pid, gid_t *out, size_t max)
{
	if (pid <= 0)
		return 0;
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char *text = static_cast<char *>(malloc(status_bytes + 1));
	size_t len = 0;
	while (text && len < status_bytes) {
		ssize_t n = read(fd, text + len, status_bytes - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	close(fd);
	if (!text)
		return 0;
	text[len] = '\0';

	size_t count = 0;
	const char *line = strstr(text, "\nGroups:");
	if (line) {
		const char *p = line + strlen("\nGroups:");
		while (count < max) {
			while (*p == ' ' || *p == '\t')
				p++;
			if (*p < '0' || *p > '9')
				break;
			char *end;
			unsigned long gid = strtoul(p, &end, 10);
			out[count++] = static_cast<gid_t>(gid);
			p = end;
		}
	}
	free(text);
	return count;
}

// Whether an ACL pattern (an exact name, or a prefix followed by "*") covers name.
bool pattern_covers(const char *pattern, const char *name)
{
	size_t len = strlen(pattern);
	if (len && pattern[len - 1] == '*')
		return !strncmp(pattern, name, len - 1);
	return !strcmp(pattern, name);
}

// Whether an array of strings covers name: object paths by pattern, method names exactly or
// by a lone "*".
bool list_covers(blob_attr *list, const char *name, bool patterns)
{
	if (!list)
		return false;
	blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, list, rem) {
		if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
			continue;
		const char *entry = blobmsg_get_string(cur);
		if (patterns ? pattern_covers(entry, name) : (!strcmp(entry, "*") || !strcmp(entry, name)))
			return true;
	}
	return false;
}

bool in_group(const identity *id, const char *group)
{
	if (!strcmp(id->group, group))
		return true;
	for (size_t i = 0; i < id->n_groups; i++)
		if (!strcmp(id->groups[i], group))
			return true;
	return false;
}

// A file applies to a client that matches every name it gives; one naming nobody grants nothing.
bool applies(const acl_file *f, const identity *id)
{
	if (!f->user && !f->group)
		return false;
	if (f->user && strcmp(f->user, id->user))
		return false;
	return !f->group || in_group(id, f->group);
}

// Reads a whole small file through a descriptor that was checked; null when it is too large.
char *read_text(int fd, size_t size)
{
	if (size > max_file_bytes)
		return nullptr;
	char *text = static_cast<char *>(malloc(size + 1));
	if (!text)
		return nullptr;
	size_t len = 0;
	while (len < size) {
		ssize_t n = read(fd, text + len, size - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	text[len] = '\0';
	return text;
}

// Parses one file into f; false (with the reason on standard error) when it does not count.
bool load_file(const char *dir, const char *name, acl_file *f)
{
	char path[4096];
	if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= static_cast<int>(sizeof(path)))
		return false;
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		fprintf(stderr, "ACL file %s cannot be opened: %s\n", path, strerror(errno));
		return false;
	}
	struct stat st;
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 ||
	    (st.st_mode & (S_IWGRP | S_IWOTH))) {
		fprintf(stderr, "ACL file %s is not a regular file of root:root that only its owner may write; "
				"it is not used\n", path);
		close(fd);
		return false;
	}
	char *text = read_text(fd, static_cast<size_t>(st.st_size));
	close(fd);

	blob_buf b;
	memset(&b, 0, sizeof(b));
	blob_buf_init(&b, 0);
	bool parsed = text && blobmsg_add_json_from_string(&b, text);
	free(text);
	if (parsed) {
		f->data = static_cast<blob_attr *>(malloc(blob_pad_len(b.head)));
		if (f->data)
			memcpy(f->data, b.head, blob_pad_len(b.head));
	}
	blob_buf_free(&b);
	if (!parsed || !f->data) {
		fprintf(stderr, "ACL file %s does not hold a JSON object; it is not used\n", path);
		return false;
	}

	blob_attr *tb[POLICY_MAX];
	blobmsg_parse(file_policy, POLICY_MAX, tb, blob_data(f->data), blob_len(f->data));
	f->user = tb[POLICY_USER] ? blobmsg_get_string(tb[POLICY_USER]) : nullptr;
	f->group = tb[POLICY_GROUP] ? blobmsg_get_string(tb[POLICY_GROUP]) : nullptr;
	f->access = tb[POLICY_ACCESS];
	f->publish = tb[POLICY_PUBLISH];
	return true;
}

bool json_name(const char *name)
{
	size_t len = strlen(name);
	return name[0] != '.' && len > 5 && !strcmp(name + len - 5, ".json");
}

int compare_names(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

} // namespace

bool identity_resolve(identity *id, uid_t uid, gid_t gid, pid_t pid)
{
	memset(id, 0, sizeof(*id));
	id->uid = uid;
	struct passwd *pw = getpwuid(uid);
	id->user = copy_name(pw ? pw->pw_name : nullptr);
	struct group *gr = getgrgid(gid);
	id->group = copy_name(gr ? gr->gr_name : nullptr);
	if (!id->user || !id->group) {
		identity_free(id);
		return false;
	}

	gid_t gids[max_groups];
	size_t count = read_groups(pid, gids, max_groups);
	if (count) {
		id->groups = static_cast<char **>(calloc(count, sizeof(char *)));
		for (size_t i = 0; id->groups && i < count; i++) {
			gr = getgrgid(gids[i]);
			char *name = copy_name(gr ? gr->gr_name : nullptr);
			if (name)
				id->groups[id->n_groups++] = name;
		}
	}
	return true;
}

void identity_free(identity *id)
{
	for (size_t i = 0; i < id->n_groups; i++)
		free(id->groups[i]);
	free(id->groups);
	free(id->user);
	free(id->group);
	memset(id, 0, sizeof(*id));
}

void acl_free()
{
	for (size_t i = 0; i < n_files; i++)
		free(files[i].data);
	free(files);
	files = nullptr;
	n_files = 0;
}

void acl_load(const char *dir)
{
	acl_free();
	DIR *d = opendir(dir);
	if (!d)
		return;
	char **names = nullptr;
	size_t n_names = 0, cap = 0;
	while (dirent *e = readdir(d)) {
		if (!json_name(e->d_name))
			continue;
		if (n_names == cap) {
			size_t more = cap ? cap * 2 : 16;
			char **grown = static_cast<char **>(realloc(names, more * sizeof(char *)));
			if (!grown)
				break;
			names = grown;
			cap = more;
		}
		if (!(names[n_names] = strdup(e->d_name)))
			break;
		n_names++;
	}
	closedir(d);
	if (n_names)
		qsort(names, n_names, sizeof(char *), compare_names);

	files = n_names ? static_cast<acl_file *>(calloc(n_names, sizeof(acl_file))) : nullptr;
	for (size_t i = 0; i < n_names; i++) {
		if (files && load_file(dir, names[i], &files[n_files]))
			n_files++;
		else if (files)
			memset(&files[n_files], 0, sizeof(acl_file));
		free(names[i]);
	}
	free(names);
}

bool acl_trusted(const identity *id)
{
	return id->uid == 0 || id->uid == geteuid();
}

bool acl_may_publish(const identity *id, const char *path)
{
	if (acl_trusted(id))
		return true;
	for (size_t i = 0; i < n_files; i++)
		if (applies(&files[i], id) && list_covers(files[i].publish, path, true))
			return true;
	return false;
}

bool acl_may_call(const identity *id, const char *path, const char *method)
{
	if (acl_trusted(id))
		return true;
	if (!path)
		return false;
	for (size_t i = 0; i < n_files; i++) {
		if (!applies(&files[i], id) || !files[i].access)
			continue;
		blob_attr *entry;
		size_t rem;
		blobmsg_for_each_attr(entry, files[i].access, rem) {
			if (blobmsg_type(entry) != BLOBMSG_TYPE_TABLE || !pattern_covers(blobmsg_name(entry), path))
				continue;
			blob_attr *tb[1];
			blobmsg_parse(methods_policy, 1, tb, blobmsg_data(entry), blobmsg_data_len(entry));
			if (list_covers(tb[0], method, false))
				return true;
		}
	}
	return false;
}

} // namespace busd

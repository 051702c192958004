// bus_acl.h - what clients of other users may do on the bus: the ACL files of a directory and their checks
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace busd {

// Where the ACL files are looked for unless -A names another directory.
constexpr const char acl_default_dir[] = "/usr/share/acl.d";

// Who a client is, as its connection's credentials and the user and group databases say.
struct identity {
	uid_t uid;
	char *user;		// name of uid
	char *group;		// name of the primary group
	char **groups;		// names of the supplementary groups that have one
	size_t n_groups;
};

// Fills id for a connected peer: the names of uid and gid (false when either has none) and of
// the supplementary groups that /proc shows for pid. Release with identity_free.
bool identity_resolve(identity *id, uid_t uid, gid_t gid, pid_t pid);
void identity_free(identity *id);

// Reads every "*.json" file of dir in name order, in place of what was loaded before. A file
// counts only when it is a regular file owned by root:root that neither group nor others may
// write, holding one JSON object; any other is named on standard error and left out. A
// directory that cannot be read grants nothing.
void acl_load(const char *dir);
void acl_free();

// root, and the daemon's own user (a developer's test bus), are trusted with everything; any
// other client only with what a file naming its user or one of its groups grants.
bool acl_trusted(const identity *id);
bool acl_may_publish(const identity *id, const char *path);
bool acl_may_call(const identity *id, const char *path, const char *method);

} // namespace busd

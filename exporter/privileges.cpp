// privileges.cpp - the switch from root to the exporter's own user, once what only root may read is read
#include "privileges.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace tl::exporter {

bool run_as_user(const char *user, char *why, size_t why_size)
{
	errno = 0;
	struct passwd *pw = getpwnam(user);
	if (!pw) {
		snprintf(why, why_size, "no such user");
		return false;
	}
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;
	if (getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid)
		return true;
	if (geteuid() != 0) {
		snprintf(why, why_size, "not started as root");
		return false;
	}
	if (uid == 0) {
		snprintf(why, why_size, "it is root");
		return false;
	}
	// Groups first: once the uid is no longer root, they cannot be changed.
	if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
		snprintf(why, why_size, "%s", strerror(errno));
		return false;
	}
	if (setuid(0) == 0 || geteuid() == 0) {
		snprintf(why, why_size, "root could be taken back");
		return false;
	}
	return true;
}

} // namespace tl::exporter

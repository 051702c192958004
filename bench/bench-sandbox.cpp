// bench-sandbox.cpp - a private mount namespace over the agent's fixed paths for the benchmark process
#include "bench-sandbox.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {
namespace {

char base[256];
bool entered;

// Whether path is dir or lies under it.
bool under(const char *path, const char *dir)
{
	size_t n = strlen(dir);
	return strncmp(path, dir, n) == 0 && (path[n] == 0 || path[n] == '/');
}

// Where the sandbox directory goes: the run's temporary directory (TMPDIR) unless it lies where
// the sandbox mounts its own directories, else /var/tmp.
const char *temp_root()
{
	const char *dir = getenv("TMPDIR");
	if (dir == nullptr || dir[0] != '/' || strlen(dir) > 160 || under(dir, "/tmp") || under(dir, "/run") ||
	    under(dir, "/var/run") || under(dir, "/etc/config"))
		return "/var/tmp";
	return dir;
}

// Reads errno, so call it straight after the failing call; the constant false lets callers return
// its result directly.
bool fail(char *why, size_t size, const char *what)
{
	snprintf(why, size, "%s: %s", what, strerror(errno));
	return false;
}

void path_in(char *out, size_t size, const char *name)
{
	snprintf(out, size, "%s/%s", base, name);
}

}  // namespace

bool sandbox_enter(const char *uci_text, char *why, size_t why_size)
{
	if (geteuid() != 0) {
		snprintf(why, why_size, "needs root for a private mount namespace");
		return false;
	}
	snprintf(base, sizeof base, "%s/tl-bench-XXXXXX", temp_root());
	if (!mkdtemp(base))
		return fail(why, why_size, "mkdtemp");
	chmod(base, 0755);
	char uci[288], tmp[288], package[320];
	path_in(uci, sizeof uci, "uci");
	path_in(tmp, sizeof tmp, "tmp");
	snprintf(package, sizeof package, "%s/tarnlet", uci);
	if (mkdir(uci, 0755) != 0 || mkdir(tmp, 01777) != 0)
		return fail(why, why_size, "mkdir");
	FILE *f = fopen(package, "w");
	if (!f)
		return fail(why, why_size, "UCI package");
	fputs(uci_text, f);
	fclose(f);
	// The fixed directories are product paths; an installed router has them.
	mkdir("/etc/config", 0755);

	if (unshare(CLONE_NEWNS) != 0)
		return fail(why, why_size, "unshare(CLONE_NEWNS)");
	entered = true;
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return fail(why, why_size, "private propagation");
	if (mount("tmpfs", tmp, "tmpfs", 0, "mode=1777,size=512m") != 0)
		return fail(why, why_size, "tmpfs");
	if (mount(uci, "/etc/config", nullptr, MS_BIND, nullptr) != 0)
		return fail(why, why_size, "bind /etc/config");
	if (mount(tmp, "/tmp", nullptr, MS_BIND, nullptr) != 0)
		return fail(why, why_size, "bind /tmp");
	return true;
}

void sandbox_leave()
{
	if (!base[0])
		return;
	char uci[288], tmp[288], package[320];
	path_in(uci, sizeof uci, "uci");
	path_in(tmp, sizeof tmp, "tmp");
	snprintf(package, sizeof package, "%s/tarnlet", uci);
	if (entered) {
		umount2("/tmp", MNT_DETACH);
		umount2("/etc/config", MNT_DETACH);
		umount2(tmp, MNT_DETACH);
	}
	unlink(package);
	rmdir(uci);
	rmdir(tmp);
	rmdir(base);
	base[0] = 0;
	entered = false;
}

}  // namespace bench

// scratch.h - temporary directories and files for the unit tests
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tltemp.h"

// A fresh directory in the run's temporary directory (tltemp.h), removed with everything in it at the end of the test.
struct ScratchDir {
	std::string path;

	ScratchDir()
	{
		std::string tmpl = tltest::temp_template("tl-test");
		const char *made = mkdtemp(tmpl.data());
		if (made == nullptr)
			ADD_FAILURE() << "mkdtemp failed";
		path = made ? made : "/nonexistent";
	}
	~ScratchDir() { remove_tree(path); }

	std::string file(const std::string &name, const std::string &content) const
	{
		std::string p = path + "/" + name;
		FILE *f = fopen(p.c_str(), "wb");
		if (f == nullptr) {
			ADD_FAILURE() << "cannot create " << p;
			return p;
		}
		fwrite(content.data(), 1, content.size(), f);
		fclose(f);
		return p;
	}

	std::string dir(const std::string &name) const
	{
		std::string p = path + "/" + name;
		mkdir(p.c_str(), 0755);
		return p;
	}

	static void remove_tree(const std::string &p)
	{
		struct stat st;
		if (lstat(p.c_str(), &st) != 0)
			return;
		if (S_ISDIR(st.st_mode)) {
			if (DIR *d = opendir(p.c_str())) {
				while (struct dirent *e = readdir(d)) {
					std::string n = e->d_name;
					if (n != "." && n != "..")
						remove_tree(p + "/" + n);
				}
				closedir(d);
			}
			rmdir(p.c_str());
		} else {
			unlink(p.c_str());
		}
	}
};

// Number of descriptors the process holds, to show that nothing stays open.
inline int open_fd_count()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				n++;
		closedir(d);
	}
	return n - 1; // the directory stream itself
}

// Whether a forked child runs at all here (it does not under some user-mode emulators).
inline bool fork_works()
{
	static const bool works = [] {
		pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		int status = 0;
		return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
		       WEXITSTATUS(status) == 0;
	}();
	return works;
}

// large_files_test.cpp - directory listings and file status through the 64-bit file interfaces on every target
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tltemp.h"

namespace {

// A directory on the disk (not a RAM file system), removed with its files at the end.
struct DiskDir {
	std::string path;
	std::set<std::string> names;

	DiskDir()
	{
		std::string tmpl = tltest::temp_template("tl-large-files", "/var/tmp");
		if (mkdtemp(tmpl.data()))
			path = tmpl;
	}
	~DiskDir()
	{
		for (const std::string &n : names)
			unlink((path + "/" + n).c_str());
		if (!path.empty())
			rmdir(path.c_str());
	}
	bool add(const std::string &name)
	{
		int fd = open((path + "/" + name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
		if (fd < 0)
			return false;
		close(fd);
		names.insert(name);
		return true;
	}
};

} // namespace

TEST(LargeFiles, OffsetsAndInodeNumbersHave64Bits)
{
	EXPECT_EQ(sizeof(off_t), 8u);
	EXPECT_EQ(sizeof(ino_t), 8u);
}

// File systems with hashed directories hand a 64-bit kernel's processes directory
// offsets beyond 32 bits, and large disks inode numbers beyond 32 bits: a 32-bit
// program without the 64-bit interfaces gets EOVERFLOW from readdir() and stat() there
// (the module directory and the bus socket are read this way).
TEST(LargeFiles, DirectoryOnDiskIsListedWholeAndEachEntryStated)
{
	DiskDir dir;
	ASSERT_FALSE(dir.path.empty()) << strerror(errno);
	for (const char *name : { "a.so", "b.so", "c.so", "olsr-collector.so", "babel-collector.so", "z" })
		ASSERT_TRUE(dir.add(name)) << name << ": " << strerror(errno);

	DIR *d = opendir(dir.path.c_str());
	ASSERT_NE(d, nullptr) << strerror(errno);
	std::set<std::string> seen;
	errno = 0;
	while (struct dirent *entry = readdir(d)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			seen.insert(entry->d_name);
		errno = 0;
	}
	int listing_errno = errno;
	closedir(d);
	EXPECT_EQ(listing_errno, 0) << strerror(listing_errno);
	EXPECT_EQ(seen, dir.names);

	for (const std::string &name : dir.names) {
		struct stat st;
		EXPECT_EQ(stat((dir.path + "/" + name).c_str(), &st), 0) << name << ": " << strerror(errno);
		EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
	}
}

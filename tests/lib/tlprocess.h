// tlprocess.h - what the test drivers read off their own process: the clock, open descriptors, heap in use
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <time.h>

namespace tltest {

// Milliseconds of the monotonic clock, the event loop's own.
inline double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Descriptors the process holds, not counting the one that lists them.
inline int open_fds()
{
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return -1;
	int n = 0;
	while (dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			n++;
	closedir(dir);
	return n - 1;
}

// Bytes of heap the allocator has handed out and not had back; -1 where the C library
// gives no such figure (musl has no mallinfo2).
inline long long heap_in_use()
{
#ifdef __GLIBC__
	struct mallinfo2 info = mallinfo2();
	return static_cast<long long>(info.uordblks);
#else
	return -1;
#endif
}

}  // namespace tltest

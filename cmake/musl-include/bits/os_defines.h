/* The C++ library's operating-system settings for musl: stands before the glibc ones of the cross compiler's C++ headers */
#ifndef _GLIBCXX_OS_DEFINES
#define _GLIBCXX_OS_DEFINES 1

/* The C++ headers are used as headers only (no C++ runtime is linked); musl's ctype
   functions are real functions, not the macros the glibc settings expect. */
#define __NO_CTYPE 1
/* Threads are part of musl's C library itself: no weak references to them. */
#define _GLIBCXX_GTHREAD_USE_WEAK 0

#endif

/* libubox utils.h (host stand-in): byte order, attributes, array and allocation helpers */
#ifndef __LIBUBOX_UTILS_H
#define __LIBUBOX_UTILS_H

#include <sys/types.h>
#include <sys/time.h>
#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>
#include <unistd.h>
#include <time.h>

/*
 * calloc_a(size_t len, [void **addr, size_t len,...], NULL)
 *
 * allocate a block of memory big enough to hold multiple aligned objects.
 * the pointer to the full object (starting with the first chunk) is returned,
 * all other pointers are stored in the locations behind extra addr arguments.
 * the last argument needs to be a NULL pointer
 */
#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, NULL)

/* Reads pairs of address and length until a null address, which is why the calloc_a macro appends
   NULL. The chunks share one allocation: free the returned pointer and none of the others. */
void *__calloc_a(size_t len, ...);

#ifndef ARRAY_SIZE
/* Needs a real array: for a pointer, such as an array parameter, it would divide the pointer's
   size instead. */
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

/* A true condition gives an array size of 1 - 2 = -1, which does not compile; a false one gives 1
   and generates no code. The condition must be a compile-time constant. */
#define BUILD_BUG_ON(condition) ((void)sizeof(char[1 - 2*!!(condition)]))

/* Built from plain shifts and masks, so a constant argument gives a constant expression. 0x1234
   becomes 0x3412. The argument is evaluated more than once, so it must have no side effects. */
#define __constant_swap16(x) ((uint16_t)(				\
	(((uint16_t)(x) & (uint16_t)0x00ffU) << 8) |			\
	(((uint16_t)(x) & (uint16_t)0xff00U) >> 8)))

/* 0x11223344 becomes 0x44332211: the outer bytes move by 24 bits, the inner ones by 8. */
#define __constant_swap32(x) ((uint32_t)(				\
	(((uint32_t)(x) & (uint32_t)0x000000ffUL) << 24) |		\
	(((uint32_t)(x) & (uint32_t)0x0000ff00UL) <<  8) |		\
	(((uint32_t)(x) & (uint32_t)0x00ff0000UL) >>  8) |		\
	(((uint32_t)(x) & (uint32_t)0xff000000UL) >> 24)))

#define __constant_swap64(x) ((uint64_t)(				\
	(((uint64_t)(x) & (uint64_t)0x00000000000000ffULL) << 56) |	\
	(((uint64_t)(x) & (uint64_t)0x000000000000ff00ULL) << 40) |	\
	(((uint64_t)(x) & (uint64_t)0x0000000000ff0000ULL) << 24) |	\
	(((uint64_t)(x) & (uint64_t)0x00000000ff000000ULL) <<  8) |	\
	(((uint64_t)(x) & (uint64_t)0x000000ff00000000ULL) >>  8) |	\
	(((uint64_t)(x) & (uint64_t)0x0000ff0000000000ULL) >> 24) |	\
	(((uint64_t)(x) & (uint64_t)0x00ff000000000000ULL) >> 40) |	\
	(((uint64_t)(x) & (uint64_t)0xff00000000000000ULL) >> 56)))

/* Evaluates its argument once, unlike the constant variants. The cast cuts wider values down to
   the swapped width first. */
#define __swap16(x) ((uint16_t) __builtin_bswap16((uint16_t)(x)))
#define __swap32(x) ((uint32_t) __builtin_bswap32((uint32_t)(x)))
#define __swap64(x) ((uint64_t) __builtin_bswap64((uint64_t)(x)))

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

#define cpu_to_be64(x) __swap64(x)
#define cpu_to_be32(x) __swap32(x)
#define cpu_to_be16(x) __swap16(x)

#define const_cpu_to_be64(x) __constant_swap64(x)
#define const_cpu_to_be32(x) __constant_swap32(x)
#define const_cpu_to_be16(x) __constant_swap16(x)

/* The host order already matches here, so only the cast remains; it keeps the result type the same
   on either kind of host. */
#define cpu_to_le64(x) ((uint64_t)(x))
#define cpu_to_le32(x) ((uint32_t)(x))
#define cpu_to_le16(x) ((uint16_t)(x))

#define const_cpu_to_le64(x) ((uint64_t)(x))
#define const_cpu_to_le32(x) ((uint32_t)(x))
#define const_cpu_to_le16(x) ((uint16_t)(x))

#elif __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__

#define cpu_to_le64(x) __swap64(x)
#define cpu_to_le32(x) __swap32(x)
#define cpu_to_le16(x) __swap16(x)

#define const_cpu_to_le64(x) __constant_swap64(x)
#define const_cpu_to_le32(x) __constant_swap32(x)
#define const_cpu_to_le16(x) __constant_swap16(x)

#define cpu_to_be64(x) ((uint64_t)(x))
#define cpu_to_be32(x) ((uint32_t)(x))
#define cpu_to_be16(x) ((uint16_t)(x))

#define const_cpu_to_be64(x) ((uint64_t)(x))
#define const_cpu_to_be32(x) ((uint32_t)(x))
#define const_cpu_to_be16(x) ((uint16_t)(x))

#else
#error Unknown byte order
#endif

/* Swapping is its own inverse, so one macro serves both directions. */
#define be64_to_cpu(x) cpu_to_be64(x)
#define be32_to_cpu(x) cpu_to_be32(x)
#define be16_to_cpu(x) cpu_to_be16(x)

#define const_be64_to_cpu(x) const_cpu_to_be64(x)
#define const_be32_to_cpu(x) const_cpu_to_be32(x)
#define const_be16_to_cpu(x) const_cpu_to_be16(x)

#define le64_to_cpu(x) cpu_to_le64(x)
#define le32_to_cpu(x) cpu_to_le32(x)
#define le16_to_cpu(x) cpu_to_le16(x)

#define const_le64_to_cpu(x) const_cpu_to_le64(x)
#define const_le32_to_cpu(x) const_cpu_to_le32(x)
#define const_le16_to_cpu(x) const_cpu_to_le16(x)

#ifndef __packed
#define __packed __attribute__((packed))
#endif

#ifndef __constructor
#define __constructor __attribute__((constructor))
#endif

#ifndef __destructor
#define __destructor __attribute__((destructor))
#endif

#ifndef __hidden
#define __hidden __attribute__((visibility("hidden")))
#endif

#ifndef __has_attribute
/* Without this fallback, a compiler lacking __has_attribute could not parse the #if below; 0
   selects the plain variant. */
# define __has_attribute(x) 0
#endif

#ifndef fallthrough
# if __has_attribute(__fallthrough__)
#  define fallthrough __attribute__((__fallthrough__))
# else
/* An empty statement, so that "fallthrough;" stays valid where the attribute is not supported. */
#  define fallthrough do {} while (0)  /* fallthrough */
# endif
#endif

#define BITS_PER_LONG (8 * sizeof(unsigned long))

/* The array must be long enough for the bit, as nothing checks it, and bit must not be negative.
   With 64-bit longs, bit 70 is bit 6 of bits[1]. */
static inline void bitfield_set(unsigned long *bits, int bit)
{
	/* 1UL rather than 1, because an int could not be shifted as far as the upper bits of a 64-bit
	   long. */
	bits[bit / BITS_PER_LONG] |= (1UL << (bit % BITS_PER_LONG));
}

static inline void bitfield_clear(unsigned long *bits, int bit)
{
	bits[bit / BITS_PER_LONG] &= ~(1UL << (bit % BITS_PER_LONG));
}

static inline bool bitfield_test(unsigned long *bits, int bit)
{
	/* The double negation turns the masked word into 0 or 1, whichever position the bit has. */
	return !!(bits[bit / BITS_PER_LONG] & (1UL << (bit % BITS_PER_LONG)));
}

#endif

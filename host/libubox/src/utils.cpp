// calloc_a: one zeroed allocation carved into several aligned objects
#include <stdarg.h>
#include <stdlib.h>

extern "C" {
#include <libubox/utils.h>
}

#include "ubox-export.h"

namespace {

constexpr size_t ptr_align = sizeof(size_t);

size_t align_len(size_t len)
{
	// Works because ptr_align is a power of two: with an 8-byte size_t, 13 becomes (13 + 7) & ~7 =
	// 16, while 0 and 8 stay as they are.
	return (len + ptr_align - 1) & ~(ptr_align - 1);
}

}  // namespace

UBOX_API void *__calloc_a(size_t len, ...)
{
	va_list ap, ap1;
	va_start(ap, len);
	// The arguments are walked twice, once to add up sizes and once to hand out addresses, so the
	// second walk needs its own va_list.
	va_copy(ap1, ap);

	size_t alloc_len = align_len(len);
	while (va_arg(ap1, void **) != nullptr)
		alloc_len += align_len(va_arg(ap1, size_t));
	va_end(ap1);

	char *ptr = (char *)calloc(1, alloc_len);
	if (!ptr) {
		va_end(ap);
		return nullptr;
	}
	void *ret = ptr;
	ptr += align_len(len);
	void **cur_addr;
	while ((cur_addr = va_arg(ap, void **)) != nullptr) {
		*cur_addr = ptr;
		ptr += align_len(va_arg(ap, size_t));
	}
	va_end(ap);
	return ret;
}

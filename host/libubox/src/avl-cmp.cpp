// Key comparators for avl trees: C strings and whole blob attributes
#include <string.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/blob.h>
}

#include "ubox-export.h"

UBOX_API int avl_strcmp(const void *k1, const void *k2, void *)
{
	return strcmp((const char *)k1, (const char *)k2);
}

UBOX_API int avl_blobcmp(const void *k1, const void *k2, void *)
{
	const blob_attr *a1 = (const blob_attr *)k1;
	const blob_attr *a2 = (const blob_attr *)k2;
	size_t len = blob_raw_len(a1);
	if (blob_raw_len(a2) < len)
		len = blob_raw_len(a2);
	return memcmp(a1, a2, len);
}

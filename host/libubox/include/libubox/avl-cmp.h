/* libubox avl-cmp.h (host stand-in): key comparators for avl trees */
#ifndef __LIBUBOX_AVL_CMP_H
#define __LIBUBOX_AVL_CMP_H

int avl_strcmp(const void *k1, const void *k2, void *ptr);
int avl_blobcmp(const void *k1, const void *k2, void *ptr);

#endif

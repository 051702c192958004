/* Every libubox header compiled as C, exercising the macros callers rely on */
#include <libubox/list.h>
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
#include <libubox/uloop.h>
#include <libubox/ustream.h>
#include <libubox/usock.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/utils.h>

#include "headers_probe.h"

/* Takes one element through the avl macros and one attribute through the blobmsg macros, then
   folds the outcomes into a single number, so a macro that expands wrongly changes the sum the
   test compares. The tree node sits inside the element, and a lookup leads back from node to
   element. */
struct probe_elem {
	struct avl_node node;
	struct list_head list;
	int key;
};

int headers_probe_c(void)
{
	static const int table[] = {1, 2, 3, 4, 5};
	struct avl_tree tree;
	struct probe_elem e = {0}, *found, *it, *tmp;
	struct blob_buf b = {0};
	struct blob_attr *cur;
	size_t rem;
	int n = 0;

	BUILD_BUG_ON(sizeof(struct blob_attr) != 4);
	avl_init(&tree, avl_strcmp, false, NULL);
	e.node.key = "k";
	avl_insert(&tree, &e.node);
	found = avl_find_element(&tree, "k", found, node);
	avl_for_each_element_safe(&tree, it, node, tmp)
		n++;
	avl_delete(&tree, &e.node);

	blobmsg_buf_init(&b);
	blobmsg_add_u32(&b, "a", 1);
	blobmsg_for_each_attr(cur, b.head, rem) {
		switch (blobmsg_type(cur)) {
		case BLOBMSG_TYPE_INT32:
			n++;
			fallthrough;
		default:
			n++;
			break;
		}
	}
	blob_buf_free(&b);

	/* 1 from the tree walk, 2 from the INT32 case falling through, 5 array entries, 1 for the
	   match, 1 for the byte order round trip: 10. */
	return n + (int)ARRAY_SIZE(table) + (found == &e) + (be32_to_cpu(cpu_to_be32(7)) == 7);
}

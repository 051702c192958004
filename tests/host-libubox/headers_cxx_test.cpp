// Every libubox header included from C++ inside extern "C" (gnu++20), and the same probe built as C
#include <gtest/gtest.h>

extern "C" {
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
}

#include "headers_probe.h"

#ifndef fallthrough
#error "utils.h must define the fallthrough macro"
#endif

// Pins flag values, type numbers and struct sizes at compile time, so a changed constant stops the
// build before any test runs. The C++ probe then repeats the steps of the C one on its own element
// type, and the test expects the same sum from both, which shows that the macros behave alike in
// the two languages.
static_assert(ULOOP_READ == 1 && ULOOP_WRITE == 2 && ULOOP_EDGE_TRIGGER == 4 && ULOOP_BLOCKING == 8);
static_assert(ULOOP_ERROR_CB == 64 && ULOOP_EVENT_BUFFERED == 16);
static_assert(BLOBMSG_TYPE_BOOL == BLOBMSG_TYPE_INT8 && BLOBMSG_TYPE_LAST == 8 && BLOBMSG_CAST_INT64 == 9);
static_assert(USOCK_UNIX == 0x8000 && USOCK_NUMERIC == 0x0800 && USOCK_NONBLOCK == 0x0400);
static_assert(sizeof(blob_attr) == 4 && sizeof(blobmsg_hdr) == 2);

namespace {

struct probe_elem {
	avl_node node;
	list_head list;
	int key;
};

// designated initializers in declaration order, as C++20 callers write them
const uloop_fd designated_fd = {.cb = nullptr, .fd = -1, .eof = false, .error = false, .registered = false, .flags = 0};
const blobmsg_policy designated_policy[] = {{.name = "a", .type = BLOBMSG_TYPE_INT32}};

}  // namespace

// Gets C linkage from its declaration in headers_probe.h, although it is defined in C++.
int headers_probe_cxx(void)
{
	static const int table[] = {1, 2, 3, 4, 5};
	avl_tree tree;
	probe_elem e = {}, *found, *it, *tmp;
	blob_buf b = {};
	blob_attr *cur;
	size_t rem;
	int n = 0;

	BUILD_BUG_ON(sizeof(blob_attr) != 4);
	avl_init(&tree, avl_strcmp, false, nullptr);
	e.node.key = "k";
	avl_insert(&tree, &e.node);
	// found is passed in only to give the macro its element type; its value is not read before the
	// assignment.
	found = avl_find_element(&tree, "k", found, node);
	avl_for_each_element_safe(&tree, it, node, tmp)
		n++;
	avl_delete(&tree, &e.node);

	blobmsg_buf_init(&b);
	blobmsg_add_u32(&b, designated_policy[0].name, 1);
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

	// 1 + 2 + 5 + 1 + 1 = 10 as in the C probe; a designated initializer that put -1 in the wrong
	// field would make it 110.
	return n + (int)ARRAY_SIZE(table) + (found == &e) + (be32_to_cpu(cpu_to_be32(7)) == 7) +
	       (designated_fd.fd == -1 ? 0 : 100);
}

TEST(LibuboxHeaders, CompileAsCAndAsCxxInsideExternC)
{
	EXPECT_EQ(headers_probe_c(), 10);
	EXPECT_EQ(headers_probe_cxx(), 10);
}

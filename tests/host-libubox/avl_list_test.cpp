// List and AVL tree of the host libubox: order, duplicates, nearest finds and balance under churn
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>
#include <libubox/list.h>
}

namespace {

// Exercises libubox's intrusive lists and AVL trees through structs that embed the link node, so
// that the macros can step from a link back to its owner. Integer-keyed tree nodes come from make,
// are ordered by int_cmp and are freed by the test after they leave the tree. The in-order walk
// follows the list threaded through the nodes, while check_subtree follows the child pointers, so
// together they cover both structures that an insert or delete has to keep in step.
struct Item {
	list_head list;
	int v;
};

std::vector<int> values(list_head *h)
{
	std::vector<int> out;
	Item *it;
	list_for_each_entry(it, h, list)
		out.push_back(it->v);
	return out;
}

TEST(List, AddOrderDeleteAndSplice)
{
	LIST_HEAD(h);
	EXPECT_TRUE(list_empty(&h));
	Item a{{}, 1}, b{{}, 2}, c{{}, 3};
	list_add_tail(&a.list, &h);
	list_add_tail(&b.list, &h);
	// list_add inserts right behind the head and list_add_tail before it, so 1 and 2 at the tail
	// and then 3 at the front read as 3, 1, 2.
	list_add(&c.list, &h);
	EXPECT_EQ(values(&h), (std::vector<int>{3, 1, 2}));
	EXPECT_TRUE(list_is_first(&c.list, &h));
	EXPECT_TRUE(list_is_last(&b.list, &h));
	EXPECT_EQ(list_first_entry(&h, Item, list)->v, 3);
	EXPECT_EQ(list_last_entry(&h, Item, list)->v, 2);
	EXPECT_EQ(list_next_entry(&c, list)->v, 1);

	list_del(&a.list);
	EXPECT_EQ(a.list.next, nullptr);
	EXPECT_EQ(a.list.prev, nullptr);
	list_move_tail(&c.list, &h);
	EXPECT_EQ(values(&h), (std::vector<int>{2, 3}));

	LIST_HEAD(other);
	Item d{{}, 4};
	list_add(&d.list, &other);
	list_splice_init(&other, &h);
	EXPECT_TRUE(list_empty(&other));
	EXPECT_EQ(values(&h), (std::vector<int>{4, 2, 3}));

	Item *it, *tmp;
	// The safe form reads the next entry before the body runs; list_del_init points the removed
	// node at itself, so a plain loop would never leave it.
	list_for_each_entry_safe(it, tmp, &h, list)
		list_del_init(&it->list);
	EXPECT_TRUE(list_empty(&h));
	EXPECT_TRUE(list_empty(&d.list));

	Item *none = nullptr;
	EXPECT_EQ(container_of_safe((list_head *)nullptr, Item, list), none);
}

struct Node {
	avl_node avl;
	int key;
	int seq;
};

// Comparing instead of subtracting keeps extreme values from overflowing: 7 against 3 fails a < b
// and yields a > b, which is 1, and equal keys yield 0.
int int_cmp(const void *k1, const void *k2, void *)
{
	int a = *(const int *)k1, b = *(const int *)k2;
	return a < b ? -1 : a > b;
}

// The key pointer refers to the node's own field, so a node must stay at its address while a tree
// holds it. The caller frees it.
Node *make(int key, int seq)
{
	Node *n = (Node *)calloc(1, sizeof(Node));
	n->key = key;
	n->seq = seq;
	n->avl.key = &n->key;
	return n;
}

// Checks parent links, balance factors and height; returns the height.
int check_subtree(const avl_node *n, const avl_node *parent, bool *ok)
{
	if (!n)
		return 0;
	if (n->parent != parent)
		*ok = false;
	int l = check_subtree(n->left, n, ok);
	int r = check_subtree(n->right, n, ok);
	// Balance is right height minus left height: 2 on the right and 1 on the left give +1. ok is
	// only ever cleared here, so callers must start it as true.
	if (r - l != n->balance || n->balance < -1 || n->balance > 1)
		*ok = false;
	return 1 + std::max(l, r);
}

std::vector<std::pair<int, int>> walk(avl_tree *t)
{
	std::vector<std::pair<int, int>> out;
	Node *n;
	avl_for_each_element(t, n, avl)
		out.emplace_back(n->key, n->seq);
	return out;
}

TEST(Avl, RefusedDuplicateLeavesTreeUnchanged)
{
	avl_tree t;
	avl_init(&t, int_cmp, false, nullptr);
	Node *a = make(5, 0), *b = make(5, 1);
	EXPECT_EQ(avl_insert(&t, &a->avl), 0);
	EXPECT_EQ(avl_insert(&t, &b->avl), -1);
	EXPECT_EQ(t.count, 1u);
	EXPECT_EQ(walk(&t), (std::vector<std::pair<int, int>>{{5, 0}}));
	avl_delete(&t, &a->avl);
	EXPECT_TRUE(avl_is_empty(&t));
	EXPECT_EQ(t.root, nullptr);
	EXPECT_EQ(a->avl.list.next, nullptr);
	free(a);
	free(b);
}

TEST(Avl, DuplicatesGoAfterEqualKeysAndFindReturnsTheFirst)
{
	avl_tree t;
	avl_init(&t, int_cmp, true, nullptr);
	std::vector<Node *> all;
	int seq = 0;
	// Key 2 gets seq 1 and 3 in the first round, so find must return 1, and 3 once that node is
	// deleted.
	for (int round = 0; round < 3; round++)
		for (int k : {4, 2, 6, 2, 4})
			all.push_back(make(k, seq++));
	for (Node *n : all)
		ASSERT_EQ(avl_insert(&t, &n->avl), 0);

	auto got = walk(&t);
	ASSERT_EQ(got.size(), all.size());
	for (size_t i = 1; i < got.size(); i++) {
		ASSERT_LE(got[i - 1].first, got[i].first);
		if (got[i - 1].first == got[i].first) {
			EXPECT_LT(got[i - 1].second, got[i].second) << "equal keys keep insertion order";
		}
	}

	int key = 2;
	Node *first = avl_find_element(&t, &key, first, avl);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->seq, 1);
	EXPECT_TRUE(first->avl.leader);
	EXPECT_FALSE(avl_next_element(first, avl)->avl.leader);

	// deleting the leader passes the role on
	avl_delete(&t, &first->avl);
	free(first);
	Node *next = avl_find_element(&t, &key, next, avl);
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next->seq, 3);
	EXPECT_TRUE(next->avl.leader);

	bool ok = true;
	check_subtree(t.root, nullptr, &ok);
	EXPECT_TRUE(ok);

	Node *n, *tmp;
	avl_remove_all_elements(&t, n, avl, tmp)
		free(n);
	EXPECT_EQ(t.count, 0u);
	EXPECT_TRUE(list_empty(&t.list_head));
}

TEST(Avl, NearestFinds)
{
	avl_tree t;
	avl_init(&t, int_cmp, true, nullptr);
	Node *nodes[] = {make(10, 0), make(20, 1), make(20, 2), make(30, 3)};
	for (Node *n : nodes)
		avl_insert(&t, &n->avl);

	// Among equal keys the lower search ends on the last and the upper search on the first: key 20
	// gives seq 2 and seq 1.
	struct {
		int key;
		int le_seq;	// -1: none
		int ge_seq;
		int eq_seq;
	} cases[] = {
		{5, -1, 0, -1}, {10, 0, 0, 0}, {15, 0, 1, -1}, {20, 2, 1, 1},
		{25, 2, 3, -1}, {30, 3, 3, 3}, {35, 3, -1, -1},
	};
	for (const auto &c : cases) {
		Node *e = nullptr;
		Node *le = avl_find_le_element(&t, &c.key, e, avl);
		Node *ge = avl_find_ge_element(&t, &c.key, e, avl);
		Node *eq = avl_find_element(&t, &c.key, e, avl);
		EXPECT_EQ(le ? le->seq : -1, c.le_seq) << c.key;
		EXPECT_EQ(ge ? ge->seq : -1, c.ge_seq) << c.key;
		EXPECT_EQ(eq ? eq->seq : -1, c.eq_seq) << c.key;
	}
	EXPECT_TRUE(avl_is_first(&t, &nodes[0]->avl));
	EXPECT_TRUE(avl_is_last(&t, &nodes[3]->avl));

	std::vector<int> rev;
	Node *n, *tmp;
	avl_for_each_element_reverse(&t, n, avl)
		rev.push_back(n->seq);
	EXPECT_EQ(rev, (std::vector<int>{3, 2, 1, 0}));
	avl_for_each_element_safe(&t, n, avl, tmp) {
		avl_delete(&t, &n->avl);
		free(n);
	}
	EXPECT_TRUE(avl_is_empty(&t));
}

TEST(Avl, StaysBalancedAndSortedUnderRandomChurn)
{
	avl_tree t;
	avl_init(&t, int_cmp, true, nullptr);
	std::mt19937 rng(12345);
	std::vector<Node *> live;
	for (int step = 0; step < 4000; step++) {
		// An empty live must insert, since the delete branch takes a remainder by live.size().
		// Keys run from 0 to 499, so duplicates are common.
		if (live.empty() || rng() % 3 != 0) {
			Node *n = make((int)(rng() % 500), step);
			ASSERT_EQ(avl_insert(&t, &n->avl), 0);
			live.push_back(n);
		} else {
			size_t i = rng() % live.size();
			avl_delete(&t, &live[i]->avl);
			free(live[i]);
			live.erase(live.begin() + i);
		}
		if (step % 97 == 0) {
			bool ok = true;
			int h = check_subtree(t.root, nullptr, &ok);
			ASSERT_TRUE(ok) << "step " << step;
			// At most 4000 nodes can be live, and an AVL tree of that size has fewer than 18
			// levels, within the bound of 22.
			ASSERT_LE(h, 2 * 11);
			ASSERT_EQ(t.count, live.size());
			// Pairs sort by key and then by seq, which is the step number, so the sorted check
			// also proves that equal keys stay in insertion order.
			auto got = walk(&t);
			ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
		}
	}
	Node *n, *tmp;
	avl_remove_all_elements(&t, n, avl, tmp)
		free(n);
}

TEST(AvlCmp, StringsAndBlobs)
{
	EXPECT_LT(avl_strcmp("a", "b", nullptr), 0);
	EXPECT_EQ(avl_strcmp("same", "same", nullptr), 0);

	AVL_TREE(names, avl_strcmp, false, nullptr);
	struct Named {
		avl_node avl;
		const char *name;
	} x{{}, "beta"}, y{{}, "alpha"};
	x.avl.key = x.name;
	y.avl.key = y.name;
	avl_insert(&names, &x.avl);
	avl_insert(&names, &y.avl);
	Named *first = avl_first_element(&names, first, avl);
	EXPECT_STREQ(first->name, "alpha");
	Named *last = avl_last_element(&names, last, avl);
	EXPECT_STREQ(last->name, "beta");

	// The first word holds id 3 and length 6, header included, so two payload bytes follow and
	// 0x61 against 0x62 decides.
	uint32_t a[2] = {htonl(0x03000006), htonl(0x61000000)};
	uint32_t b[2] = {htonl(0x03000006), htonl(0x62000000)};
	EXPECT_LT(avl_blobcmp(a, b, nullptr), 0);
	EXPECT_EQ(avl_blobcmp(a, a, nullptr), 0);
}

}  // namespace

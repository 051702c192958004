/* libubox avl.h (host stand-in): balanced binary tree threaded on a sorted list */
#ifndef _AVL_H
#define _AVL_H

#include <stddef.h>
#include <stdbool.h>

#include "list.h"

/**
 * Node of an avl tree. Embed it in the element; list must stay first.
 */
struct avl_node {
	/* links all nodes of the tree in sorted order */
	struct list_head list;

	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;

	/* set by the user before insert; the tree never copies it */
	const void *key;

	signed char balance;

	/* first node of a run of equal keys */
	bool leader;
};

/* Returns a negative number, zero or a positive number as k1 sorts before, equal to or after k2.
   ptr receives the tree's cmp_ptr. */
typedef int (*avl_tree_comp) (const void *k1, const void *k2, void *ptr);

/* A tree keeps its nodes twice: linked by parent and child for searching, and on list_head in
   sorted order for walking. Because of the list, first, last, next and previous need no descent
   through the tree. Memory stays with the user, who embeds the nodes. */
struct avl_tree {
	/* Points to itself while the tree is empty. Its address is stored in the neighbouring nodes,
	   so a tree in use must not be copied or moved. */
	struct list_head list_head;
	struct avl_node *root;
	unsigned int count;
	/* When false, inserting a key that is already present fails and leaves the tree unchanged. */
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

/* With keys 10, 20 and 30, a search for 25 finds nothing, 20 and 30 in the three modes, in this
   order. */
enum avl_find_mode {
	AVL_FIND_EQUAL,
	AVL_FIND_LESSEQUAL,
	AVL_FIND_GREATEREQUAL
};

/* Takes the variable's own name because the list head has to be initialised with its own address. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)	\
	{							\
		.list_head = LIST_HEAD_INIT(_name.list_head),	\
		.root = NULL,					\
		.count = 0,					\
		.allow_dups = _allow_dups,			\
		.comp = _comp,					\
		.cmp_ptr = _cmp_ptr				\
	}

#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr)		\
	struct avl_tree _name =					\
		AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *, avl_tree_comp, bool, void *);
struct avl_node *avl_find(const struct avl_tree *, const void *);
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
/* Gives 0 on success and -1 for a refused duplicate. The node's key must be set before the call
   and must not change while the node is in the tree. */
int avl_insert(struct avl_tree *, struct avl_node *);
void avl_delete(struct avl_tree *, struct avl_node *);

static inline bool
avl_is_first(struct avl_tree *tree, struct avl_node *node) {
	return tree->list_head.next == &node->list;
}

static inline bool
avl_is_last(struct avl_tree *tree, struct avl_node *node) {
	return tree->list_head.prev == &node->list;
}

static inline bool
avl_is_empty(struct avl_tree *tree) {
	return tree->count == 0;
}

static inline void *
__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset, enum avl_find_mode mode) {
	void *node = NULL;

	switch (mode) {
	case AVL_FIND_EQUAL:
		node = avl_find(tree, key);
		break;
	case AVL_FIND_LESSEQUAL:
		node = avl_find_lessequal(tree, key);
		break;
	case AVL_FIND_GREATEREQUAL:
		node = avl_find_greaterequal(tree, key);
		break;
	}
	/* A miss must stay null: subtracting the offset from it would give a pointer that no longer
	   tests as null. */
	return node == NULL ? NULL : (((char *)node) - offset);
}

/* element appears only inside typeof and offsetof, so it may be uninitialised or null; it names
   the type to convert to. */
#define avl_find_element(tree, key, element, node_element) \
	((typeof(*(element)) *)__avl_find_element(tree, key, offsetof(typeof(*(element)), node_element), AVL_FIND_EQUAL))

#define avl_find_le_element(tree, key, element, node_element) \
	((typeof(*(element)) *)__avl_find_element(tree, key, offsetof(typeof(*(element)), node_element), AVL_FIND_LESSEQUAL))

#define avl_find_ge_element(tree, key, element, node_element) \
	((typeof(*(element)) *)__avl_find_element(tree, key, offsetof(typeof(*(element)), node_element), AVL_FIND_GREATEREQUAL))

/* On an empty tree this yields a pointer computed from the list head, not an element, so check
   avl_is_empty before using it outside the loops. */
#define avl_first_element(tree, element, node_member) \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)

#define avl_last_element(tree, element, node_member) \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

/* Past the last element the result is likewise computed from the list head and must not be used as
   an element. */
#define avl_next_element(element, node_member) \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)

#define avl_prev_element(element, node_member) \
	container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/* The test asks whether the step went past last, which keeps last itself inclusive. For b to b in
   a, b, c: b runs, then c has b as its predecessor and the loop stops. On an empty tree the head
   is its own predecessor, so the body does not run. */
#define avl_for_element_range(first, last, element, node_member) \
	for (element = (first); \
	     element->node_member.list.prev != &(last)->node_member.list; \
	     element = avl_next_element(element, node_member))

#define avl_for_element_range_reverse(first, last, element, node_member) \
	for (element = (last); \
	     element->node_member.list.next != &(first)->node_member.list; \
	     element = avl_prev_element(element, node_member))

#define avl_for_each_element(tree, element, node_member) \
	avl_for_element_range(avl_first_element(tree, element, node_member), \
			      avl_last_element(tree, element,  node_member), \
			      element, node_member)

#define avl_for_each_element_reverse(tree, element, node_member) \
	avl_for_element_range_reverse(avl_first_element(tree, element, node_member), \
				      avl_last_element(tree, element,  node_member), \
				      element, node_member)

/* ptr is fetched before the body runs, so the body may delete or free the current element, but not
   the one ptr names. */
#define avl_for_element_range_safe(first_element, last_element, element, node_member, ptr) \
	for (element = (first_element), ptr = avl_next_element(first_element, node_member); \
	     element->node_member.list.prev != &(last_element)->node_member.list; \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_element_range_reverse_safe(first_element, last_element, element, node_member, ptr) \
	for (element = (last_element), ptr = avl_prev_element(last_element, node_member); \
	     element->node_member.list.next != &(first_element)->node_member.list; \
	     element = ptr, ptr = avl_prev_element(ptr, node_member))

/* The last element is looked up again at each test, so the loop still ends when the body deletes
   it: after c leaves a, b, c, the walk stands on the head, whose predecessor is now b, the new
   last. */
#define avl_for_each_element_safe(tree, element, node_member, ptr) \
	avl_for_element_range_safe(avl_first_element(tree, element, node_member), \
				   avl_last_element(tree, element, node_member), \
				   element, node_member, ptr)

#define avl_for_each_element_reverse_safe(tree, element, node_member, ptr) \
	avl_for_element_range_reverse_safe(avl_first_element(tree, element, node_member), \
					   avl_last_element(tree, element, node_member), \
					   element, node_member, ptr)

/* Empties the tree without rebalancing. Head and root are reset first, and the loop then follows
   the old links until count reaches 0. The body may free the element but must not call avl_delete
   on it, and leaving early would keep a count for nodes that the tree no longer reaches. */
#define avl_remove_all_elements(tree, element, node_member, ptr) \
	for (element = avl_first_element(tree, element, node_member), \
	     ptr = avl_next_element(element, node_member), \
	     INIT_LIST_HEAD(&(tree)->list_head), \
	     (tree)->root = NULL; \
	     (tree)->count > 0; \
	     element = ptr, ptr = avl_next_element(ptr, node_member), (tree)->count--)

#endif /* _AVL_H */

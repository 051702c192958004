// AVL tree whose nodes are also threaded on a list in key order (duplicates keep insertion order)
extern "C" {
#include <libubox/avl.h>
}

#include "ubox-export.h"

namespace {

// Valid for links that belong to a node; the tree's own list_head is embedded in no node, so
// callers compare against it first or know that a neighbour exists.
avl_node *node_of(list_head *l)
{
	return container_of(l, avl_node, list);
}

// Redirects the downward link only. The caller sets new_child->parent itself, and a null parent
// means old_child was the root.
void replace_child(avl_tree *tree, avl_node *parent, avl_node *old_child, avl_node *new_child)
{
	if (!parent)
		tree->root = new_child;
	else if (parent->left == old_child)
		parent->left = new_child;
	else
		parent->right = new_child;
}

int max0(int v) { return v > 0 ? v : 0; }
int min0(int v) { return v < 0 ? v : 0; }

// Balance factors are height(right) - height(left).
avl_node *rotate_left(avl_tree *tree, avl_node *x)
{
	avl_node *y = x->right;
	x->right = y->left;
	if (y->left)
		y->left->parent = x;
	y->parent = x->parent;
	// Must run while x->parent still names the old parent; two lines later it becomes y.
	replace_child(tree, x->parent, x, y);
	y->left = x;
	x->parent = y;

	// The new factors follow from the old ones without knowing any heights. With x at 2 and y at 1
	// both become 0; with x at 2 and y at 0, x becomes 1 and y becomes -1. x comes first because
	// y's new factor depends on it.
	int xb = x->balance - 1 - max0(y->balance);
	int yb = y->balance - 1 + min0(xb);
	x->balance = (signed char)xb;
	y->balance = (signed char)yb;
	return y;
}

// Mirror of rotate_left, with the signs swapped: x at -2 and y at -1 both end at 0.
avl_node *rotate_right(avl_tree *tree, avl_node *x)
{
	avl_node *y = x->left;
	x->left = y->right;
	if (y->right)
		y->right->parent = x;
	y->parent = x->parent;
	replace_child(tree, x->parent, x, y);
	y->right = x;
	x->parent = y;

	int xb = x->balance + 1 - min0(y->balance);
	int yb = y->balance + 1 + max0(xb);
	x->balance = (signed char)xb;
	y->balance = (signed char)yb;
	return y;
}

// Restores the balance of a subtree whose factor reached +-2; returns its new root.
avl_node *fix_subtree(avl_tree *tree, avl_node *p)
{
	if (p->balance > 1) {
		// A child leaning the other way needs its own rotation first, since a single rotation
		// would only move the excess height to the other side. A child at 0 takes the single
		// rotation.
		if (p->right->balance < 0)
			rotate_right(tree, p->right);
		return rotate_left(tree, p);
	}
	if (p->left->balance > 0)
		rotate_left(tree, p->left);
	return rotate_right(tree, p);
}

int compare(const avl_tree *tree, const void *k1, const void *k2)
{
	return tree->comp(k1, k2, tree->cmp_ptr);
}

}  // namespace

UBOX_API void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = nullptr;
	tree->count = 0;
	tree->comp = comp;
	tree->allow_dups = allow_dups;
	tree->cmp_ptr = ptr;
}

// The descent stops at whichever equal node it meets first, which need not be the oldest
// duplicate, hence the walk back along the list. That walk costs one step per earlier duplicate.
UBOX_API struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
	avl_node *cur = tree->root;
	while (cur) {
		int diff = compare(tree, key, cur->key);
		if (diff == 0)
			break;
		cur = diff < 0 ? cur->left : cur->right;
	}
	if (!cur)
		return nullptr;

	// equal keys are neighbours on the list: return the first of them
	while (cur->list.prev != &tree->list_head) {
		avl_node *prev = node_of(cur->list.prev);
		if (compare(tree, key, prev->key) != 0)
			break;
		cur = prev;
	}
	return cur;
}

// Going right on equality too means that among duplicates the last one in list order is returned;
// null if all keys are greater.
UBOX_API struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
	avl_node *cur = tree->root, *best = nullptr;
	while (cur) {
		if (compare(tree, key, cur->key) >= 0) {
			best = cur;
			cur = cur->right;
		} else {
			cur = cur->left;
		}
	}
	return best;
}

// Going left on equality yields the first of several duplicates; null if all keys are smaller.
UBOX_API struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
	avl_node *cur = tree->root, *best = nullptr;
	while (cur) {
		if (compare(tree, key, cur->key) <= 0) {
			best = cur;
			cur = cur->left;
		} else {
			cur = cur->right;
		}
	}
	return best;
}

// Returns -1 for a key already present when duplicates are disallowed; the tree and list are then
// untouched, but the node's links have been reset. The node must not be in a tree already.
UBOX_API int avl_insert(struct avl_tree *tree, struct avl_node *node)
{
	node->parent = node->left = node->right = nullptr;
	node->balance = 0;
	node->leader = true;

	avl_node *cur = tree->root, *parent = nullptr, *succ = nullptr;
	int diff = 0;
	bool dup = false;
	while (cur) {
		parent = cur;
		diff = compare(tree, node->key, cur->key);
		if (diff == 0) {
			if (!tree->allow_dups)
				return -1;
			dup = true;
		}
		// Equal keys descend to the right, behind the existing ones. succ keeps the last node
		// where the path went left, which is the in-order successor of the new position.
		if (diff < 0) {
			succ = cur;
			cur = cur->left;
		} else {
			cur = cur->right;
		}
	}

	// an equal key goes after the existing ones, so it never leads its run
	node->leader = !dup;
	// Adding at the tail of succ's link places the node directly before succ; without a successor
	// it goes to the end of the whole list.
	list_add_tail(&node->list, succ ? &succ->list : &tree->list_head);
	tree->count++;

	node->parent = parent;
	if (!parent) {
		tree->root = node;
		return 0;
	}
	if (diff < 0)
		parent->left = node;
	else
		parent->right = node;

	for (avl_node *n = node; n->parent; ) {
		avl_node *p = n->parent;
		p->balance += (n == p->left) ? -1 : 1;
		// A factor of 0 means the shorter side was filled, so the height is unchanged and no
		// ancestor is affected.
		if (p->balance == 0)
			break;
		if (p->balance == 1 || p->balance == -1) {
			n = p;
			continue;
		}
		// After an insertion the rotated subtree is back at its former height, so one repair is
		// enough.
		fix_subtree(tree, p);
		break;
	}
	return 0;
}

UBOX_API void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	avl_node *start;
	bool left_shrank;

	if (node->left && node->right) {
		// the list successor has no left child; it takes the node's place
		avl_node *s = node_of(node->list.next);
		// When the successor is the node's right child it keeps its own right subtree, and the
		// right side is what became shorter. Otherwise it is unhooked from its parent's left side
		// and rebalancing starts at that parent.
		if (s->parent == node) {
			s->left = node->left;
			s->left->parent = s;
			start = s;
			left_shrank = false;
		} else {
			avl_node *sp = s->parent;
			sp->left = s->right;
			if (s->right)
				s->right->parent = sp;
			s->left = node->left;
			s->left->parent = s;
			s->right = node->right;
			s->right->parent = s;
			start = sp;
			left_shrank = true;
		}
		replace_child(tree, node->parent, node, s);
		s->parent = node->parent;
		// The successor inherits the factor of the place it takes; the loop below corrects it if
		// the change in height reaches it.
		s->balance = node->balance;
	} else {
		avl_node *child = node->left ? node->left : node->right;
		avl_node *parent = node->parent;
		if (child)
			child->parent = parent;
		start = parent;
		// Has to be worked out before replace_child overwrites the parent's link to node.
		left_shrank = parent && parent->left == node;
		replace_child(tree, parent, node, child);
	}

	for (avl_node *p = start; p; ) {
		p->balance += left_shrank ? 1 : -1;
		// A factor that moved from 0 to +-1 leaves the height as it was, so the climb ends. At 0
		// the subtree became shorter and the parent must be adjusted too.
		if (p->balance == 1 || p->balance == -1)
			break;
		if (p->balance == 2 || p->balance == -2) {
			p = fix_subtree(tree, p);
			// A nonzero factor after the repair means the rotation kept the old height; with 0 the
			// subtree lost a level and the climb goes on.
			if (p->balance != 0)
				break;
		}
		avl_node *gp = p->parent;
		if (!gp)
			break;
		left_shrank = gp->left == p;
		p = gp;
	}

	// Passes leadership to the next duplicate. This needs node->key still readable and the node
	// still linked, so it comes before list_del.
	if (node->leader && node->list.next != &tree->list_head) {
		avl_node *next = node_of(node->list.next);
		if (compare(tree, node->key, next->key) == 0)
			next->leader = true;
	}
	list_del(&node->list);
	tree->count--;
	node->parent = node->left = node->right = nullptr;
}

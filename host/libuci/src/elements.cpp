// Allocating, linking and freeing the elements of a loaded package
#include "elements.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace libuci {

// Builds, edits and frees the tree of sections, options and list items below a package. Siblings
// sit in circular doubly linked lists with a bare node as head; an empty list points at itself, so
// linking and unlinking need no null checks. Elements own their names and contents, and freeing
// works downwards from an element that has been unlinked first. Functions that allocate do so
// before they change the tree, so a failure leaves the existing elements as they were.
void list_init(struct uci_list *list)
{
	list->next = list;
	list->prev = list;
}

// Really inserts in front of the given node, which is the end when that node is the head.
// section_move passes an ordinary element to insert before it.
void list_add_tail(struct uci_list *list, struct uci_list *node)
{
	struct uci_list *last = list->prev;
	node->next = list;
	node->prev = last;
	last->next = node;
	list->prev = node;
}

void list_del(struct uci_list *node)
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	// Linked to itself, the node can be unlinked again without disturbing its old neighbours.
	list_init(node);
}

struct uci_element *lookup_list(struct uci_list *list, const char *name)
{
	struct uci_element *e;
	uci_foreach_element(list, e) {
		if (e->name != nullptr && strcmp(e->name, name) == 0)
			return e;
	}
	return nullptr;
}

namespace {

void item_free(struct uci_element *e)
{
	free(e->name);
	free(e);
}

void items_free(struct uci_list *list)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(list, tmp, e) {
		list_del(&e->list);
		item_free(e);
	}
}

void option_free(struct uci_option *o)
{
	// The value is a union, so the type must be right before either member is touched.
	if (o->type == UCI_TYPE_LIST)
		items_free(&o->v.list);
	else
		free(o->v.string);
	free(o->e.name);
	free(o);
}

void section_free(struct uci_section *s)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&s->options, tmp, e) {
		list_del(&e->list);
		option_free(uci_to_option(e));
	}
	free(s->type);
	free(s->e.name);
	free(s);
}


// The option comes back unlinked and without a value; the caller sets type and value before
// linking it.
struct uci_option *option_alloc(struct uci_section *s, const char *name)
{
	struct uci_option *o = static_cast<struct uci_option *>(calloc(1, sizeof(*o)));
	if (o == nullptr)
		return nullptr;
	o->e.name = strdup(name);
	if (o->e.name == nullptr) {
		free(o);
		return nullptr;
	}
	o->e.type = UCI_TYPE_OPTION;
	o->section = s;
	list_init(&o->e.list);
	return o;
}

// DJB2 over the type string, kept to 31 bits.
unsigned int type_hash(const char *type)
{
	// Each step is hash * 33 plus the character, with unsigned wraparound: "a" gives 5381 * 33 +
	// 97 = 177670.
	unsigned int hash = 5381;
	for (const char *c = type; *c != '\0'; c++)
		hash = ((hash << 5) + hash) + static_cast<unsigned int>(*c);
	return hash & 0x7fffffffu;
}

} // namespace

struct uci_element *element_alloc(enum uci_type type, const char *name)
{
	struct uci_element *e = static_cast<struct uci_element *>(calloc(1, sizeof(*e)));
	if (e == nullptr)
		return nullptr;
	e->name = strdup(name);
	if (e->name == nullptr) {
		free(e);
		return nullptr;
	}
	e->type = type;
	list_init(&e->list);
	return e;
}

struct uci_package *package_alloc(struct uci_context *ctx, const char *name)
{
	struct uci_package *p = static_cast<struct uci_package *>(calloc(1, sizeof(*p)));
	if (p == nullptr)
		return nullptr;
	p->e.name = strdup(name);
	if (p->e.name == nullptr) {
		free(p);
		return nullptr;
	}
	p->e.type = UCI_TYPE_PACKAGE;
	p->ctx = ctx;
	list_init(&p->e.list);
	list_init(&p->sections);
	list_init(&p->delta);
	list_init(&p->saved_delta);
	return p;
}

void package_free(struct uci_package *p)
{
	if (p == nullptr)
		return;
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&p->sections, tmp, e) {
		list_del(&e->list);
		section_free(uci_to_section(e));
	}
	free(p->path);
	free(p->e.name);
	free(p);
}

void anonymous_name(char (&buf)[32], int counter, const char *type)
{
	// Only the low 16 bits of the hash are used: counter 1 and type "a" give 177670 % 65536 =
	// 46598, hence "cfg01b606". Two digits are a minimum, so counter 256 prints as "100".
	snprintf(buf, sizeof(buf), "cfg%02x%04x", static_cast<unsigned int>(counter),
		 type_hash(type) % (1u << 16));
}

struct uci_section *section_add(struct uci_package *p, const char *type, const char *name)
{
	bool anonymous = name == nullptr || name[0] == '\0';
	struct uci_section *s = static_cast<struct uci_section *>(calloc(1, sizeof(*s)));
	if (s == nullptr)
		return nullptr;
	s->type = strdup(type);
	char generated[32];
	if (anonymous) {
		// The counter includes named sections and does not drop when one is removed, so generated
		// numbers are not reused.
		anonymous_name(generated, p->n_section + 1, type);
		name = generated;
	}
	s->e.name = strdup(name);
	// Both copies are checked together; free accepts whichever one is null.
	if (s->type == nullptr || s->e.name == nullptr) {
		free(s->type);
		free(s->e.name);
		free(s);
		return nullptr;
	}
	s->e.type = UCI_TYPE_SECTION;
	s->package = p;
	s->anonymous = anonymous;
	list_init(&s->options);
	p->n_section++;
	list_add_tail(&p->sections, &s->e.list);
	return s;
}

bool section_set_type(struct uci_section *s, const char *type)
{
	if (strcmp(s->type, type) == 0)
		return true;
	char *copy = strdup(type);
	if (copy == nullptr)
		return false;
	free(s->type);
	s->type = copy;
	return true;
}

bool option_set(struct uci_section *s, const char *name, const char *value)
{
	// Copied before the old value is freed, so value may point into the option being replaced.
	char *copy = strdup(value);
	if (copy == nullptr)
		return false;
	struct uci_element *e = lookup_list(&s->options, name);
	if (e != nullptr) {
		struct uci_option *o = uci_to_option(e);
		if (o->type == UCI_TYPE_LIST)
			items_free(&o->v.list);
		else
			free(o->v.string);
		o->type = UCI_TYPE_STRING;
		o->v.string = copy;
		return true;
	}
	struct uci_option *o = option_alloc(s, name);
	if (o == nullptr) {
		free(copy);
		return false;
	}
	o->type = UCI_TYPE_STRING;
	o->v.string = copy;
	list_add_tail(&s->options, &o->e.list);
	return true;
}

bool option_add_list(struct uci_section *s, const char *name, const char *value)
{
	// The item is made first, so each later failure only has to release it and the option stays
	// unchanged.
	struct uci_element *item = element_alloc(UCI_TYPE_ITEM, value);
	if (item == nullptr)
		return false;
	struct uci_element *e = lookup_list(&s->options, name);
	struct uci_option *o;
	if (e == nullptr) {
		o = option_alloc(s, name);
		if (o == nullptr) {
			item_free(item);
			return false;
		}
		o->type = UCI_TYPE_LIST;
		list_init(&o->v.list);
		list_add_tail(&s->options, &o->e.list);
	} else {
		o = uci_to_option(e);
		if (o->type == UCI_TYPE_STRING) {
			// The old value becomes the first item; it keeps its allocation.
			struct uci_element *first = static_cast<struct uci_element *>(calloc(1, sizeof(*first)));
			if (first == nullptr) {
				item_free(item);
				return false;
			}
			first->type = UCI_TYPE_ITEM;
			// The string pointer must be saved before list_init, which overwrites the same union
			// storage.
			first->name = o->v.string;
			o->type = UCI_TYPE_LIST;
			list_init(&o->v.list);
			list_add_tail(&o->v.list, &first->list);
		}
	}
	list_add_tail(&o->v.list, &item->list);
	return true;
}

void section_remove(struct uci_section *s)
{
	list_del(&s->e.list);
	section_free(s);
}

void option_remove(struct uci_option *o)
{
	list_del(&o->e.list);
	option_free(o);
}

void list_remove_index(struct uci_option *o, int index)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&o->v.list, tmp, e) {
		// Counts down to the wanted item: index 2 reaches 0 at the third. A negative or too large
		// index removes nothing.
		if (index-- == 0) {
			list_del(&e->list);
			item_free(e);
			return;
		}
	}
}

void list_remove_value(struct uci_option *o, const char *value)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&o->v.list, tmp, e) {
		// The loop goes on after a match, so duplicates go too.
		if (strcmp(e->name, value) == 0) {
			list_del(&e->list);
			item_free(e);
		}
	}
}

bool element_rename(struct uci_element *e, const char *name)
{
	char *copy = strdup(name);
	if (copy == nullptr)
		return false;
	free(e->name);
	e->name = copy;
	return true;
}

void section_move(struct uci_section *s, unsigned long pos)
{
	struct uci_list *sections = &s->package->sections;
	// Unlinked first, so pos counts only the other sections: moving a to 1 in a, b, c gives b, a,
	// c, and a position of 2 or more puts it last.
	list_del(&s->e.list);
	struct uci_element *e;
	uci_foreach_element(sections, e) {
		if (pos-- == 0) {
			list_add_tail(&e->list, &s->e.list);
			return;
		}
	}
	list_add_tail(sections, &s->e.list);
}

} // namespace libuci

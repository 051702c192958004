// The element tree of a loaded package: lists, packages, sections, options and list items
#pragma once

#include <uci.h>

namespace libuci {

void list_init(struct uci_list *list);
// Appends node at the end of the list whose head is list.
void list_add_tail(struct uci_list *list, struct uci_list *node);
void list_del(struct uci_list *node);
// The first element called name, or NULL.
struct uci_element *lookup_list(struct uci_list *list, const char *name);

// A bare element of that type called name, linked nowhere (a list item or a delta path;
// NULL when out of memory).
struct uci_element *element_alloc(enum uci_type type, const char *name);
// A new, empty package not yet linked into the context (NULL when out of memory).
struct uci_package *package_alloc(struct uci_context *ctx, const char *name);
// Frees the package and everything in it; unlink it from the context first.
void package_free(struct uci_package *p);

// The generated name of an anonymous section: "cfg", the package's section
// counter (2 hex digits) and a hash of the type (4 hex digits).
void anonymous_name(char (&buf)[32], int counter, const char *type);

// Appends a section; a NULL or empty name makes an anonymous section (NULL when out of memory).
struct uci_section *section_add(struct uci_package *p, const char *type, const char *name);
// Changes the type of a section; false when out of memory.
bool section_set_type(struct uci_section *s, const char *type);

// Sets a string option, replacing the value (or list) of an existing option
// of that name in its place; false when out of memory.
bool option_set(struct uci_section *s, const char *name, const char *value);
// Appends an item to a list option, creating it or turning a string option
// into a list that starts with the old value; false when out of memory.
bool option_add_list(struct uci_section *s, const char *name, const char *value);

// Unlinks and frees a section with its options, or an option with its value.
void section_remove(struct uci_section *s);
void option_remove(struct uci_option *o);
// Removes the index-th item (0-based) of a list option, if it has one.
void list_remove_index(struct uci_option *o, int index);
// Removes every item of a list option that equals value.
void list_remove_value(struct uci_option *o, const char *value);
// Gives a section or an option a new name; false when out of memory.
bool element_rename(struct uci_element *e, const char *name);
// Moves a section in front of the one at position pos of the others (to the end past them).
void section_move(struct uci_section *s, unsigned long pos);

} // namespace libuci

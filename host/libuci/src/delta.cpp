// Change files: reading the commands that uci set/add/delete staged and applying them to a package
#include "delta.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "elements.h"
#include "load.h"
#include "lookup.h"
#include "parser.h"
#include "validate.h"

namespace libuci {

namespace {

// Replays staged change files on a package. Each delta path's file is read whole and cut into
// lines, and a callback strips the command character, splits the tuple, looks up the section and
// option it names and edits the element tree. The callback returns nothing, so running out of
// memory is noted in a record that travels with it and is checked after each file. Later files
// work on the result of earlier ones, so the order of the paths decides which change wins.
enum class command { change, add, remove, rename, reorder, list_add, list_del };

// The command named by the first character of a line, which is then skipped.
command take_command(char **text)
{
	static constexpr struct {
		char prefix;
		command cmd;
	} prefixes[] = {
		{ '+', command::add }, { '-', command::remove }, { '@', command::rename },
		{ '^', command::reorder }, { '|', command::list_add }, { '~', command::list_del },
	};
	// For "-network.lan" this returns remove and leaves "network.lan"; a line without a prefix is
	// a plain change and stays untouched.
	for (const auto &p : prefixes) {
		if (**text == p.prefix) {
			(*text)++;
			return p.cmd;
		}
	}
	return command::change;
}

// State handed to apply_line through the parser's untyped pointer.
struct applying {
	struct uci_package *package;
	bool oom;
};

// The flag is only ever raised, so a later success cannot hide an earlier failure.
void remember(applying &a, bool ok)
{
	if (!ok)
		a.oom = true;
}

// uci set: a value for an option, or the type of a (new) section; an empty value deletes.
void apply_set(applying &a, const struct uci_ptr &ptr, command cmd, struct uci_section *s,
	       struct uci_option *o)
{
	if (ptr.value[0] == '\0') {
		// A section goes only when the line names no option, so clearing a missing option leaves
		// its section alone.
		if (o != nullptr)
			option_remove(o);
		else if (s != nullptr && ptr.option == nullptr)
			section_remove(s);
		return;
	}
	if (ptr.option != nullptr) {
		if (s != nullptr)
			remember(a, option_set(s, ptr.option, ptr.value));
		return;
	}
	if (s == nullptr) {
		// "network.lan=interface" creates a section lan of type interface when there is none.
		s = section_add(a.package, ptr.value, ptr.section);
		remember(a, s != nullptr);
	} else {
		remember(a, section_set_type(s, ptr.value));
	}
	// The line carries the generated name, so section_add took the section for a named one.
	if (s != nullptr && cmd == command::add)
		s->anonymous = true;
}

void apply_line(void *priv, char *text)
{
	applying &a = *static_cast<applying *>(priv);
	command cmd = take_command(&text);
	struct uci_ptr ptr;
	if (parse_ptr(&ptr, text) != UCI_OK)
		return;
	// Only this package's own lines, with a section named as it is stored.
	if (strcmp(ptr.package, a.package->e.name) != 0 || ptr.section == nullptr ||
	    (ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED))
		return;
	// Only a removal can do without a value; the cases below rely on this and use ptr.value
	// unchecked.
	if (cmd != command::remove && ptr.value == nullptr)
		return;

	struct uci_element *e = lookup_list(&a.package->sections, ptr.section);
	struct uci_section *s = e != nullptr ? uci_to_section(e) : nullptr;
	e = s != nullptr && ptr.option != nullptr ? lookup_list(&s->options, ptr.option) : nullptr;
	struct uci_option *o = e != nullptr ? uci_to_option(e) : nullptr;

	switch (cmd) {
	case command::change:
	case command::add:
		apply_set(a, ptr, cmd, s, o);
		break;
	case command::remove:
		if (ptr.option == nullptr) {
			if (s != nullptr)
				section_remove(s);
		} else if (o != nullptr && o->type == UCI_TYPE_LIST && ptr.value != nullptr && ptr.value[0]) {
			// For a list the value is a 0-based index: "-network.lan.dns=1" drops the second item.
			// Without a value the whole option goes.
			int index;
			if (sscanf(ptr.value, "%d", &index) == 1)
				list_remove_index(o, index);
		} else if (o != nullptr) {
			option_remove(o);
		}
		break;
	case command::rename:
		if (!validate_name(ptr.value))
			break;
		if (ptr.option != nullptr) {
			if (o != nullptr)
				remember(a, element_rename(&o->e, ptr.value));
		} else if (s != nullptr) {
			remember(a, element_rename(&s->e, ptr.value));
			// The section now has a chosen name instead of a generated one.
			s->anonymous = false;
		}
		break;
	case command::reorder:
		// Text that is not a number converts to 0, which moves the section to the front.
		if (s != nullptr && ptr.option == nullptr)
			section_move(s, strtoul(ptr.value, nullptr, 10));
		break;
	case command::list_add:
		if (s != nullptr && ptr.option != nullptr)
			remember(a, option_add_list(s, ptr.option, ptr.value));
		break;
	case command::list_del:
		if (o != nullptr && o->type == UCI_TYPE_LIST)
			list_remove_value(o, ptr.value);
		break;
	}
}

} // namespace

int apply_change_files(struct uci_context *ctx, struct uci_package *p)
{
	applying a{ p, false };
	struct uci_element *dir;
	uci_foreach_element(&ctx->delta_path, dir) {
		char *path = nullptr;
		if (asprintf(&path, "%s/%s", dir->name, p->e.name) < 0)
			return UCI_ERR_MEM;
		char *data = nullptr;
		size_t len = 0;
		int result = read_file(path, &data, &len);
		free(path);
		// Only a memory shortage ends the run; any other read failure just skips this directory.
		if (result == UCI_ERR_MEM)
			return result;
		if (result != UCI_OK)
			continue;
		result = parse_change_lines(data, len, apply_line, &a);
		free(data);
		if (result != UCI_OK || a.oom)
			return UCI_ERR_MEM;
	}
	return UCI_OK;
}

// Passing the last node instead of the head makes list_add_tail insert before that node. In an
// empty list prev is the head itself, so the same call works.
int add_delta_path(struct uci_context *ctx, const char *dir)
{
	if (lookup_list(&ctx->delta_path, dir) != nullptr)
		return UCI_ERR_DUPLICATE;
	struct uci_element *e = element_alloc(UCI_TYPE_PATH, dir);
	if (e == nullptr)
		return UCI_ERR_MEM;
	// In front of the last one, the save directory.
	list_add_tail(ctx->delta_path.prev, &e->list);
	return UCI_OK;
}

// An existing entry is relinked, not allocated again, so a directory appears once and moving it
// cannot fail.
int move_delta_path_last(struct uci_context *ctx, const char *dir)
{
	struct uci_element *e = lookup_list(&ctx->delta_path, dir);
	if (e != nullptr) {
		list_del(&e->list);
	} else {
		e = element_alloc(UCI_TYPE_PATH, dir);
		if (e == nullptr)
			return UCI_ERR_MEM;
	}
	list_add_tail(&ctx->delta_path, &e->list);
	return UCI_OK;
}

void free_delta_paths(struct uci_context *ctx)
{
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&ctx->delta_path, tmp, e) {
		list_del(&e->list);
		free(e->name);
		free(e);
	}
}

} // namespace libuci

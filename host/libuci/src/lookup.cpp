// uci_parse_ptr, uci_lookup_ptr and uci_lookup_next: tuple strings and element lookups
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "elements.h"
#include "errors.h"
#include "load.h"
#include "lookup.h"
#include "validate.h"

namespace libuci {

namespace {

void add_flag(struct uci_ptr *ptr, int flag)
{
	ptr->flags = static_cast<decltype(ptr->flags)>(ptr->flags | flag);
}

} // namespace

// The parts are not copied: ptr points into str, which is cut up with NULs and has to outlive ptr.
int parse_ptr(struct uci_ptr *ptr, char *str)
{
	memset(ptr, 0, sizeof(*ptr));

	// The value is cut off first, so that dots in it do not count as separators: a.b.c=1.2 has
	// three parts and the value 1.2.
	char *value = strchr(str, '=');
	if (value != nullptr) {
		*value++ = '\0';
		ptr->value = value;
	}

	ptr->package = strsep(&str, ".");
	ptr->section = strsep(&str, ".");
	ptr->option = ptr->section != nullptr ? strsep(&str, ".") : nullptr;
	// strsep leaves str null after the last part, so anything else here means one dot too many, as
	// in a.b.c.d.
	if (ptr->option != nullptr && str != nullptr)
		goto error;
	ptr->target = ptr->option != nullptr ? UCI_TYPE_OPTION
		: ptr->section != nullptr ? UCI_TYPE_SECTION : UCI_TYPE_PACKAGE;

	if (!validate_package(ptr->package))
		goto error;
	// Not an error yet: a section like @type[0] is only marked, and uci_lookup_ptr decides whether
	// to resolve it.
	if (ptr->section != nullptr && !validate_name(ptr->section))
		add_flag(ptr, uci_ptr::UCI_LOOKUP_EXTENDED);
	if (ptr->option != nullptr && !validate_name(ptr->option))
		goto error;
	if (ptr->value != nullptr && !validate_text(ptr->value))
		goto error;
	return UCI_OK;

error:
	memset(ptr, 0, sizeof(*ptr));
	return UCI_ERR_PARSE;
}

namespace {

bool type_matches(const struct uci_section *s, const char *type, size_t len)
{
	// type is followed by '[' and not by a NUL, hence the length; the second test refuses a longer
	// type, such as interface for the 5 letters of inter.
	return type == nullptr || (strncmp(s->type, type, len) == 0 && s->type[len] == '\0');
}

// "@type[index]" or "@[index]"; a negative index counts from the end.
int lookup_ext_section(struct uci_ptr *ptr, struct uci_element **found)
{
	*found = nullptr;
	const char *section = ptr->section;
	const char *type = section + 1;
	const char *open, *close, *type_end;
	char *index_end = nullptr;
	long index;
	size_t type_len;
	bool huge;

	if (section[0] != '@')
		goto error;
	open = strchr(type, '[');
	if (open == nullptr)
		goto error;
	close = strchr(open + 1, ']');
	if (close == nullptr || close[1] != '\0')
		goto error;
	// strtol leaves errno alone on success, so an old ERANGE has to be cleared first.
	errno = 0;
	index = strtol(open + 1, &index_end, 10);
	// Text after the number, as in [1x], stops strtol early and is refused; empty brackets pass
	// with index 0, since it then stops right at the ']'.
	if (index_end != close)
		goto error;
	huge = errno == ERANGE;

	type_end = open;
	type_len = static_cast<size_t>(type_end - type);
	if (type_len == 0) {
		type = nullptr;
	} else {
		for (const char *c = type; c < type_end; c++) {
			unsigned char u = static_cast<unsigned char>(*c);
			if (u < 33 || u > 126)
				goto error;
		}
	}

	if (huge)
		return UCI_OK;          // no section has such an index

	{
		// The block keeps these variables out of the scope of the error label, as C++ allows no
		// goto past an initialised variable.
		struct uci_element *e;
		if (index < 0) {
			long count = 0;
			uci_foreach_element(&ptr->p->sections, e) {
				if (type_matches(uci_to_section(e), type, type_len))
					count++;
			}
			// With three matches -1 becomes 2, the last one; -4 becomes -1, which n never equals,
			// so nothing is found.
			index += count;
		}
		long n = 0;
		uci_foreach_element(&ptr->p->sections, e) {
			if (!type_matches(uci_to_section(e), type, type_len))
				continue;
			if (n == index) {
				*found = e;
				ptr->section = e->name;
				return UCI_OK;
			}
			n++;
		}
	}
	return UCI_OK;

error:
	memset(ptr, 0, sizeof(*ptr));
	return UCI_ERR_INVAL;
}

} // namespace

} // namespace libuci

UCI_API int uci_parse_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (ptr == nullptr || str == nullptr)
		return libuci::fail(ctx, UCI_ERR_INVAL);
	int result = libuci::parse_ptr(ptr, str);
	return result == UCI_OK ? UCI_OK : libuci::fail(ctx, result);
}

UCI_API int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (ptr == nullptr)
		return libuci::fail(ctx, UCI_ERR_INVAL);
	if (str != nullptr) {
		int result = libuci::parse_ptr(ptr, str);
		if (result != UCI_OK)
			return libuci::fail(ctx, result);
	}
	// Set before the search, so it only tells that a lookup was tried; UCI_LOOKUP_COMPLETE tells
	// that everything asked for was found.
	libuci::add_flag(ptr, uci_ptr::UCI_LOOKUP_DONE);

	// The package, loaded into the context if it is not there yet.
	struct uci_element *e = nullptr;
	// A package already set in ptr, and further down a section, wins over the name; this needs a
	// null str, as parse_ptr zeroes ptr.
	if (ptr->p != nullptr) {
		e = &ptr->p->e;
	} else {
		if (ptr->package == nullptr)
			return libuci::fail(ctx, UCI_ERR_INVAL);
		e = libuci::lookup_list(&ctx->root, ptr->package);
	}
	if (e == nullptr) {
		int result = libuci::load_package(ctx, ptr->package, &ptr->p);
		if (result != UCI_OK)
			return libuci::fail(ctx, result);
		ptr->last = &ptr->p->e;
	} else {
		ptr->p = uci_to_package(e);
		ptr->last = e;
	}

	if (ptr->section != nullptr || ptr->s != nullptr) {
		if (ptr->s != nullptr) {
			e = &ptr->s->e;
		} else if (ptr->flags & uci_ptr::UCI_LOOKUP_EXTENDED) {
			if (!extended)
				return libuci::fail(ctx, UCI_ERR_INVAL);
			int result = libuci::lookup_ext_section(ptr, &e);
			if (result != UCI_OK)
				return libuci::fail(ctx, result);
		} else {
			e = libuci::lookup_list(&ptr->p->sections, ptr->section);
		}
		// A missing section or option is no error: the call returns UCI_OK without
		// UCI_LOOKUP_COMPLETE, and ptr->last stays at the deepest element found.
		if (e == nullptr)
			return UCI_OK;
		ptr->last = e;
		ptr->s = uci_to_section(e);

		if (ptr->option != nullptr) {
			e = libuci::lookup_list(&ptr->s->options, ptr->option);
			if (e == nullptr)
				return UCI_OK;
			ptr->o = uci_to_option(e);
			ptr->last = e;
		}
	}
	libuci::add_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
	return UCI_OK;
}

UCI_API int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
			    const char *name)
{
	if (ctx == nullptr)
		return UCI_ERR_INVAL;
	libuci::enter(ctx);
	if (e == nullptr || list == nullptr || name == nullptr)
		return libuci::fail(ctx, UCI_ERR_INVAL);
	// When nothing is found *e keeps its old value, unlike the package pointer of uci_load, which
	// is cleared first.
	struct uci_element *found = libuci::lookup_list(list, name);
	if (found == nullptr)
		return libuci::fail(ctx, UCI_ERR_NOTFOUND);
	*e = found;
	return UCI_OK;
}

/* The uci header used from C: a container_of defined beforehand is kept, the macros work */
#include <stddef.h>

static int tl_container_calls;

static void *tl_counted_container(void *ptr, size_t offset)
{
	tl_container_calls++;
	return (char *)ptr - offset;
}

#define container_of(ptr, type, member) ((type *)tl_counted_container((void *)(ptr), offsetof(type, member)))

#include <uci.h>

#include "uci_header_c.h"

int uci_c_count_sections(struct uci_package *p, const char *type)
{
	struct uci_element *e;
	int n = 0;

	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		if (type == NULL || strcmp(s->type, type) == 0)
			n++;
	}
	return n;
}

int uci_c_container_calls(void)
{
	return tl_container_calls;
}

int uci_c_set_perror(struct uci_context *ctx)
{
	/* enum uci_flags is a plain enum in C: |= is accepted. */
	ctx->flags |= UCI_FLAG_PERROR;
	return ctx->flags;
}

int uci_c_lookup_complete(void)
{
	return UCI_LOOKUP_COMPLETE;
}

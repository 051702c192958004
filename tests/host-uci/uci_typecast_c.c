/* The uci header with UCI_DEBUG_TYPECAST: the conversions become checked functions */
#define UCI_DEBUG_TYPECAST
#include <uci.h>

#include "uci_header_c.h"

int uci_c_typecast_section_name_length(struct uci_element *e)
{
	struct uci_section *s = uci_to_section(e);
	return (int)strlen(s->e.name);
}

/* Functions of the C test unit that includes uci.h */
#ifndef UCI_HEADER_C_H
#define UCI_HEADER_C_H

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

struct uci_package;
struct uci_context;

/* Sections of the type (all with NULL), counted with uci_foreach_element. */
int uci_c_count_sections(struct uci_package *p, const char *type);
/* How often the container_of defined before uci.h was used. */
int uci_c_container_calls(void);
/* Sets UCI_FLAG_PERROR and returns the flags. */
int uci_c_set_perror(struct uci_context *ctx);
/* UCI_LOOKUP_COMPLETE as C sees it. */
int uci_c_lookup_complete(void);
/* uci_to_section etc. checked at run time (UCI_DEBUG_TYPECAST). */
int uci_c_typecast_section_name_length(struct uci_element *e);

#ifdef __cplusplus
}
#endif

#endif

/* utils.h - internal pieces shared by the general helpers and the JSON conversions */
#ifndef TL_COMMON_UTILS_H
#define TL_COMMON_UTILS_H

struct uci_context;
struct uci_option;

namespace tl::utils {

/* Decimal text to int as atoi reads it, clamped to the int range instead of overflowing. */
int text_to_int(const char *text);

/*
 * Looks path up in extended syntax on a private copy of it and returns the
 * option it names, or null (lookup error, no such option, path too short,
 * copy not allocated). The option lives in the package loaded into uci.
 */
struct uci_option *uci_find_option(struct uci_context *uci, const char *path);

} // namespace tl::utils

#endif

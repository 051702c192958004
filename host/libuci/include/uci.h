/* libuci: reading the UCI configuration store (packages, sections, options) */
#ifndef __LIBUCI_H
#define __LIBUCI_H

#ifdef __cplusplus
extern "C" {
#endif

#include "uci_config.h"

#include <stdbool.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdint.h>
#include <stddef.h>

#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"
#define UCI_CONF2DIR "/var/run/uci"
#define UCI_DIRMODE 0700
#define UCI_FILEMODE 0600

enum
{
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

struct uci_list;
struct uci_list
{
	struct uci_list *next;
	struct uci_list *prev;
};

struct uci_ptr;
struct uci_element;
struct uci_package;
struct uci_section;
struct uci_option;
struct uci_delta;
struct uci_context;
struct uci_backend;
struct uci_parse_context;

/**
 * uci_alloc_context: allocate a new uci context (NULL when out of memory)
 */
extern struct uci_context *uci_alloc_context(void);

/**
 * uci_free_context: free the uci context and every package loaded into it
 */
extern void uci_free_context(struct uci_context *ctx);

/**
 * uci_perror: print the last uci error to stderr
 * @prefix: printed before the error text, followed by ": " (may be NULL)
 */
extern void uci_perror(struct uci_context *ctx, const char *prefix);

/**
 * uci_get_errorstr: like uci_perror, but the text is allocated into *dest
 * (released with free) instead of being printed; *dest is NULL when out of memory
 */
extern void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

/**
 * uci_export: write a package (or, with package NULL, every loaded package)
 * in the configuration file format; header adds a "package NAME" line
 */
extern int uci_export(struct uci_context *ctx, FILE *stream, struct uci_package *package, bool header);

/**
 * uci_load: parse a configuration file into the context
 * @name: file name in the configuration directory, or a path starting with '/' or './'
 * @package: set to the loaded package (NULL on error); may be NULL
 */
extern int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);

/**
 * uci_lookup_ptr: split a uci tuple string and look up the elements it names
 * @ptr: lookup result, zeroed first when str is given
 * @str: "package[.section[.option]][=value]"; modified in place, it must
 *       outlive the use of ptr
 * @extended: accept @type[index] section references
 *
 * The package is loaded into the context when it is not loaded yet.
 * Test ptr->flags & UCI_LOOKUP_COMPLETE to know whether the element exists.
 */
extern int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

/**
 * uci_unload: unload a package; every pointer into it becomes invalid
 */
extern int uci_unload(struct uci_context *ctx, struct uci_package *p);

/**
 * uci_set_confdir: change the directory the configuration files are read from
 */
extern int uci_set_confdir(struct uci_context *ctx, const char *dir);

/**
 * uci_set_conf2dir: change the override directory whose files take
 * precedence over the configuration directory (an empty dir turns it off)
 */
extern int uci_set_conf2dir(struct uci_context *ctx, const char *dir);

/**
 * uci_set_savedir: change the directory of uncommitted change files
 */
extern int uci_set_savedir(struct uci_context *ctx, const char *dir);

/**
 * uci_add_delta_path: add a directory to search for change files
 * (read in order before the save directory, which is always the last)
 */
extern int uci_add_delta_path(struct uci_context *ctx, const char *dir);

/**
 * uci_parse_ptr: split a uci tuple string into a uci_ptr without looking it up
 * (the string is modified in place as by uci_lookup_ptr)
 */
extern int uci_parse_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str);

/**
 * uci_lookup_next: find the element called name in list
 */
extern int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list, const char *name);

/* UCI data structures */
enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1,
};

enum uci_flags {
	UCI_FLAG_STRICT =        (1 << 0), /* strict mode for the parser */
	UCI_FLAG_PERROR =        (1 << 1), /* print parser error messages */
	UCI_FLAG_EXPORT_NAME =   (1 << 2), /* when exporting, name unnamed sections */
	UCI_FLAG_SAVED_DELTA =   (1 << 3), /* store the saved delta in memory as well */
};

struct uci_element
{
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_context
{
	/* list of config packages */
	struct uci_list root;

	/* parser context, use for error handling only */
	struct uci_parse_context *pctx;

	/* backend for import and export */
	struct uci_backend *backend;
	struct uci_list backends;

	/* uci runtime flags */
	enum uci_flags flags;

	char *confdir;
	char *savedir;
	char *conf2dir;

	/* search path for delta files */
	struct uci_list delta_path;

	/* private: */
	int err;
	const char *func;
	jmp_buf trap;
	bool internal, nested;
	char *buf;
	int bufsz;
};

struct uci_package
{
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_delta;
	bool uses_conf2;
	char *path;

	/* private: */
	struct uci_backend *backend;
	void *priv;
	int n_section;
	struct uci_list delta;
	struct uci_list saved_delta;
};

struct uci_section
{
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	bool anonymous;
	char *type;
};

struct uci_option
{
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	union {
		struct uci_list list;
		char *string;
	} v;
};

struct uci_ptr
{
	enum uci_type target;
	enum {
		UCI_LOOKUP_DONE =     (1 << 0),
		UCI_LOOKUP_COMPLETE = (1 << 1),
		UCI_LOOKUP_EXTENDED = (1 << 2),
	} flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

/* Utility functions */

#define uci_list_empty(list) ((list)->next == (list))

/* wrappers for dynamic type handling */
#define uci_type_package UCI_TYPE_PACKAGE
#define uci_type_section UCI_TYPE_SECTION
#define uci_type_option UCI_TYPE_OPTION

#ifndef container_of
#define container_of(ptr, type, member) \
	((type *) ((char *)ptr - offsetof(type,member)))
#endif

/**
 * uci_foreach_element: loop over the elements of a uci_list
 * @_list: the struct uci_list * to iterate
 * @_ptr: a struct uci_element * that points to the current element
 */
#define uci_foreach_element(_list, _ptr)		\
	for(_ptr = list_to_element((_list)->next);	\
		&_ptr->list != (_list);			\
		_ptr = list_to_element(_ptr->list.next))

/**
 * uci_foreach_element_safe: as uci_foreach_element; the current element may be removed
 * @_tmp: a struct uci_element * holding the next element
 */
#define uci_foreach_element_safe(_list, _tmp, _ptr)		\
	for(_ptr = list_to_element((_list)->next),		\
		_tmp = list_to_element(_ptr->list.next);	\
		&_ptr->list != (_list);			\
		_ptr = _tmp, _tmp = list_to_element(_ptr->list.next))

#define list_to_element(ptr) \
	container_of(ptr, struct uci_element, list)

/* data that follows a structure in the same allocation */
#define uci_dataptr(ptr) \
	(((char *) ptr) + sizeof(*ptr))

#ifdef UCI_DEBUG_TYPECAST
static const char *uci_typestr[] = {
	"unspecified",
	"delta",
	"package",
	"section",
	"option",
	"path",
	"backend",
	"item",
	"hook",
};

static inline void uci_typecast_error(int from, int to)
{
	fprintf(stderr, "Invalid typecast from '%s' to '%s'\n",
		(from >= 0 && from <= UCI_TYPE_HOOK) ? uci_typestr[from] : "?",
		(to >= 0 && to <= UCI_TYPE_HOOK) ? uci_typestr[to] : "?");
}

#define BUILD_CAST(_type) \
	static inline struct uci_ ## _type *uci_to_ ## _type (struct uci_element *e) \
	{ \
		if (e->type != uci_type_ ## _type) { \
			uci_typecast_error(e->type, uci_type_ ## _type); \
		} \
		return (struct uci_ ## _type *) e; \
	}

BUILD_CAST(package)
BUILD_CAST(section)
BUILD_CAST(option)

#else
#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr)  container_of(ptr, struct uci_option, e)
#endif

/**
 * uci_lookup_package: look up a package that is loaded into the context
 * (NULL and ctx->err = UCI_ERR_NOTFOUND when it is not)
 */
static inline struct uci_package *
uci_lookup_package(struct uci_context *ctx, const char *name)
{
	struct uci_element *e = NULL;
	if (uci_lookup_next(ctx, &e, &ctx->root, name) == 0)
		return uci_to_package(e);
	else
		return NULL;
}

/**
 * uci_lookup_section: look up a section of a package by its name
 */
static inline struct uci_section *
uci_lookup_section(struct uci_context *ctx, struct uci_package *p, const char *name)
{
	struct uci_element *e = NULL;
	if (uci_lookup_next(ctx, &e, &p->sections, name) == 0)
		return uci_to_section(e);
	else
		return NULL;
}

/**
 * uci_lookup_option: look up an option of a section by its name
 */
static inline struct uci_option *
uci_lookup_option(struct uci_context *ctx, struct uci_section *s, const char *name)
{
	struct uci_element *e = NULL;
	if (uci_lookup_next(ctx, &e, &s->options, name) == 0)
		return uci_to_option(e);
	else
		return NULL;
}

/**
 * uci_lookup_option_string: the value of a string option (NULL when the
 * option is missing or is a list)
 */
static inline const char *
uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s, const char *name)
{
	struct uci_option *o;

	o = uci_lookup_option(ctx, s, name);
	if (!o || o->type != UCI_TYPE_STRING)
		return NULL;

	return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif

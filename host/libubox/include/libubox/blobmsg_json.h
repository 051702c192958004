/* libubox blobmsg_json.h (host stand-in): conversion between blobmsg and JSON text or json-c objects */
#ifndef __JSON_H
#define __JSON_H

#include <stdbool.h>

/* Declares the conversions between blobmsg attributes and JSON. json_object is only named here, so
   users of the text functions need no json-c header. The inline formatters are shorthands that
   pass no callback and differ in whether they take an indent. */
struct json_object;

#include "blobmsg.h"

bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/* The result is allocated and the caller frees it; it is null on failure. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
				  blobmsg_json_format_t cb, void *priv,
				  int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	/* An indent of -1 selects compact output on one line. */
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr,
					blobmsg_json_format_t cb, void *priv,
					int indent);

/* Formats the value alone, without the attribute's name. */
static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#endif

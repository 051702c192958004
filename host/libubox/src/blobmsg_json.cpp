// blobmsg <-> JSON: json-c objects into blob_buf, and blobmsg attributes printed as JSON text
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "stand-in-fault.h"
#include "ubox-export.h"

namespace {

// Elements have no name, so null is passed and blobmsg_new stores an empty one. Stops at the first
// element that is refused.
bool add_array(struct blob_buf *b, json_object *arr)
{
	size_t n = json_object_array_length(arr);
	for (size_t i = 0; i < n; i++) {
		if (!blobmsg_add_json_element(b, nullptr, json_object_array_get_idx(arr, i)))
			return false;
	}
	return true;
}

}  // namespace

UBOX_API bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj)
{
	// The real walk dereferences whatever it is given as an object.
	if (json_object_get_type(obj) != json_type_object)
		ubox::fault("blobmsg_add_object", obj ? "the JSON value is not an object" : "null JSON object");

	// Recurses through blobmsg_add_json_element. Members added before a refused one stay in the
	// buffer.
	json_object_object_foreach(obj, key, val) {
		if (!blobmsg_add_json_element(b, key, val))
			return false;
	}
	return true;
}

// As in the real library: a failed add of a scalar is not noticed (the walk goes on and the
// result stays true, leaving a hole), and the open of a nested table or array is not checked:
// when it fails the close is handed a null cookie, where the real library writes before the
// buffer (blob_nest_end aborts on it here).
UBOX_API bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj)
{
	bool ret = true;
	void *c;

	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(b, name);
		ret = blobmsg_add_object(b, obj);
		// Closed even when a member was refused, so that b's current container is the enclosing
		// one again.
		blobmsg_close_table(b, c);
		break;
	case json_type_array:
		c = blobmsg_open_array(b, name);
		ret = add_array(b, obj);
		blobmsg_close_array(b, c);
		break;
	case json_type_string:
		blobmsg_add_string(b, name, json_object_get_string(obj));
		break;
	case json_type_boolean:
		blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0);
		break;
	case json_type_int: {
		int64_t i64 = json_object_get_int64(obj);
		// Values that fit a signed 32-bit integer use the short form: -1 is stored in 32 bits,
		// 4294967295 in 64. Readers must therefore expect both widths for the same field.
		if (i64 >= INT32_MIN && i64 <= INT32_MAX)
			blobmsg_add_u32(b, name, (uint32_t)(int32_t)i64);
		else
			blobmsg_add_u64(b, name, (uint64_t)i64);
		break;
	}
	case json_type_double:
		blobmsg_add_double(b, name, json_object_get_double(obj));
		break;
	// Also reached for a null obj, which is how json-c represents a JSON null. It becomes an
	// attribute without payload, printed as null again by format_element.
	case json_type_null:
		blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0);
		break;
	default:
		return false;
	}
	return ret;
}

namespace {

// Takes over the caller's reference to obj and drops it whether or not the add worked. Only an
// object is accepted at the top level; an array or a scalar gives false.
bool add_json_toplevel(struct blob_buf *b, json_object *obj)
{
	if (!obj)
		return false;
	bool ret = false;
	if (json_object_get_type(obj) == json_type_object)
		ret = blobmsg_add_object(b, obj);
	json_object_put(obj);
	return ret;
}

}  // namespace

UBOX_API bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	if (!str)
		return false;
	// A parse error yields a null object, which add_json_toplevel turns into false.
	return add_json_toplevel(b, json_tokener_parse(str));
}

UBOX_API bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
	if (!file)
		return false;
	return add_json_toplevel(b, json_object_from_file(file));
}

namespace {

// Deepest indentation written; deeper levels are printed with this many tabs.
constexpr int max_indent = 16;

// Growing output text; on allocation failure it stops growing and the result becomes NULL.
struct strbuf {
	char *buf;
	// Allocated size of buf, whereas pos counts the text without its terminator. After a
	// successful append pos is below len.
	size_t len;
	size_t pos;
	// Once set, further output is dropped and strbuf_finish returns null, so the writers need not
	// check each append.
	bool failed;
	bool indent;
	int indent_level;
	blobmsg_json_format_t custom_format;
	void *priv;
};

void puts_n(strbuf *s, const char *c, size_t len)
{
	if (s->failed || len == 0)
		return;
	if (s->pos + len + 1 > s->len) {
		size_t want = s->len ? s->len : 64;
		// Doubles until the text and its terminator fit: a first append of 200 bytes needs 201 and
		// goes 64, 128, 256.
		while (want < s->pos + len + 1)
			want *= 2;
		char *grown = (char *)realloc(s->buf, want);
		if (!grown) {
			// The old block is still held in s->buf and is released by strbuf_finish.
			s->failed = true;
			return;
		}
		s->buf = grown;
		s->len = want;
	}
	memcpy(s->buf + s->pos, c, len);
	s->pos += len;
	s->buf[s->pos] = 0;
}

void puts_str(strbuf *s, const char *c)
{
	puts_n(s, c, strlen(c));
}

// Starts a new line at the current depth; in compact mode it writes nothing.
void add_separator(strbuf *s)
{
	static const char tabs[max_indent] = {
		'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
		'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t',
	};
	if (!s->indent)
		return;
	int level = s->indent_level;
	if (level > max_indent)
		level = max_indent;
	if (level < 0)
		level = 0;
	puts_n(s, "\n", 1);
	// The tabs array has no terminator, so its length must be passed explicitly.
	puts_n(s, tabs, level);
}

void format_string(strbuf *s, const char *str)
{
	puts_n(s, "\"", 1);
	// Unsigned bytes matter here: UTF-8 bytes of 0x80 and above would otherwise compare below ' '
	// where char is signed, and be escaped instead of copied.
	for (const unsigned char *p = (const unsigned char *)str; *p; p++) {
		char esc = 0;
		switch (*p) {
		case '\b': esc = 'b'; break;
		case '\n': esc = 'n'; break;
		case '\t': esc = 't'; break;
		case '\r': esc = 'r'; break;
		case '"': esc = '"'; break;
		case '\\': esc = '\\'; break;
		default: break;
		}
		if (esc) {
			char out[2] = {'\\', esc};
			puts_n(s, out, 2);
		} else if (*p < ' ') {
			char out[8];
			snprintf(out, sizeof(out), "\\u%04x", *p);
			puts_str(s, out);
		} else {
			puts_n(s, (const char *)p, 1);
		}
	}
	puts_n(s, "\"", 1);
}

void format_element(strbuf *s, struct blob_attr *attr, bool without_name);

// attr is the first child and len the size of all children, not of a container. An empty list
// still gets both separators, so with indentation its brackets stand on different lines.
void format_list(strbuf *s, struct blob_attr *attr, size_t len, bool array)
{
	struct blob_attr *pos;
	bool first = true;
	size_t rem = len;

	puts_n(s, array ? "[" : "{", 1);
	s->indent_level++;
	add_separator(s);
	__blob_for_each_attr(pos, attr, rem) {
		if (!first) {
			puts_n(s, ",", 1);
			add_separator(s);
		}
		// Array elements are printed without their names.
		format_element(s, pos, array);
		first = false;
	}
	s->indent_level--;
	add_separator(s);
	puts_n(s, array ? "]" : "}", 1);
}

void format_element(strbuf *s, struct blob_attr *attr, bool without_name)
{
	char buf[512];
	const char *data_str = buf;

	// Runs for each nested element as the recursion reaches it, because the check of a container
	// does not cover its children. It also guarantees the terminator that format_string relies on.
	if (!blobmsg_check_attr(attr, false))
		return;

	// only extended attributes carry a name header
	if (!without_name && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
		format_string(s, blobmsg_name(attr));
		// Compact output takes only the colon from this string, indented output the space as well.
		puts_n(s, ": ", s->indent ? 2 : 1);
	}

	void *data = blobmsg_data(attr);
	size_t len = blobmsg_data_len(attr);

	// The callback may replace the value, but the name is already written. Its text is inserted as
	// it is, without quoting or escaping; null selects the normal formatting.
	if (s->custom_format) {
		const char *custom = s->custom_format(s->priv, attr);
		if (custom) {
			puts_str(s, custom);
			return;
		}
	}

	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_UNSPEC:
		data_str = "null";
		break;
	// Shares its number with the 8-bit integer type, so an 8-bit value of 5 prints as true.
	case BLOBMSG_TYPE_BOOL:
		data_str = *(const uint8_t *)data ? "true" : "false";
		break;
	case BLOBMSG_TYPE_INT16:
		// The cast through int16_t restores the sign: 0xffff prints as -1.
		snprintf(buf, sizeof(buf), "%d", (int)(int16_t)blobmsg_get_u16(attr));
		break;
	case BLOBMSG_TYPE_INT32:
		snprintf(buf, sizeof(buf), "%d", (int)(int32_t)blobmsg_get_u32(attr));
		break;
	case BLOBMSG_TYPE_INT64:
		snprintf(buf, sizeof(buf), "%" PRId64, (int64_t)blobmsg_get_u64(attr));
		break;
	case BLOBMSG_TYPE_DOUBLE:
		// Writes six decimals, so 1.5 becomes 1.500000. The largest double has 309 digits before
		// the point, which buf can hold.
		snprintf(buf, sizeof(buf), "%lf", blobmsg_get_double(attr));
		break;
	case BLOBMSG_TYPE_STRING:
		format_string(s, (const char *)data);
		return;
	case BLOBMSG_TYPE_ARRAY:
		format_list(s, (struct blob_attr *)data, len, true);
		return;
	case BLOBMSG_TYPE_TABLE:
		format_list(s, (struct blob_attr *)data, len, false);
		return;
	default:
		return;
	}
	puts_str(s, data_str);
}

// A negative indent selects compact output; zero or more turns on line breaks and is the starting
// depth.
void strbuf_init(strbuf *s, blobmsg_json_format_t cb, void *priv, int indent)
{
	*s = {};
	s->custom_format = cb;
	s->priv = priv;
	if (indent >= 0) {
		s->indent = true;
		s->indent_level = indent;
	}
}

// The caller owns the returned text and must free() it. Null means that memory ran out or nothing
// was written, for example because the attribute failed its check.
char *strbuf_finish(strbuf *s)
{
	if (s->failed || !s->pos) {
		free(s->buf);
		return nullptr;
	}
	return s->buf;
}

}  // namespace

UBOX_API char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
					   blobmsg_json_format_t cb, void *priv, int indent)
{
	strbuf s;

	if (!attr)
		return nullptr;

	strbuf_init(&s, cb, priv, indent);
	if (list) {
		// The outer attribute of a blob_buf has no extended flag and is therefore printed as a
		// table. In this mode the callback sees the children but not attr itself.
		bool array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;
		format_list(&s, (struct blob_attr *)blobmsg_data(attr), blobmsg_data_len(attr), array);
	} else {
		format_element(&s, attr, false);
	}
	return strbuf_finish(&s);
}

// Differs from the non-list mode above only in leaving out the attribute's own name; members of
// nested tables keep theirs.
UBOX_API char *blobmsg_format_json_value_with_cb(struct blob_attr *attr,
						 blobmsg_json_format_t cb, void *priv, int indent)
{
	strbuf s;

	if (!attr)
		return nullptr;

	strbuf_init(&s, cb, priv, indent);
	format_element(&s, attr, true);
	return strbuf_finish(&s);
}

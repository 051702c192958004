/* json.cpp - JSON values from UCI options, text files, blobmsg attributes and bus replies */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "blobmsg-reader.h"
#include "tarnlet-agent.h"
#include "tarnlet-json.h"
#include "utils.h"

#include <libubus.h>
#include <uci.h>

namespace {

constexpr size_t file_chunk_size = 1024;

void json_from_blob_list(const struct blob_attr *first, size_t length, bool array, unsigned depth,
			 struct json_object **result);

/*
 * Converts an attribute that has passed blobmsg_check_attr into the slot; a table
 * or an array becomes a container at this depth of the result (1: the outermost),
 * null past TL_JSON_BLOB_DEPTH_MAX.
 */
void json_from_blob_attr(const struct blob_attr *attr, unsigned depth, struct json_object **result)
{
	tl::blobmsg::value v = tl::blobmsg::value_of(attr);
	switch (v.type) {
	case BLOBMSG_TYPE_UNSPEC:
		*result = nullptr;
		break;
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		if (depth > TL_JSON_BLOB_DEPTH_MAX) {
			*result = nullptr;
			break;
		}
		json_from_blob_list(static_cast<const struct blob_attr *>(blobmsg_data(attr)), blobmsg_data_len(attr),
				    v.type == BLOBMSG_TYPE_ARRAY, depth, result);
		break;
	case BLOBMSG_TYPE_STRING:
		*result = json_object_new_string(v.text.data());
		break;
	case BLOBMSG_TYPE_INT64:
		*result = json_object_new_int64(static_cast<int64_t>(v.bits));
		break;
	case BLOBMSG_TYPE_INT32:
		*result = json_object_new_int(static_cast<int32_t>(v.bits));
		break;
	case BLOBMSG_TYPE_INT16:
		*result = json_object_new_int(static_cast<int>(v.bits));
		break;
	case BLOBMSG_TYPE_INT8:
		*result = json_object_new_boolean(v.bits != 0);
		break;
	default:
		/* DOUBLE and anything later: no JSON counterpart, the slot keeps what it held. */
		break;
	}
}

/*
 * Converts a run of attributes into a new array or object (at this depth of the
 * result) stored in the slot. Attributes that fail validation take their place
 * as null; a damaged length ends the walk with what was converted so far. In an
 * object, an attribute without a name that lies within it is left out.
 */
void json_from_blob_list(const struct blob_attr *first, size_t length, bool array, unsigned depth,
			 struct json_object **result)
{
	struct json_object *container = array ? json_object_new_array() : json_object_new_object();
	*result = container;
	if (container == nullptr)
		return;

	tl::blobmsg::for_each_attr(first, length, false, [&](const struct blob_attr *attr, bool valid) {
		struct json_object *value = nullptr;
		if (valid)
			json_from_blob_attr(attr, depth + 1, &value);

		/* The container takes value over (a null one as JSON null), or it is released. */
		std::string_view name;
		int added = array ? json_object_array_add(container, value)
			: tl::blobmsg::name_of(attr, &name) ? json_object_object_add(container, name.data(), value) : -1;
		if (added != 0)
			json_object_put(value);
		return true;
	});
}

} // namespace

extern "C" {

TL_API int tl_json_from_uci(struct uci_context *uci, const char *path,
			    struct json_object *target, const char *name)
{
	if (!json_object_is_type(target, json_type_object) || name == nullptr)
		return -1;
	struct uci_option *option = tl::utils::uci_find_option(uci, path);
	if (option == nullptr)
		return -1;

	struct json_object *value = nullptr;
	if (option->type == UCI_TYPE_STRING) {
		value = json_object_new_string(option->v.string);
		if (value == nullptr)
			return -1;
	} else if (option->type == UCI_TYPE_LIST) {
		value = json_object_new_array();
		if (value == nullptr)
			return -1;
		struct uci_element *e;
		uci_foreach_element(&option->v.list, e) {
			if (tl_json_append(json_object_new_string(e->name), value) != 0) {
				json_object_put(value);
				return -1;
			}
		}
	} else {
		return -1;
	}
	return tl_json_add(value, target, name);
}

TL_API int tl_json_from_file(const char *path, struct json_object *target,
			     const char *name, bool integer)
{
	if (!json_object_is_type(target, json_type_object) || name == nullptr)
		return -1;
	FILE *file = fopen(path, "r");
	if (file == nullptr)
		return -1;

	char *text = nullptr;
	size_t total = 0;
	while (!feof(file)) {
		char chunk[file_chunk_size];
		size_t got = fread(chunk, 1, sizeof(chunk), file);
		/* A stream that fails before its end (a directory, say) adds nothing. */
		if (ferror(file)) {
			free(text);
			fclose(file);
			return -1;
		}
		char *grown = static_cast<char *>(realloc(text, total + got + 1));
		if (grown == nullptr) {
			free(text);
			fclose(file);
			return -1;
		}
		text = grown;
		memcpy(text + total, chunk, got);
		total += got;
	}
	fclose(file);
	if (text == nullptr)
		return -1;
	text[total] = '\0';

	const char *trimmed = tl_string_trim(text);
	struct json_object *value = integer ? json_object_new_int(tl::utils::text_to_int(trimmed))
					    : json_object_new_string(trimmed);
	free(text);
	if (value == nullptr)
		return -1;
	return tl_json_add(value, target, name);
}

TL_API void tl_json_from_blob(struct blob_attr *attr, bool whole_message,
			      struct json_object **result)
{
	if (attr == nullptr || result == nullptr)
		return;
	if (whole_message) {
		const struct blob_attr *data = nullptr;
		size_t length = 0;
		if (!tl::blobmsg::payload_of(attr, &data, &length))
			length = 0;
		json_from_blob_list(data, length, false, 1, result);
		return;
	}
	if (blobmsg_check_attr(attr, false))
		json_from_blob_attr(attr, 1, result);
}

TL_API void tl_json_from_ubus(struct ubus_request *req, int type, struct blob_attr *msg)
{
	(void)type;
	if (msg == nullptr || req == nullptr || req->priv == nullptr)
		return;
	struct json_object **result = static_cast<struct json_object **>(req->priv);
	/* A later data message of the same request replaces the earlier object. */
	json_object_put(*result);
	*result = nullptr;
	tl_json_from_blob(msg, true, result);
}

} // extern "C"

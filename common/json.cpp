/* json.cpp - JSON values from UCI options, text files, blobmsg attributes and bus replies */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "tarnlet-agent.h"
#include "tarnlet-json.h"
#include "utils.h"

extern "C" {
#include <libubox/blobmsg.h>
}
#include <libubus.h>
#include <uci.h>

namespace {

constexpr size_t file_chunk_size = 1024;

void json_from_blob_list(struct blob_attr *first, int length, bool array,
			 struct json_object **result);

/*
 * The blobmsg name of an attribute, or null when it has none that lies wholly
 * inside the attribute: a plain attribute, no room for the name length, or a
 * name not terminated within the attribute. Only what the attribute's own
 * length covers is read.
 */
const char *member_name(struct blob_attr *attr)
{
	if (!blob_is_extended(attr))
		return nullptr;
	size_t raw = blob_raw_len(attr);
	size_t head = sizeof(struct blob_attr) + sizeof(struct blobmsg_hdr);
	if (raw < head)
		return nullptr;
	const struct blobmsg_hdr *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(attr));
	size_t namelen = be16_to_cpu(hdr->namelen);
	if (head + namelen + 1 > raw || hdr->name[namelen] != '\0')
		return nullptr;
	return reinterpret_cast<const char *>(hdr->name);
}

/* Converts an attribute that has passed blobmsg_check_attr into the slot. */
void json_from_blob_attr(struct blob_attr *attr, struct json_object **result)
{
	unsigned int type = blob_id(attr);
	void *data = blobmsg_data(attr);
	int length = static_cast<int>(blobmsg_data_len(attr));

	switch (type) {
	case BLOBMSG_TYPE_UNSPEC:
		*result = nullptr;
		break;
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		json_from_blob_list(static_cast<struct blob_attr *>(data), length,
				    type == BLOBMSG_TYPE_ARRAY, result);
		break;
	case BLOBMSG_TYPE_STRING:
		*result = json_object_new_string(static_cast<const char *>(data));
		break;
	case BLOBMSG_TYPE_INT64:
		*result = json_object_new_int64(static_cast<int64_t>(blobmsg_get_u64(attr)));
		break;
	case BLOBMSG_TYPE_INT32:
		*result = json_object_new_int(static_cast<int32_t>(blobmsg_get_u32(attr)));
		break;
	case BLOBMSG_TYPE_INT16:
		*result = json_object_new_int(static_cast<int>(blobmsg_get_u16(attr)));
		break;
	case BLOBMSG_TYPE_INT8:
		*result = json_object_new_boolean(blobmsg_get_u8(attr) != 0);
		break;
	default:
		/* No JSON counterpart: the slot keeps what it held. */
		break;
	}
}

/*
 * Converts a run of attributes into a new array or object stored in the slot.
 * Attributes that fail validation take their place as null; a damaged length
 * ends the walk with what was converted so far.
 */
void json_from_blob_list(struct blob_attr *first, int length, bool array,
			 struct json_object **result)
{
	struct json_object *container = array ? json_object_new_array() : json_object_new_object();
	*result = container;
	if (container == nullptr)
		return;

	struct blob_attr *pos = first;
	int rem = length;
	/* A header is read only where four bytes of the run remain. */
	while (rem >= static_cast<int>(sizeof(struct blob_attr))) {
		size_t pad = blob_pad_len(pos);
		if (pad > static_cast<size_t>(rem) || pad < sizeof(struct blob_attr))
			break;

		struct json_object *value = nullptr;
		if (blobmsg_check_attr(pos, false))
			json_from_blob_attr(pos, &value);

		/* The container takes value over (a null one as JSON null), or it is released. */
		const char *name = array ? nullptr : member_name(pos);
		int added = array ? json_object_array_add(container, value)
			: name != nullptr ? json_object_object_add(container, name, value) : -1;
		if (added != 0)
			json_object_put(value);

		pos = reinterpret_cast<struct blob_attr *>(reinterpret_cast<char *>(pos) + pad);
		rem -= static_cast<int>(pad);
	}
}

/*
 * The payload of a message head that nobody validated, or false when its
 * header cannot hold what it claims (length below a header, or a name header
 * running past the attribute).
 */
bool message_payload(struct blob_attr *attr, struct blob_attr **data, int *length)
{
	size_t raw = blob_raw_len(attr);
	if (raw < sizeof(struct blob_attr))
		return false;
	if (blob_is_extended(attr)) {
		if (raw < sizeof(struct blob_attr) + sizeof(struct blobmsg_hdr))
			return false;
		const struct blobmsg_hdr *hdr =
			static_cast<const struct blobmsg_hdr *>(blob_data(attr));
		/* Name length, name, NUL, padded to four bytes. */
		size_t hdrlen = (sizeof(struct blobmsg_hdr) + be16_to_cpu(hdr->namelen) + 1 + 3) & ~size_t{3};
		if (hdrlen > blob_len(attr))
			return false;
	}
	*data = static_cast<struct blob_attr *>(blobmsg_data(attr));
	*length = static_cast<int>(blobmsg_data_len(attr));
	return true;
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
		struct blob_attr *data = nullptr;
		int length = 0;
		if (!message_payload(attr, &data, &length))
			length = 0;
		json_from_blob_list(data, length, false, result);
		return;
	}
	if (blobmsg_check_attr(attr, false))
		json_from_blob_attr(attr, result);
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

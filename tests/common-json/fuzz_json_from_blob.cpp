// fuzz_json_from_blob.cpp - libFuzzer target: arbitrary bytes as a blob attribute for tl_json_from_blob
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "tarnlet-agent.h"
extern "C" {
#include <libubox/blobmsg.h>
}

// Input: one flag byte (bit 0: whole message), then the attribute. The
// attribute's length field is cut down to the bytes present, since callers
// hand in attributes whose outer length is true; everything inside is as fuzzed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 + sizeof(struct blob_attr) || size > 0xffffff)
		return 0;
	bool whole = data[0] & 1;
	size_t len = size - 1;
	// Exactly len bytes of heap, so that any read past the attribute is caught.
	auto *attr = static_cast<struct blob_attr *>(malloc(len));
	if (attr == nullptr)
		return 0;
	memcpy(attr, data + 1, len);
	if (blob_raw_len(attr) > len) {
		uint32_t head = be32_to_cpu(attr->id_len);
		attr->id_len = cpu_to_be32((head & ~BLOB_ATTR_LEN_MASK) | static_cast<uint32_t>(len));
	}

	json_object *earlier = json_object_new_object();
	json_object *result = earlier;
	tl_json_from_blob(attr, whole, &result);
	if (result != nullptr && result != earlier)
		json_object_to_json_string_ext(result, JSON_C_TO_STRING_PLAIN);
	if (result != earlier)
		json_object_put(result);
	json_object_put(earlier);
	free(attr);
	return 0;
}

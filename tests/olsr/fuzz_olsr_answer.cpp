// fuzz_olsr_answer.cpp - libFuzzer target: jsoninfo answers fed whole and in chunks must give the same data object
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "olsr-answer.h"

namespace {

struct outcome {
	olsr::olsr_feed fed;
	json_object *data;
};

// Feeds the input in chunks of chunk bytes, as the read path does, until the answer settles.
outcome feed(const char *input, size_t size, size_t chunk)
{
	json_tokener *tokener = json_tokener_new();
	outcome out = {olsr::OLSR_FEED_MORE, json_object_new_object()};
	for (size_t at = 0; at < size && out.fed == olsr::OLSR_FEED_MORE; at += chunk) {
		size_t length = size - at < chunk ? size - at : chunk;
		out.fed = olsr::olsr_feed_answer(tokener, input + at, static_cast<int>(length), out.data);
	}
	json_tokener_free(tokener);
	return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *input = reinterpret_cast<const char *>(data);
	outcome whole = feed(input, size, size ? size : 1);
	outcome pieces = feed(input, size, 1 + size % 37);

	if (whole.fed != pieces.fed)
		abort();
	if (!json_object_is_type(whole.data, json_type_object))
		abort();
	// Only a complete answer fills the data object.
	if (whole.fed != olsr::OLSR_FEED_COMPLETE && json_object_object_length(whole.data) != 0)
		abort();
	if (strcmp(json_object_to_json_string(whole.data), json_object_to_json_string(pieces.data)) != 0)
		abort();
	json_object_put(whole.data);
	json_object_put(pieces.data);
	return 0;
}

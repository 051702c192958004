// fuzz_olsr_answer.cpp - libFuzzer target: jsoninfo answers fed whole and in chunks, and the data objects built from them
#include <stddef.h>
#include <stdint.h>
#include <initializer_list>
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

	// Only a complete answer fills the data object, which then has link_local and neighbours.
	for (const outcome &o : {whole, pieces}) {
		if (!json_object_is_type(o.data, json_type_object))
			abort();
		size_t members = json_object_object_length(o.data);
		if (o.fed != olsr::OLSR_FEED_COMPLETE ? members != 0 : members < 2)
			abort();
	}
	// json-c checks the characters of a number only within one chunk ("1-7" passes when split),
	// so the two may settle differently; two complete answers give the same data object.
	if (whole.fed == olsr::OLSR_FEED_COMPLETE && pieces.fed == olsr::OLSR_FEED_COMPLETE &&
	    strcmp(json_object_to_json_string(whole.data), json_object_to_json_string(pieces.data)) != 0)
		abort();
	json_object_put(whole.data);
	json_object_put(pieces.data);
	return 0;
}

// olsr-answer.h - the OLSR daemon's jsoninfo answer: chunk-wise parsing and the data object built from it
#ifndef OLSR_ANSWER_H
#define OLSR_ANSWER_H

#include <stddef.h>

struct json_object;
struct json_tokener;

namespace olsr {

// Size limits of the texts built for the data object, terminating NUL included.
constexpr int OLSR_PREFIX_TEXT_SIZE = 50;     // "dst_prefix": destination/genmask
constexpr int OLSR_INTERFACE_TEXT_SIZE = 63;  // "link_local": address%name

// What one acquisition may take of an answer. The parser keeps every byte and every value
// until the answer is complete, so both are capped: a value costs the parser far more
// than its bytes (an empty object, 3 bytes of text, takes some 800 bytes of json-c objects).
struct olsr_limits {
	size_t answer_bytes;   // bytes received
	size_t answer_values;  // values: each comma one, each opening bracket OLSR_CONTAINER_VALUES
};

// What json-c spends on an object or array, counted in plain values.
constexpr size_t OLSR_CONTAINER_VALUES = 8;

// The powers of two next above 1.5 times what a node far larger than any mesh runs sends
// (500 links, 50 interfaces, 1,000 announced networks: 531 KB and 37,960 values in the
// layout that spends most). At these limits a parsed answer takes some 10 MB (2,060 links
// of the 0.9 layout: 10.5 MB of json-c objects, on glibc and musl alike).
constexpr olsr_limits OLSR_DEFAULT_LIMITS = {1u << 20, 1u << 16};

// Which limit a chunk took the answer past.
enum olsr_limit {
	OLSR_WITHIN_LIMITS,
	OLSR_OVER_BYTES,
	OLSR_OVER_VALUES,
};

// What an acquisition has received of its answer so far.
struct olsr_tally {
	size_t bytes;
	size_t values;
};

// Counts the next chunk of the answer into tally, before it is fed: OLSR_WITHIN_LIMITS,
// or the limit that the answer would pass with it.
olsr_limit olsr_tally_chunk(olsr_tally *tally, const olsr_limits &limits, const char *chunk, size_t length);

// Outcome of feeding one chunk of the answer.
enum olsr_feed {
	OLSR_FEED_MORE,      // the answer is not complete yet: feed the next chunk
	OLSR_FEED_COMPLETE,  // the answer was complete; the data object has been filled in
	OLSR_FEED_INVALID,   // the bytes are not a JSON object: parse error
};

// Feeds one chunk of the answer to the tokener. When the chunk completes the answer,
// the members of the data object are added to result, holding nothing of the parsed
// answer (the values olsr_build_data shares are copied), and the parsed answer is released;
// bytes behind the end of the answer are ignored. result is left alone otherwise.
olsr_feed olsr_feed_answer(json_tokener *tokener, const char *chunk, int length, json_object *result);

// Adds the members built from a parsed answer ("router_id", "exported_routes",
// "link_local", "neighbours", each under its own condition) to result. Values copied
// unchanged are shared with the answer, which keeps its own reference.
void olsr_build_data(json_object *answer, json_object *result);

}  // namespace olsr

#endif

// olsr-answer.h - the OLSR daemon's jsoninfo answer: chunk-wise parsing and the data object built from it
#ifndef OLSR_ANSWER_H
#define OLSR_ANSWER_H

struct json_object;
struct json_tokener;

namespace olsr {

// Size limits of the texts built for the data object, terminating NUL included.
constexpr int OLSR_PREFIX_TEXT_SIZE = 50;     // "dst_prefix": destination/genmask
constexpr int OLSR_INTERFACE_TEXT_SIZE = 63;  // "link_local": address%name

// Outcome of feeding one chunk of the answer.
enum olsr_feed {
	OLSR_FEED_MORE,      // the answer is not complete yet: feed the next chunk
	OLSR_FEED_COMPLETE,  // the answer was complete; the data object has been filled in
	OLSR_FEED_INVALID,   // the bytes are not a JSON object: parse error
};

// Feeds one chunk of the answer to the tokener. When the chunk completes the answer,
// the members of the data object are added to result and the parsed answer is released;
// bytes behind the end of the answer are ignored. result is left alone otherwise.
olsr_feed olsr_feed_answer(json_tokener *tokener, const char *chunk, int length, json_object *result);

// Adds the members built from a parsed answer ("router_id", "exported_routes",
// "link_local", "neighbours", each under its own condition) to result. Values copied
// unchanged are shared with the answer, which keeps its own reference.
void olsr_build_data(json_object *answer, json_object *result);

}  // namespace olsr

#endif

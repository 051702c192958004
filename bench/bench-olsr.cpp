// bench-olsr.cpp - the OLSR collector's read path over generated answers, against json-c's tokener alone
#include <string.h>

#include <json-c/json.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "bench-data.h"
#include "bench-parts.h"
#include "olsr-answer.h"

namespace bench {
namespace {

// Times the OLSR read path over generated answers, cut into the chunks a stream would deliver.
// register_olsr builds one input per size and registers two benchmarks on it: tokener_alone only
// parses the chunks, while collector also builds the data object. Both cut the text with chunk_at
// and publish their figures through report, so their rows can be compared link by link.
struct olsr_input {
	std::string answer;
	int links;
};

// The offset must not exceed the text size, or the unsigned subtraction wraps. A text of 10000
// bytes gives chunks of 4096, 4096 and 1808.
size_t chunk_at(const std::string &text, size_t offset)
{
	size_t left = text.size() - offset;
	return left < STREAM_READ_SIZE ? left : STREAM_READ_SIZE;
}

void report(benchmark::State &state, long faults, const olsr_input &in)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * in.links);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.answer.size()));
	state.counters["units"] = in.links;
	state.counters["input_bytes"] = static_cast<double>(in.answer.size());
	// Faults per iteration and per link: 3000 faults over 10 iterations with 100 links give 3.
	state.counters["faults_per_unit"] = static_cast<double>(faults) / static_cast<double>(state.iterations()) / state.counters["units"];
}

// The least work on the same chunks: parse them into the answer and release it.
void tokener_alone(benchmark::State &state, const olsr_input *in)
{
	long faults = minor_faults();
	for (auto _ : state) {
		json_tokener *tokener = json_tokener_new();
		json_object *answer = nullptr;
		for (size_t offset = 0; offset < in->answer.size();) {
			size_t n = chunk_at(in->answer, offset);
			answer = json_tokener_parse_ex(tokener, in->answer.data() + offset, static_cast<int>(n));
			offset += n;
			// The tokener returns an object only once the value is complete. Until then it reports
			// json_tokener_continue; another status means a parse error, and further chunks would
			// be of no use.
			if (answer || json_tokener_get_error(tokener) != json_tokener_continue)
				break;
		}
		benchmark::DoNotOptimize(answer);
		json_object_put(answer);
		json_tokener_free(tokener);
	}
	report(state, minor_faults() - faults, *in);
}

// What one acquisition does with the answer: feed every chunk, build the data object, release it all.
void collector(benchmark::State &state, const olsr_input *in)
{
	{
		// The data object must hold every link, each on its interface.
		json_tokener *tokener = json_tokener_new();
		json_object *result = json_object_new_object();
		olsr::olsr_feed fed = olsr::OLSR_FEED_MORE;
		for (size_t offset = 0; offset < in->answer.size() && fed == olsr::OLSR_FEED_MORE;) {
			size_t n = chunk_at(in->answer, offset);
			fed = olsr::olsr_feed_answer(tokener, in->answer.data() + offset, static_cast<int>(n), result);
			offset += n;
		}
		json_object *neighbours = nullptr, *last = nullptr;
		// Completion is tested first, so the lookups only see a finished result. The last entry is
		// then found by its index, links - 1.
		bool ok = fed == olsr::OLSR_FEED_COMPLETE && json_object_object_get_ex(result, "neighbours", &neighbours) &&
			  static_cast<int>(json_object_array_length(neighbours)) == in->links &&
			  json_object_object_get_ex(json_object_array_get_idx(neighbours, in->links - 1), "interface", &last);
		// neighbours and last are borrowed from result, so ok has to be worked out before this
		// release.
		json_object_put(result);
		json_tokener_free(tokener);
		if (!ok) {
			state.SkipWithError("the data object does not hold every link with its interface");
			return;
		}
	}
	// Counting starts after the check, which keeps its allocations out of the reported faults.
	long faults = minor_faults();
	for (auto _ : state) {
		json_tokener *tokener = json_tokener_new();
		json_object *result = json_object_new_object();
		olsr::olsr_feed fed = olsr::OLSR_FEED_MORE;
		for (size_t offset = 0; offset < in->answer.size() && fed == olsr::OLSR_FEED_MORE;) {
			size_t n = chunk_at(in->answer, offset);
			fed = olsr::olsr_feed_answer(tokener, in->answer.data() + offset, static_cast<int>(n), result);
			offset += n;
		}
		benchmark::DoNotOptimize(fed);
		json_object_put(result);
		json_tokener_free(tokener);
	}
	report(state, minor_faults() - faults, *in);
}

// Inputs live as long as the benchmarks registered on them.
std::deque<olsr_input> inputs;

}  // namespace

void register_olsr(const int *links, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		// A deque does not move its elements when it grows at the end, so the pointers given to
		// earlier benchmarks stay valid. The link count is passed twice, which puts each link on
		// an interface of its own.
		olsr_input *in = &inputs.emplace_back(olsr_input{olsr_answer(links[i], links[i]), links[i]});
		std::string size = std::to_string(links[i]);
		benchmark::RegisterBenchmark(("olsr/baseline/" + size).c_str(), tokener_alone, in)->UseRealTime();
		benchmark::RegisterBenchmark(("olsr/collector/" + size).c_str(), collector, in)->UseRealTime();
	}
}

}  // namespace bench

// bench-babel.cpp - the Babel collector's line handling over generated dumps, against a scan for the line ends
#include <string.h>
#include <time.h>

#include <json-c/json.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "bench-data.h"
#include "bench-parts.h"

namespace bench {
namespace {

// Lines are handled in place, so every pass works on fresh copies of the dump. Small
// dumps are copied many times over, so that one timed pass is long enough to measure.
constexpr size_t PASS_BYTES = 1 << 21;

struct babel_input {
	std::string dump;
	int lines;
	size_t copies;
	std::string work;  // `copies` copies of the dump, one behind the other
};

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void refresh(babel_input *in)
{
	for (size_t c = 0; c < in->copies; c++)
		memcpy(&in->work[c * in->dump.size()], in->dump.data(), in->dump.size());
}

void report(benchmark::State &state, long faults, const babel_input &in)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.copies) * in.lines);
	state.counters["units"] = static_cast<double>(in.lines) * static_cast<double>(in.copies);
	state.counters["input_bytes"] = static_cast<double>(in.dump.size());
	state.counters["faults_per_unit"] = static_cast<double>(faults) / static_cast<double>(state.iterations()) / state.counters["units"];
}

// The least work on the same buffer: find every line end.
void line_ends(benchmark::State &state, babel_input *in)
{
	size_t total = 0;
	long faults = minor_faults();
	for (auto _ : state) {
		refresh(in);
		double start = now();
		for (size_t c = 0; c < in->copies; c++) {
			const char *p = &in->work[c * in->dump.size()];
			const char *end = p + in->dump.size();
			while (p < end) {
				const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
				if (!nl)
					break;
				total++;
				p = nl + 1;
			}
		}
		benchmark::DoNotOptimize(total);
		state.SetIterationTime(now() - start);
	}
	report(state, minor_faults() - faults, *in);
}

// What one acquisition does with the dump: every line handled, the data object built and released.
void collector(benchmark::State &state, babel_input *in)
{
	{
		std::string copy = in->dump;
		json_object *result = json_object_new_object();
		int entries = babel_handle_dump(&copy[0], copy.size(), result);
		json_object_put(result);
		if (entries < 0 || (in->lines > 12 && entries == 0)) {
			state.SkipWithError("the dump did not reach the data object");
			return;
		}
	}
	long faults = minor_faults();
	for (auto _ : state) {
		refresh(in);
		double start = now();
		for (size_t c = 0; c < in->copies; c++) {
			json_object *result = json_object_new_object();
			babel_handle_dump(&in->work[c * in->dump.size()], in->dump.size(), result);
			json_object_put(result);
		}
		state.SetIterationTime(now() - start);
	}
	report(state, minor_faults() - faults, *in);
}

std::deque<babel_input> inputs;

}  // namespace

void register_babel(const int *lines, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		babel_input *in = &inputs.emplace_back();
		in->dump = babel_dump(lines[i]);
		in->lines = lines[i];
		in->copies = in->dump.empty() ? 1 : (PASS_BYTES + in->dump.size() - 1) / in->dump.size();
		in->work.resize(in->copies * in->dump.size());
		std::string size = std::to_string(lines[i]);
		benchmark::RegisterBenchmark(("babel/baseline/" + size).c_str(), line_ends, in)->UseManualTime();
		benchmark::RegisterBenchmark(("babel/collector/" + size).c_str(), collector, in)->UseManualTime();
	}
}

}  // namespace bench

// bench-export.cpp - the library's feed-file exporter over combined documents, against one plain write of their text
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "bench-data.h"
#include "bench-parts.h"
#include "tarnlet-agent.h"

namespace bench {
namespace {

// In the same directory as the file the exporter replaces ("/tmp/tarnlet_agent_feed").
constexpr const char PLAIN_FILE[] = "/tmp/bench_plain_feed";

struct export_input {
	json_object *document;
	size_t text_bytes;
};

void report(benchmark::State &state, long faults, const export_input &in)
{
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text_bytes));
	state.counters["units"] = static_cast<double>(in.text_bytes) / 1024.0;  // time per KB of text
	state.counters["input_bytes"] = static_cast<double>(in.text_bytes);
	state.counters["faults_per_unit"] = static_cast<double>(faults) / static_cast<double>(state.iterations()) / state.counters["units"];
}

// The least work on the same document: its text, written once over the old file.
void plain_write(benchmark::State &state, const export_input *in)
{
	long faults = minor_faults();
	for (auto _ : state) {
		size_t length = 0;
		const char *text = json_object_to_json_string_length(in->document, JSON_C_TO_STRING_SPACED, &length);
		int fd = open(PLAIN_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0) {
			state.SkipWithError("cannot open the plain file");
			return;
		}
		ssize_t n = write(fd, text, length);
		benchmark::DoNotOptimize(n);
		close(fd);
	}
	report(state, minor_faults() - faults, *in);
}

void exporter(benchmark::State &state, const export_input *in)
{
	if (!tl_output_is_exporting()) {
		state.SkipWithError("the exporter is not configured");
		return;
	}
	long faults = minor_faults();
	for (auto _ : state)
		tl_output_export(in->document);
	report(state, minor_faults() - faults, *in);
}

struct documents {
	std::deque<export_input> inputs;
	~documents()
	{
		for (export_input &in : inputs)
			json_object_put(in.document);
	}
} all;

}  // namespace

void register_export(const size_t *bytes, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		json_object *doc = combined_document(bytes[i]);
		export_input *in = &all.inputs.emplace_back(export_input{doc, strlen(json_object_to_json_string(doc))});
		std::string size = std::to_string(bytes[i]);
		benchmark::RegisterBenchmark(("export/baseline/" + size).c_str(), plain_write, in)->UseRealTime();
		benchmark::RegisterBenchmark(("export/collector/" + size).c_str(), exporter, in)->UseRealTime();
	}
}

}  // namespace bench

// bench-export.cpp - the library's feed-file exporter over combined documents, against the least work of a replace and a write in place
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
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
constexpr const char REPLACED_FILE[] = "/tmp/bench_replaced_feed";
constexpr const char REPLACED_TEMP[] = "/tmp/.bench_replaced_feed.new";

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

// The least work of an atomic replace of the same document: its text and newline written
// into a new file of a fixed name, which is renamed over the old one.
void replace_least_work(benchmark::State &state, const export_input *in)
{
	long faults = minor_faults();
	for (auto _ : state) {
		size_t length = 0;
		const char *text = json_object_to_json_string_length(in->document, JSON_C_TO_STRING_SPACED, &length);
		int fd = open(REPLACED_TEMP, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0) {
			state.SkipWithError("cannot create the new file");
			return;
		}
		struct iovec parts[2] = {{const_cast<char *>(text), length}, {const_cast<char *>("\n"), 1}};
		ssize_t n = writev(fd, parts, 2);
		benchmark::DoNotOptimize(n);
		if (close(fd) != 0 || rename(REPLACED_TEMP, REPLACED_FILE) != 0) {
			state.SkipWithError("cannot replace the file");
			return;
		}
	}
	report(state, minor_faults() - faults, *in);
}

// A peer that does less: the text written in place over the old file (a reader may see a part).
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
		benchmark::RegisterBenchmark(("export/replace/" + size).c_str(), replace_least_work, in)->UseRealTime();
		benchmark::RegisterBenchmark(("export/collector/" + size).c_str(), exporter, in)->UseRealTime();
	}
}

}  // namespace bench

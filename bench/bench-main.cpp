// bench-main.cpp - tarnlet-bench: the in-process benchmarks (OLSR, Babel, radio, WireGuard, export) and the writer of generated inputs
//
// Usage: tarnlet-bench [--smoke] [--parts=olsr,babel,radio,wireguard,export] [benchmark flags...]
//        tarnlet-bench --write-olsr=LINKS:INTERFACES:FILE | --write-olsr-node=LINKS:INTERFACES:NETWORKS:FILE |
//                      --write-babel=LINES:FILE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <uci.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench-data.h"
#include "bench-parts.h"
#include "bench-sandbox.h"
#include "tarnlet-agent.h"

namespace {

// Parses the command line, then either writes one generated input file and exits with its status,
// or registers the chosen benchmarks and runs them. The order in main matters: benchmark flags are
// checked first, then the sandbox is entered and the exporter started, then the parts are
// registered, and only then does anything run. The sandbox is left after the run. A failed sandbox
// or exporter costs only the export part, and the other parts still run.
constexpr const char UCI_TEXT[] = "config agent\n\toption output_json '/tmp/feed.json'\n";

constexpr int OLSR_LINKS[] = {10, 100, 1000, 10000};
constexpr int BABEL_LINES[] = {10, 100, 1000, 10000, 100000};
constexpr int RADIO_STATIONS[] = {1, 10, 100, 500};
constexpr int WIREGUARD_SIZES[][2] = {{1, 8}, {1, 128}, {4, 128}};
constexpr size_t EXPORT_BYTES[] = {1 << 10, 16 << 10, 256 << 10, 4 << 20};

// Each smoke list is the beginning of its full list, so a smoke run measures the same sizes, only
// fewer of them.
constexpr int SMOKE_OLSR_LINKS[] = {10, 100};
constexpr int SMOKE_BABEL_LINES[] = {10, 100};
constexpr int SMOKE_RADIO_STATIONS[] = {1, 10};
constexpr int SMOKE_WIREGUARD_SIZES[][2] = {{1, 8}};
constexpr size_t SMOKE_EXPORT_BYTES[] = {1 << 10, 16 << 10};

bool write_file(const char *path, const std::string &text)
{
	FILE *f = fopen(path, "wb");
	if (!f)
		return false;
	bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
	// fclose comes first in the condition so the file is closed even after a short write, and
	// because buffered data may only fail to reach the disk there. An empty text counts as
	// failure, though the file has then already been created or truncated.
	return fclose(f) == 0 && ok && !text.empty();
}

// --write-olsr=LINKS:INTERFACES:FILE, --write-olsr-node=LINKS:INTERFACES:NETWORKS:FILE and
// --write-babel=LINES:FILE; -1 when arg is none of them.
int write_input(const char *arg)
{
	int a = 0, b = 0, c = 0, n = 0;
	// %n is not counted in sscanf's result, so n > 0 is what shows that the last colon matched
	// too. For "--write-olsr=10:2:/tmp/a" the second pattern gives a = 10, b = 2 and n = 18, and
	// arg + 18 is "/tmp/a".
	if (sscanf(arg, "--write-olsr-node=%d:%d:%d:%n", &a, &b, &c, &n) == 3 && n > 0)
		return write_file(arg + n, bench::olsr_answer(a, b, c)) ? 0 : 1;
	if (sscanf(arg, "--write-olsr=%d:%d:%n", &a, &b, &n) == 2 && n > 0)
		return write_file(arg + n, bench::olsr_answer(a, b)) ? 0 : 1;
	if (sscanf(arg, "--write-babel=%d:%n", &a, &n) == 1 && n > 0)
		return write_file(arg + n, bench::babel_dump(a)) ? 0 : 1;
	return -1;
}

bool wants(const std::string &parts, const char *part)
{
	// The added commas make whole names match: "olsr,babel" becomes ",olsr,babel,", which contains
	// ",babel," but not ",bab,". Unknown names are ignored, and a space after a comma prevents a
	// match.
	std::string list = "," + parts + ",";
	return list.find(std::string(",") + part + ",") != std::string::npos;
}

bool start_exporter()
{
	struct uci_context *uci = uci_alloc_context();
	if (!uci)
		return false;
	tl_output_init(uci);
	uci_free_context(uci);
	return tl_output_is_exporting() != 0;
}

}  // namespace

int main(int argc, char **argv)
{
	bool smoke = false;
	std::string parts = "olsr,babel,radio,wireguard,export";
	std::vector<char *> rest;
	rest.push_back(argv[0]);
	for (int i = 1; i < argc; i++) {
		int written = write_input(argv[i]);
		if (written >= 0)
			return written;
		if (!strcmp(argv[i], "--smoke"))
			smoke = true;
		else if (!strncmp(argv[i], "--parts=", 8))
			parts = argv[i] + 8;
		else
			rest.push_back(argv[i]);
	}

	// The benchmark flags first: a bad one ends the program here, before there is a sandbox to
	// leave behind.
	int rest_argc = static_cast<int>(rest.size());
	// The terminating null is pushed after the count is taken, so rest has the shape of argv
	// without the null being counted as an argument.
	rest.push_back(nullptr);
	benchmark::Initialize(&rest_argc, rest.data());
	if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data()))
		return 2;

	// Before anything else runs: the namespace cannot be changed once threads run.
	bool sandboxed = false;
	bench::load_captures();
	if (wants(parts, "export")) {
		char why[256];
		// sandboxed stays true when only the exporter fails to start, so that the sandbox is still
		// left at the end.
		sandboxed = bench::sandbox_enter(UCI_TEXT, why, sizeof why);
		if (!sandboxed)
			fprintf(stderr, "tarnlet-bench: export skipped: %s\n", why);
		else if (!start_exporter())
			fprintf(stderr, "tarnlet-bench: export skipped: the exporter did not take its path\n");
	}

	if (wants(parts, "olsr")) {
		if (smoke)
			bench::register_olsr(SMOKE_OLSR_LINKS, sizeof SMOKE_OLSR_LINKS / sizeof SMOKE_OLSR_LINKS[0]);
		else
			bench::register_olsr(OLSR_LINKS, sizeof OLSR_LINKS / sizeof OLSR_LINKS[0]);
	}
	if (wants(parts, "babel")) {
		if (smoke)
			bench::register_babel(SMOKE_BABEL_LINES, sizeof SMOKE_BABEL_LINES / sizeof SMOKE_BABEL_LINES[0]);
		else
			bench::register_babel(BABEL_LINES, sizeof BABEL_LINES / sizeof BABEL_LINES[0]);
	}
#ifdef TARNLET_BENCH_RADIO
	// Without the build macro, "radio" is still accepted in --parts but registers nothing.
	if (wants(parts, "radio")) {
		if (smoke)
			bench::register_radio(SMOKE_RADIO_STATIONS, sizeof SMOKE_RADIO_STATIONS / sizeof SMOKE_RADIO_STATIONS[0]);
		else
			bench::register_radio(RADIO_STATIONS, sizeof RADIO_STATIONS / sizeof RADIO_STATIONS[0]);
	}
#endif
#ifdef TARNLET_BENCH_WIREGUARD
	if (wants(parts, "wireguard")) {
		if (smoke)
			bench::register_wireguard(SMOKE_WIREGUARD_SIZES, sizeof SMOKE_WIREGUARD_SIZES / sizeof SMOKE_WIREGUARD_SIZES[0]);
		else
			bench::register_wireguard(WIREGUARD_SIZES, sizeof WIREGUARD_SIZES / sizeof WIREGUARD_SIZES[0]);
	}
#endif
	if (sandboxed && tl_output_is_exporting()) {
		if (smoke)
			bench::register_export(SMOKE_EXPORT_BYTES, sizeof SMOKE_EXPORT_BYTES / sizeof SMOKE_EXPORT_BYTES[0]);
		else
			bench::register_export(EXPORT_BYTES, sizeof EXPORT_BYTES / sizeof EXPORT_BYTES[0]);
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (sandboxed)
		bench::sandbox_leave();
	return 0;
}

// bench-data.h - inputs of the benchmarks, generated from the captured answers: OLSR answers, Babel dumps, combined documents
#ifndef BENCH_DATA_H
#define BENCH_DATA_H

#include <stddef.h>

#include <string>

struct json_object;

namespace bench {

// The read size of a stream: what one read callback of a collector gets at most.
constexpr size_t STREAM_READ_SIZE = 4096;

// Where the captured answers are: $TL_FIXTURES, else the directory the build was configured with.
const char *fixture_dir();
// Reads the captures now, while the checkout is still in view.
void load_captures();

// An OLSR jsoninfo answer in the 0.9 layout of the capture, with `links` links and
// `interfaces` interfaces (link i lies on interface i % interfaces and names its address
// as "localIP"), and `networks` announced networks of its own (the capture's one where
// negative). Empty when the capture cannot be read.
std::string olsr_answer(int links, int interfaces, int networks = -1);

// What a current Babel daemon sends in one conversation: the header of the capture up to
// its first "ok", dump lines cycling through the capture's dump line shapes with
// addresses and ids of their own, and the closing "ok"; `lines` lines in all (at least 7).
std::string babel_dump(int lines);

// A combined output document of both collectors whose JSON text is about `bytes` long,
// built by the collectors' own code from a generated answer and dump. The caller owns it.
json_object *combined_document(size_t bytes);

// Handles one dump completely as the collector does, without its limits on entries; returns the number of data lines
// that reached the data object (neighbours and exported routes), or -1.
int babel_handle_dump(char *data, size_t length, json_object *result);

// Minor page faults of the process so far: fresh memory the kernel had to hand out and zero.
long minor_faults();

}  // namespace bench

#endif

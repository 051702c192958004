// bench-parts.h - the in-process benchmarks, each registered for a list of sizes
#ifndef BENCH_PARTS_H
#define BENCH_PARTS_H

#include <stddef.h>

namespace bench {

// OLSR answers of each number of links (and as many interfaces): collector read path against the tokener alone.
void register_olsr(const int *links, size_t count);
// Babel dumps of each number of lines: the collector's line handling against a line-end scan.
void register_babel(const int *lines, size_t count);
// nl80211 dumps of an access point with each number of stations: core.radio's acquisition
// against decoding the same replies with no JSON.
void register_radio(const int *stations, size_t count);
// Link and device dumps of each (interfaces, peers on each): core.wireguard's acquisition
// against decoding the same replies with no JSON.
void register_wireguard(const int (*sizes)[2], size_t count);
// Combined documents of about each size in bytes: the exporter against one plain write.
// Needs the fixed paths sandboxed (bench-sandbox.h).
void register_export(const size_t *bytes, size_t count);

}  // namespace bench

#endif

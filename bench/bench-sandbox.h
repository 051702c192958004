// bench-sandbox.h - a private mount namespace over the agent's fixed paths for the benchmark process
#ifndef BENCH_SANDBOX_H
#define BENCH_SANDBOX_H

#include <stddef.h>

namespace bench {

// Moves the process into a private mount namespace with a temporary directory over
// "/etc/config" holding the UCI package "tarnlet" with `uci_text`, and a fresh tmpfs
// over "/tmp" (RAM-backed, as on the router). Call before any thread starts. False,
// with the reason in why, when that cannot be done here (not root, say).
bool sandbox_enter(const char *uci_text, char *why, size_t why_size);

// Unmounts and removes what sandbox_enter made.
void sandbox_leave();

}  // namespace bench

#endif

// status.h - the agent's status of each module (its last finish, how long it took, how many finished, its period) and the exporter's build, as families
#ifndef TARNLET_EXPORTER_STATUS_H
#define TARNLET_EXPORTER_STATUS_H

#include "target.h"
#include "textbuf.h"

struct blob_attr;

namespace tl::exporter {

// The agent's method that tells each module's figures.
constexpr const char AGENT_STATUS_METHOD[] = "status";

// Writes tarnlet_exporter_build_info and, from the data attribute of the status reply (its
// children: a table per module; null when there is none), the families of each module's
// figures, for the modules of sel only when sel names some. A member missing or of another
// type leaves its sample out.
void expose_status(textbuf *out, const struct blob_attr *status, const selection *sel);

} // namespace tl::exporter

#endif

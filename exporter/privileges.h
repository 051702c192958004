// privileges.h - the switch from root to the exporter's own user, once what only root may read is read
#ifndef TARNLET_EXPORTER_PRIVILEGES_H
#define TARNLET_EXPORTER_PRIVILEGES_H

#include <stddef.h>

namespace tl::exporter {

// Runs the process as user (its uid, its primary group and no other group) for good. Started
// as that user already, nothing changes. False, with why saying what failed, when the user is
// unknown, the process may not switch to it, or root could be taken back afterwards.
bool run_as_user(const char *user, char *why, size_t why_size);

} // namespace tl::exporter

#endif

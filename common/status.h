// status.h - each module's acquisition figures (when the last one finished, how long it took, how many did) and its period
#ifndef TL_COMMON_STATUS_H
#define TL_COMMON_STATUS_H

#include "tarnlet-agent.h"

struct blob_buf;

namespace tl {

// The bounds of a period set in the configuration, in seconds.
constexpr int INTERVAL_MIN = 1;
constexpr int INTERVAL_MAX = 3600;

// Keeps figures for a module that has just been registered (its period: the record's own);
// forgets them again for one that leaves the registry.
void module_status_add(const tl_module_record *record);
void module_status_drop(const tl_module_record *record);

// Reads the periods of the "module" sections of the configuration package (option name: a
// module's name, option interval: whole seconds from INTERVAL_MIN to INTERVAL_MAX) for the
// registered modules. A bad value or an unknown module is logged once and changes nothing.
void module_status_configure(struct uci_context *uci);

// The seconds from a finish to the next start: the configured period, else the record's own.
int module_interval(const tl_module_record *record);

// An acquisition starts (the library calls the start hook) or finishes (the data is handed over).
void module_status_started(const tl_module_record *record);
void module_status_finished(const tl_module_record *record);

// Adds the table named by the module with its figures to buf; 0, or -1 when buf is full.
int module_status_put(struct blob_buf *buf, const tl_module_record *record);

}  // namespace tl

#endif

// radio-queries.h: the fixed sequence of nl80211 queries about one interface
#pragma once

#include "radio-context.h"

namespace radio {

// Runs the interface, scan, station, survey and wiphy queries in this order,
// whatever each returns. The station query needs a BSS with a status from the
// scan and the wiphy query a phy index from the interface reply; each is left
// out when that value never came. ctx must start cleared.
void radio_run_queries(radio_link *link, unsigned int ifindex, radio_context *ctx);

}  // namespace radio

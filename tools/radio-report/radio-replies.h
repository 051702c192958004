// radio-replies.h: reply handlers of the five nl80211 queries, which print the radio report lines
#pragma once

struct nl_msg;

namespace radio {

// Valid-message callbacks of libnl; arg is the run's radio_context.
// Each prints its report lines on standard output and returns NL_SKIP.
int handle_interface(struct nl_msg *msg, void *arg);
int handle_scan(struct nl_msg *msg, void *arg);
int handle_station(struct nl_msg *msg, void *arg);
int handle_survey(struct nl_msg *msg, void *arg);
int handle_wiphy(struct nl_msg *msg, void *arg);

}  // namespace radio

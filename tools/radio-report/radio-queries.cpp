// radio-queries.cpp: the fixed sequence of nl80211 queries about one interface
#include "radio-queries.h"

#include <linux/nl80211.h>
#include <netlink/netlink.h>

#include "radio-replies.h"
#include "radio-request.h"

namespace radio {

// Sends the requests one after another over one link, with ctx carrying what the interface and
// scan handlers learn to the later steps. Results of radio_request are dropped, so a failed query
// does not stop the rest.
void radio_run_queries(radio_link *link, unsigned int ifindex, radio_context *ctx)
{
	radio_request(link, ifindex, NL80211_CMD_GET_INTERFACE, 0, handle_interface, ctx, nullptr, 0);
	radio_request(link, ifindex, NL80211_CMD_GET_SCAN, NLM_F_DUMP, handle_scan, ctx, nullptr, 0);
	if (ctx->have_bssid)
		radio_request(link, ifindex, NL80211_CMD_GET_STATION, 0, handle_station, ctx, put_bssid, 0);
	radio_request(link, ifindex, NL80211_CMD_GET_SURVEY, NLM_F_DUMP, handle_survey, ctx, nullptr, 0);
	if (ctx->have_phy)
		radio_request(link, ctx->phy_index, NL80211_CMD_GET_WIPHY, 0, handle_wiphy, ctx, nullptr, 1);
}

}  // namespace radio

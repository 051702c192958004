// fuzz_radio_data.cpp: libFuzzer target feeding arbitrary (nested) attributes to core.radio's data object
//
// Input: as fuzz-radio-replies (one selector byte, low three bits the reply kind:
// 0 interface, 1 scan, 2 station, 3 survey, 4 wiphy; then the attributes after the
// generic netlink header). The reply goes to the interface of an acquisition that
// has one listed already, and the data object is written out as JSON text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <json-c/json.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include "radio-data.h"

namespace {

struct nl_msg *message(const uint8_t *attrs, size_t len)
{
	// Exactly as large as the reply, so that a read past it is seen.
	struct nl_msg *msg = nlmsg_alloc_size(NLMSG_HDRLEN + GENL_HDRLEN + NLMSG_ALIGN(len));
	if (!msg)
		return nullptr;
	if (!genlmsg_put(msg, 0, 0, 0x1c, 0, 0, 0, 0) ||
	    (len && nlmsg_append(msg, const_cast<uint8_t *>(attrs), len, NLMSG_ALIGNTO) < 0)) {
		nlmsg_free(msg);
		return nullptr;
	}
	return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace radio_module;
	if (size < 1 || size > 65000)
		return 0;
	struct nl_msg *msg = message(data + 1, size - 1);
	struct nl_msg *iface = nlmsg_alloc();
	if (!msg || !iface) {
		nlmsg_free(msg);
		nlmsg_free(iface);
		return 0;
	}
	genlmsg_put(iface, 0, 0, 0x1c, 0, 0, NL80211_CMD_NEW_INTERFACE, 0);
	nla_put_u32(iface, NL80211_ATTR_IFINDEX, 3);
	nla_put_string(iface, NL80211_ATTR_IFNAME, "wlan0");
	nla_put_u32(iface, NL80211_ATTR_WIPHY, 0);

	radio_data d;
	if (radio_data_init(&d) == 0) {
		radio_data_interface(iface, &d);
		d.current = 0;
		d.current_wiphy = 0;
		switch ((data[0] & 7) % 5) {
		case 0:
			radio_data_interface(msg, &d);
			break;
		case 1:
			radio_data_scan(msg, &d);
			break;
		case 2:
			radio_data_stations_begin(&d);
			radio_data_station(msg, &d);
			radio_data_station(msg, &d);
			radio_data_stations_end(&d, true);
			break;
		case 3:
			radio_data_survey(msg, &d);
			break;
		default:
			radio_data_wiphy(msg, &d);
			break;
		}
		json_object *result = json_object_new_object();
		radio_data_finish(&d, result);
		json_object_to_json_string(result);
		json_object_put(result);
	}
	nlmsg_free(iface);
	nlmsg_free(msg);
	return 0;
}

// fuzz_radio_replies.cpp: libFuzzer target feeding arbitrary (nested) attributes to the radio-report reply handlers
//
// Input: one selector byte (low three bits: the handler, 0 interface to
// 4 wiphy; bit 4: the interface reply had an SSID), then the attributes that
// follow the generic netlink header of the reply.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include "radio-context.h"
#include "radio-replies.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The handlers print their lines; the fuzzer needs only their reads checked.
	if (!freopen("/dev/null", "w", stdout))
		return 0;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65000)
		return 0;
	using handler_fn = int (*)(struct nl_msg *, void *);
	static const handler_fn handlers[] = {
		radio::handle_interface, radio::handle_scan, radio::handle_station,
		radio::handle_survey, radio::handle_wiphy,
	};
	uint8_t selector = data[0];
	size_t len = size - 1;

	// Exactly as large as the reply, so that a read past it is seen.
	struct nl_msg *msg = nlmsg_alloc_size(NLMSG_HDRLEN + GENL_HDRLEN + NLMSG_ALIGN(len));
	if (!msg)
		return 0;
	if (!genlmsg_put(msg, 0, 0, 0x1c, 0, 0, 0, 0) ||
	    (len && nlmsg_append(msg, const_cast<uint8_t *>(data + 1), len, NLMSG_ALIGNTO) < 0)) {
		nlmsg_free(msg);
		return 0;
	}

	radio::radio_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	ctx.essid_seen = (selector & 0x10) ? 1 : 0;
	strcpy(ctx.ifname, "wlan0");
	handlers[(selector & 7) % 5](msg, &ctx);
	nlmsg_free(msg);
	return 0;
}

// fuzz_netdev_dump.cpp - libFuzzer target: arbitrary datagrams through the rtnetlink dump parsing
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sys/socket.h>

#include <vector>

#include "netdev-dump.h"

namespace {

void check_link(void *, const netdev_link *link)
{
	size_t length = strnlen(link->name, sizeof link->name);
	if (!link->has_name || length == 0 || length >= sizeof link->name)
		abort();
}

void check_address(void *, const netdev_address *address)
{
	if ((address->family != AF_INET && address->family != AF_INET6) || address->prefix_length > 255)
		abort();
}

constexpr netdev_sink SINK = {check_link, check_address, nullptr};

} // namespace

/* The input is one datagram as the kernel would deliver it, read into an aligned buffer. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1);
	memcpy(buffer.data(), data, size);
	for (uint32_t seq = 1; seq <= 2; seq++) {
		int step = netdev_dump_parse(buffer.data(), size, seq, &SINK);
		if (step != NETDEV_DUMP_MORE && step != NETDEV_DUMP_DONE && step != NETDEV_DUMP_FAILED)
			abort();
	}
	return 0;
}

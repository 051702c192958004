// babel-link-local.cpp - the node's IPv6 link-local addresses, from the kernel's interface list
#include "babel-link-local.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <json-c/json.h>

#include "tarnlet-json.h"

namespace {

/* fe80::/10: the first 16-bit group masked with ffc0 is fe80. */
bool is_link_local(const sockaddr_in6 *address)
{
	const uint8_t *bytes = address->sin6_addr.s6_addr;
	unsigned group = (unsigned)bytes[0] << 8 | bytes[1];
	return (group & 0xffc0) == 0xfe80;
}

} // namespace

extern "C" int babel_link_local_add(json_object *list)
{
	ifaddrs *all;
	if (getifaddrs(&all) != 0)
		return -1;

	for (const ifaddrs *i = all; i; i = i->ifa_next) {
		if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != AF_INET6)
			continue;
		if (!is_link_local(reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)))
			continue;
		char host[NI_MAXHOST];
		if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in6), host, sizeof host, nullptr, 0,
				NI_NUMERICHOST) != 0)
			continue;
		tl_json_append(json_object_new_string(host), list);
	}

	freeifaddrs(all);
	return 0;
}

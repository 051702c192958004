// bus_ids.cpp - ids of clients, objects and types: random, at least 1024, unique within their kind
#include "bus_registry.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <ubusmsg.h>
}

namespace busd {

namespace {

// Used only when the kernel gives no random bytes.
uint32_t fallback_random()
{
	static uint32_t state;
	if (!state) {
		timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		state = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16 ^ 0x9e3779b9u;
	}
	state ^= state << 13;
	state ^= state >> 17;
	state ^= state << 5;
	return state;
}

} // namespace

uint32_t new_id(avl_tree *tree)
{
	for (;;) {
		uint32_t id = 0;
		if (getrandom(&id, sizeof(id), GRND_NONBLOCK) != sizeof(id))
			id = fallback_random();
		if (id < UBUS_SYSTEM_OBJECT_MAX)
			continue;
		if (!avl_find(tree, &id))
			return id;
	}
}

} // namespace busd

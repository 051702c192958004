// tlbuspeer.h - what the tests' programs in a daemon's place on the bus share: an object's record, and serving objects until the end
#pragma once

#include <stdio.h>

#include <libubus.h>

namespace tltest {

// The record of an object of path with type's methods (every member given, as C++ wants it).
inline ubus_object bus_object(const char *path, ubus_object_type *type)
{
	return ubus_object{
		.avl = {},
		.name = path,
		.id = 0,
		.path = nullptr,
		.type = type,
		.subscribe_cb = nullptr,
		.has_subscribers = false,
		.methods = type->methods,
		.n_methods = type->n_methods,
	};
}

// Connects to the bus at socket, publishes the objects, prints "ready" and serves them until
// the loop ends (the peer is killed); 1 when the bus or an object is refused.
inline int serve_objects(const char *socket, ubus_object *const *objects, size_t n)
{
	ubus_context *ctx = ubus_connect(socket);
	if (!ctx)
		return 1;
	ubus_add_uloop(ctx);
	for (size_t i = 0; i < n; i++) {
		if (ubus_add_object(ctx, objects[i]) != 0) {
			ubus_free(ctx);
			return 1;
		}
	}
	printf("ready\n");
	fflush(stdout);
	uloop_run();
	ubus_free(ctx);
	return 0;
}

} // namespace tltest

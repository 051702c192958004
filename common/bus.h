// bus.h - registration of the bus object "tarnlet.agent" that serves the modules' data
#ifndef TL_COMMON_BUS_H
#define TL_COMMON_BUS_H

struct ubus_context;

namespace tl {

// Publishes the object on the bus; the result of ubus_add_object (0 on success). When the bus
// refuses it, the reason is logged and kept for tl_bus_refusal.
int bus_register(struct ubus_context *bus);

}  // namespace tl

#endif

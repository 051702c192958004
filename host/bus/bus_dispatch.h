// bus_dispatch.h - what the bus daemon does with each message a client sends
#pragma once

#include "bus_client.h"
#include "bus_message.h"

namespace busd {

// Handles one decoded message of cl; fd is a descriptor that came with it (or -1) and is
// forwarded or closed. cl may be dropped on return.
void dispatch(client *cl, const message *msg, int fd);

} // namespace busd

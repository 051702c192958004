// bus_listener.h - the bus daemon's listening socket: safe creation, accepting, peer identities
#pragma once

namespace busd {

// Creates the socket at path (mode 0660; a stale socket is replaced, anything else that is
// not a socket is left alone and makes this fail) and starts accepting. 0 or -1.
int listener_open(const char *path);

// Stops accepting and removes the socket file, if it is still the one we created.
void listener_close();

} // namespace busd

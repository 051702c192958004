// listen.h - the sockets the exporter listens on: address literals, and the addresses of netifd interfaces, followed through the bus
#ifndef TARNLET_EXPORTER_LISTEN_H
#define TARNLET_EXPORTER_LISTEN_H

#include <stddef.h>

extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include "agent.h"
#include "config.h"
#include "server.h"

namespace tl::exporter {

// An interface's addresses are asked for again this often: a new one is listened on, one that
// went is given up, within this time. (netifd's object network.interface.<name>, method status.)
constexpr int INTERFACE_POLL_MS = 5000;
constexpr const char INTERFACE_OBJECT_PREFIX[] = "network.interface.";
constexpr const char INTERFACE_METHOD[] = "status";
// Sockets listened on at once (every address of every value of listen_address).
constexpr size_t LISTEN_SOCKETS_MAX = 16;

struct listen_set;

// One value of listen_address.
struct listen_entry {
	listen_set *set;
	const char *name;		// the value as configured
	bool interface;
	agent_waiter poll;		// the interface's status call
	struct uloop_timeout timer;	// the next one
	int told;			// the last state logged, so that each is logged once
	char object[AGENT_PATH_MAX];
};

struct listen_socket {
	struct list_head list;
	struct uloop_fd fd;
	listen_set *set;
	const listen_entry *entry;
	bool seen;			// among the addresses of the interface's last answer
	char address[64];
};

struct listen_set {
	server *srv;
	agent_link *agent;
	char port[8];
	struct list_head sockets;	// listen_socket.list
	size_t n_sockets;
	listen_entry entries[LISTEN_MAX];
	size_t n_entries;
};

// Listens on every literal of the configuration at once (false, with the literal in *failed,
// when one cannot be listened on) and asks for the interfaces' addresses from the loop on.
bool listen_start(listen_set *set, server *srv, agent_link *agent, const exporter_config *config,
		  const char **failed);
// Closes every socket and stops following the interfaces.
void listen_stop(listen_set *set);

} // namespace tl::exporter

#endif

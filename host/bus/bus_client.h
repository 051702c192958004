// bus_client.h - one connection to the bus daemon: message assembly, bounded output queue, dropping
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/blob.h>
}

#include "bus_acl.h"

namespace busd {

// A message (or its unsent rest) waiting for the client's socket to drain.
struct out_chunk {
	list_head link;
	size_t len;
	size_t off;
	int fd;		// descriptor that goes with the chunk's first byte, or -1
	unsigned char data[];
};

struct client {
	avl_node node;		// in the registry's clients, keyed by id
	uint32_t id;
	uloop_fd sock;
	identity who;		// the peer's user and groups, for the ACL and forwarded calls

	// Message being received: first the frame head, then the whole message.
	unsigned char head[12];
	size_t head_got;
	unsigned char *msg;
	size_t msg_len;
	size_t msg_got;
	int rx_fd;

	list_head out;		// out_chunk queue
	size_t out_bytes;

	list_head objects;	// objects owned (object::owner_link)

	bool dead;
	list_head dead_link;
};

// Most bytes queued for a client that does not read. A message that finds the queue empty is
// sent at once (what the socket does not take is queued, whatever its size); one that finds it
// not empty is queued only if the queue stays within the limit, else silently dropped. The
// client is never disconnected for it, so a slow reader may see a call's STATUS without the
// DATA that went before it.
constexpr size_t out_queue_limit = 1048576;

// Messages handled per readiness callback, so that one busy client cannot starve the others.
constexpr int read_budget = 32;

// Takes over a connected socket and its peer's identity (released here on failure too); sends
// HELLO. null on failure.
client *client_create(int fd, identity *who);

// Sends a message (header fields in host order). A descriptor is passed along and closed here.
void client_send(client *cl, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root, int fd);

// Disconnects: removes its objects (callers waiting on them hear nothing). The memory is
// released later, outside any callback that may still hold the client.
void client_drop(client *cl);

// Drops every client (daemon shut-down) and releases all that were dropped.
void client_drop_all();
void client_reap();

} // namespace busd

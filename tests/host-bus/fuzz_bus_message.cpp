// fuzz_bus_message.cpp - libFuzzer target: the bus daemon's framing, decoding and handling of client messages
//
// Input: a 2-byte big-endian word (bit 15: slow readers; the rest: a length n), then n bytes sent
// by client A, then the bytes sent by client B. Both are connected through socket pairs to a daemon core that runs in this
// process; their messages are fed in turns, one message each, so that one can answer what
// the other asked. Ids are handed out in order from 1024 (A = 1024, B = 1025, then types and
// objects as they are created), so that inputs can name them. Slow readers read nothing until
// every message has been fed, and the daemon's end of their sockets has the smallest send buffer:
// the daemon's replies then go out in parts, wait in its queue and are flushed as the sockets drain.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus_client.h"
#include "bus_dispatch.h"
#include "bus_message.h"
#include "bus_registry.h"

namespace busd {

uint32_t next_id;

uint32_t new_id(avl_tree *tree)
{
	for (;;) {
		uint32_t id = next_id++;
		if (!avl_find(tree, &id))
			return id;
	}
}

} // namespace busd

namespace {

struct peer {
	int fd = -1;		// the client's end
	busd::client *cl = nullptr;
	const uint8_t *data = nullptr;
	size_t len = 0;
	size_t off = 0;
};

void drain(int fd)
{
	char buf[65536];
	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
	}
}

// Writes the next message (or the unframeable rest) of p to the daemon and lets it read.
bool feed_one(peer &p)
{
	if (p.off >= p.len || !p.cl || p.cl->dead)
		return false;
	size_t rest = p.len - p.off;
	size_t n = rest;
	if (rest >= busd::frame_head_len) {
		size_t framed = busd::frame_length(p.data + p.off);
		if (framed && framed <= rest)
			n = framed;
	}
	if (send(p.fd, p.data + p.off, n, MSG_NOSIGNAL) != ssize_t(n))
		return false;
	p.off += n;
	p.cl->sock.cb(&p.cl->sock, ULOOP_READ);
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool loop_ready = uloop_init() == 0;
	if (!loop_ready || size < 2)
		return 0;

	// The decoder alone, on the whole input.
	if (size >= busd::frame_head_len) {
		uint8_t *copy = static_cast<uint8_t *>(malloc(size));
		memcpy(copy, data, size);
		size_t framed = busd::frame_length(copy);
		busd::message m;
		if (framed && framed <= size && busd::decode_message(copy, framed, &m) &&
		    m.attr[UBUS_ATTR_SIGNATURE])
			busd::signature_valid(m.attr[UBUS_ATTR_SIGNATURE]);
		free(copy);
	}

	bool slow = data[0] & 0x80;
	size_t a_len = size_t(data[0] & 0x7f) << 8 | data[1];
	data += 2;
	size -= 2;
	if (a_len > size)
		a_len = size;

	busd::next_id = 1024;
	busd::registry_init();
	peer peers[2];
	for (peer &p : peers) {
		// The second peer is of another user, whom no ACL grants anything: its lookups are
		// filtered and its publishing and calls refused.
		bool root = &p == &peers[0];
		int sp[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) < 0)
			return 0;
		int big = 1 << 20;
		setsockopt(sp[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
		p.fd = sp[1];
		fcntl(p.fd, F_SETFL, O_NONBLOCK);
		int small = 1;
		if (slow)
			setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
		busd::identity who = {};
		who.uid = root ? 0 : 4242;
		who.user = strdup(root ? "root" : "someone");
		who.group = strdup(root ? "root" : "others");
		p.cl = busd::client_create(sp[0], &who);
		if (!p.cl)
			close(sp[0]);
	}
	peers[0].data = data;
	peers[0].len = a_len;
	peers[1].data = data + a_len;
	peers[1].len = size - a_len;

	for (bool more = true; more;) {
		more = false;
		for (peer &p : peers) {
			more |= feed_one(p);
			for (peer &q : peers)
				if (!slow)
					drain(q.fd);
		}
	}
	// What waits in the daemon's queues goes out as the clients read.
	for (int round = 0; round < 4096; round++) {
		bool queued = false;
		for (peer &p : peers) {
			drain(p.fd);
			if (p.cl && !p.cl->dead && !list_empty(&p.cl->out)) {
				p.cl->sock.cb(&p.cl->sock, ULOOP_WRITE);
				queued = true;
			}
		}
		if (!queued)
			break;
	}
	// Whatever a client left unread is read now; then both hang up.
	for (peer &p : peers) {
		for (int i = 0; i < 64 && p.cl && !p.cl->dead; i++) {
			int pending = 0;
			if (ioctl(p.cl->sock.fd, FIONREAD, &pending) < 0 || pending == 0)
				break;
			p.cl->sock.cb(&p.cl->sock, ULOOP_READ);
			drain(p.fd);
		}
		close(p.fd);
		if (p.cl && !p.cl->dead)
			p.cl->sock.cb(&p.cl->sock, ULOOP_READ);
	}
	busd::registry_free();
	return 0;
}

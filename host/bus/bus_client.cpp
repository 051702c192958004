// bus_client.cpp - one connection to the bus daemon: message assembly, bounded output queue, dropping
#include "bus_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bus_dispatch.h"
#include "bus_message.h"
#include "bus_registry.h"

namespace busd {

namespace {

// ULOOP_ERROR_CB makes uloop report a socket error to client_cb rather than quietly stop watching,
// so the client still gets dropped. Reading stays on in both sets; write events are wanted only
// while chunks are queued.
constexpr unsigned watch_read = ULOOP_READ | ULOOP_ERROR_CB;
constexpr unsigned watch_write = ULOOP_READ | ULOOP_WRITE | ULOOP_ERROR_CB;

void close_fd(int fd)
{
	if (fd >= 0)
		close(fd);
}

// Keeps the first descriptor of a control message in *fd, closes the rest.
void take_fds(msghdr *m, int *fd)
{
	// Since *fd is the client's rx_fd and outlives one receive, a message that arrives in pieces
	// still keeps just its first descriptor.
	for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// cmsg_len counts the control header too: two descriptors give CMSG_LEN(8) - CMSG_LEN(0) =
		// 8 bytes, so n is 2.
		size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < n; i++) {
			int got;
			memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			if (*fd < 0)
				*fd = got;
			else
				close(got);
		}
	}
}

// One non-blocking receive into buf: bytes read, 0 at end of stream, -1 when nothing is
// waiting, -2 on error.
ssize_t receive(client *cl, void *buf, size_t len)
{
	for (;;) {
		iovec iov = { buf, len };
		alignas(cmsghdr) char cbuf[CMSG_SPACE(4 * sizeof(int))];
		msghdr m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		ssize_t n = recvmsg(cl->sock.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (n >= 0) {
			take_fds(&m, &cl->rx_fd);
			return n;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return -1;
		return -2;
	}
}

// One non-blocking send of data (with fd on its first byte): bytes sent, -1 when the socket
// is full, -2 on error.
ssize_t transmit(int sock, const iovec *iov, int iovcnt, int fd)
{
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	msghdr m = {};
	m.msg_iov = const_cast<iovec *>(iov);
	m.msg_iovlen = static_cast<size_t>(iovcnt);
	if (fd >= 0) {
		memset(cbuf, 0, sizeof(cbuf));
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		cmsghdr *c = CMSG_FIRSTHDR(&m);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &fd, sizeof(int));
	}
	for (;;) {
		// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, returned as -2, where
		// SIGPIPE would by default end the daemon.
		ssize_t n = sendmsg(sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n >= 0)
			return n;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return -1;
		return -2;
	}
}

// Sends queued chunks oldest first until the queue is empty or the socket is full. It may drop cl,
// so the caller has to check dead afterwards.
void flush(client *cl)
{
	while (!list_empty(&cl->out)) {
		out_chunk *o = list_first_entry(&cl->out, out_chunk, link);
		iovec iov = { o->data + o->off, o->len - o->off };
		ssize_t n = transmit(cl->sock.fd, &iov, 1, o->fd);
		if (n == -1)
			return;
		if (n < 0) {
			client_drop(cl);
			return;
		}
		// The descriptor travelled with the first byte; clearing it keeps the rest of a partly
		// sent chunk from sending or closing it again.
		close_fd(o->fd);
		o->fd = -1;
		o->off += static_cast<size_t>(n);
		cl->out_bytes -= static_cast<size_t>(n);
		if (o->off < o->len)
			return;
		list_del(&o->link);
		free(o);
	}
	// With nothing queued, write events must go off, or a writable socket would wake the loop
	// continuously.
	uloop_fd_add(&cl->sock, watch_read);
}

// Reads what has arrived; hands every complete message to the dispatcher.
void receive_messages(client *cl)
{
	// Only complete messages use up the budget. Input left over when it runs out is still
	// readable, so uloop calls back for it.
	for (int handled = 0; handled < read_budget && !cl->dead;) {
		ssize_t n;
		// The head is read alone because it gives the frame's length; asking for more could
		// swallow the start of the next message.
		if (!cl->msg) {
			n = receive(cl, cl->head + cl->head_got, sizeof(cl->head) - cl->head_got);
			if (n > 0) {
				cl->head_got += static_cast<size_t>(n);
				if (cl->head_got < sizeof(cl->head))
					continue;
				size_t len = frame_length(cl->head);
				if (!len) {
					client_drop(cl);
					return;
				}
				cl->msg = static_cast<unsigned char *>(malloc(len));
				if (!cl->msg) {
					client_drop(cl);
					return;
				}
				memcpy(cl->msg, cl->head, sizeof(cl->head));
				cl->msg_len = len;
				cl->msg_got = sizeof(cl->head);
			}
		} else {
			n = receive(cl, cl->msg + cl->msg_got, cl->msg_len - cl->msg_got);
			if (n > 0)
				cl->msg_got += static_cast<size_t>(n);
		}
		if (n == -1)
			return;
		if (n == 0 || n == -2) {
			client_drop(cl);
			return;
		}
		// A frame of 40 bytes arrives here with msg_got 12 and goes round again for the other 28.
		// One that is all head is complete already, so receive is never asked for zero bytes,
		// whose result would look like end of stream.
		if (cl->msg_got < cl->msg_len)
			continue;

		// The message now belongs to the dispatcher, which may even drop this client.
		unsigned char *buf = cl->msg;
		size_t len = cl->msg_len;
		int fd = cl->rx_fd;
		// Cleared before dispatch: if that drops the client, release must not find the buffer
		// freed below or a descriptor already handed over.
		cl->msg = nullptr;
		cl->msg_len = cl->msg_got = cl->head_got = 0;
		cl->rx_fd = -1;
		message m;
		if (decode_message(buf, len, &m))
			dispatch(cl, &m, fd);
		else
			close_fd(fd);
		free(buf);
		handled++;
	}
}

void client_cb(uloop_fd *u, unsigned int events)
{
	client *cl = container_of(u, client, sock);
	if (events & ULOOP_WRITE)
		flush(cl);
	// End of stream and errors also go through reading, so messages that came before the close are
	// handled before receive reports it and the client is dropped.
	if (!cl->dead && ((events & ULOOP_READ) || u->eof || u->error))
		receive_messages(cl);
}

void release(client *cl)
{
	while (!list_empty(&cl->out)) {
		out_chunk *o = list_first_entry(&cl->out, out_chunk, link);
		list_del(&o->link);
		close_fd(o->fd);
		free(o);
	}
	// Ends only because object_destroy takes the object off its owner's list.
	while (!list_empty(&cl->objects)) {
		object *obj = list_first_entry(&cl->objects, object, owner_link);
		object_destroy(obj);
	}
	close_fd(cl->rx_fd);
	free(cl->msg);
	identity_free(&cl->who);
	free(cl);
}

} // namespace

client *client_create(int fd, identity *who)
{
	client *cl = static_cast<client *>(calloc(1, sizeof(*cl)));
	if (!cl) {
		identity_free(who);
		return nullptr;
	}
	cl->who = *who;
	// The names now belong to the client; zeroing the source leaves one owner for the pointers. On
	// failure fd stays open and is the caller's to close.
	memset(who, 0, sizeof(*who));
	INIT_LIST_HEAD(&cl->out);
	INIT_LIST_HEAD(&cl->objects);
	INIT_LIST_HEAD(&cl->dead_link);
	cl->rx_fd = -1;
	cl->sock.fd = fd;
	cl->sock.cb = client_cb;
	cl->id = new_id(&reg.clients);
	// The tree key points into the client itself, so neither the struct nor its id may change
	// place or value while it is in the tree.
	cl->node.key = &cl->id;
	if (uloop_fd_add(&cl->sock, watch_read) < 0) {
		identity_free(&cl->who);
		free(cl);
		return nullptr;
	}
	avl_insert(&reg.clients, &cl->node);

	blob_buf_init(&reg.buf, 0);
	client_send(cl, UBUS_MSG_HELLO, 0, cl->id, reg.buf.head, -1);
	return cl;
}

void client_send(client *cl, uint8_t type, uint16_t seq, uint32_t peer, const blob_attr *root, int fd)
{
	if (cl->dead) {
		close_fd(fd);
		return;
	}
	ubus_msghdr hdr;
	hdr.version = 0;
	hdr.type = type;
	hdr.seq = htons(seq);
	hdr.peer = htonl(peer);
	size_t root_len = blob_raw_len(root);
	size_t len = sizeof(hdr) + root_len;
	size_t done = 0;

	// Direct sending is allowed only with an empty queue; otherwise this message would overtake
	// older ones or land in the middle of a half-sent one.
	if (list_empty(&cl->out)) {
		iovec iov[2] = { { &hdr, sizeof(hdr) }, { const_cast<blob_attr *>(root), root_len } };
		ssize_t n = transmit(cl->sock.fd, iov, 2, fd);
		if (n == -2) {
			close_fd(fd);
			client_drop(cl);
			return;
		}
		if (n > 0) {
			done = static_cast<size_t>(n);
			close_fd(fd);	// it went out with the first byte
			fd = -1;
		}
		if (done == len)
			return;
	} else if (cl->out_bytes + len > out_queue_limit) {
		// This client does not read what it is sent: the message is lost, the client stays.
		close_fd(fd);
		return;
	}

	out_chunk *o = static_cast<out_chunk *>(malloc(sizeof(out_chunk) + len - done));
	if (!o) {
		close_fd(fd);
		client_drop(cl);
		return;
	}
	o->len = len - done;
	o->off = 0;
	o->fd = fd;
	unsigned char *p = o->data;
	// Example with an 8-byte header and a 100-byte root: after 5 bytes sent, the chunk holds 3
	// header bytes and the whole root; after 50, it holds the last 58 bytes, starting at root +
	// 42.
	if (done < sizeof(hdr)) {
		memcpy(p, reinterpret_cast<unsigned char *>(&hdr) + done, sizeof(hdr) - done);
		p += sizeof(hdr) - done;
		memcpy(p, root, root_len);
	} else {
		memcpy(p, reinterpret_cast<const unsigned char *>(root) + (done - sizeof(hdr)), len - done);
	}
	// Must be read before the chunk is added. A queue that already held something has write events
	// on.
	bool was_empty = list_empty(&cl->out);
	list_add_tail(&o->link, &cl->out);
	cl->out_bytes += o->len;
	if (was_empty)
		uloop_fd_add(&cl->sock, watch_write);
}

void client_drop(client *cl)
{
	if (cl->dead)
		return;
	// Set before anything else, so that a client_send to this client during the teardown only
	// closes its descriptor and a nested drop returns at once.
	cl->dead = true;
	uloop_fd_delete(&cl->sock);
	close(cl->sock.fd);
	cl->sock.fd = -1;
	avl_delete(&reg.clients, &cl->node);
	list_add_tail(&cl->dead_link, &reg.dead_clients);
	// A zero timeout puts the release on a later turn of the loop, since functions up the stack,
	// such as receive_messages, still read cl->dead.
	uloop_timeout_set(&reg.reaper, 0);

	// Retiring keeps every object on this list until the client is released.
	object *obj;
	list_for_each_entry(obj, &cl->objects, owner_link)
		object_retire(obj);
}

void client_reap()
{
	while (!list_empty(&reg.dead_clients)) {
		client *cl = list_first_entry(&reg.dead_clients, client, dead_link);
		list_del(&cl->dead_link);
		release(cl);
	}
}

void client_drop_all()
{
	// Each drop removes the client from the tree, so taking the first one repeatedly reaches them
	// all; the reap then frees them without waiting for the timer.
	while (!avl_is_empty(&reg.clients)) {
		client *cl = nullptr;
		cl = avl_first_element(&reg.clients, cl, node);
		client_drop(cl);
	}
	client_reap();
}

} // namespace busd

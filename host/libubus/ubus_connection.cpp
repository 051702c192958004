// ubus_connection.cpp - the bus connection: connect, hello, incoming traffic, loss, reconnect, free
#include "ubus_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libubox/usock.h>
}

namespace ubus {

namespace {

// Reads exactly len bytes from a blocking socket.
bool read_exact(int fd, void *buf, size_t len)
{
	size_t got = 0;
	while (got < len) {
		ssize_t n = recv(fd, static_cast<char *>(buf) + got, len - got, 0);
		if (n > 0) {
			got += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		// End of stream (n == 0) ends up here as well as a real error, so a partly filled buffer
		// counts as failure.
		return false;
	}
	return true;
}

// Opens the socket and takes the daemon's HELLO; the descriptor or -1.
int open_bus(const char *path, uint32_t *raw_id)
{
	int fd = usock(USOCK_UNIX, path ? path : UBUS_UNIX_SOCKET, nullptr);
	if (fd < 0)
		return -1;

	// The root attribute's header holds the length of the rest, so these fixed bytes must be read
	// before anything else.
	unsigned char head[sizeof(ubus_msghdr) + sizeof(blob_attr)];
	ubus_msghdr hdr;
	if (!read_exact(fd, head, sizeof(head)))
		goto fail;
	memcpy(&hdr, head, sizeof(hdr));
	{
		blob_attr *root = reinterpret_cast<blob_attr *>(head + sizeof(hdr));
		size_t len = blob_raw_len(root);
		if (hdr.version != 0 || hdr.type != UBUS_MSG_HELLO || ntohl(hdr.peer) <= UBUS_CLIENT_ID_CHANNEL ||
		    len < sizeof(blob_attr) || blob_pad_len(root) > UBUS_MAX_MSGLEN)
			goto fail;
		// A hello carries nothing we use; skip whatever it holds.
		char skip[256];
		// Skips in pieces of at most 256 bytes: a rest of 600 is read as 256, 256 and 88.
		for (size_t rest = len - sizeof(blob_attr); rest;) {
			size_t n = rest < sizeof(skip) ? rest : sizeof(skip);
			if (!read_exact(fd, skip, n))
				goto fail;
			rest -= n;
		}
	}
	// The switch to non-blocking comes after the hello, because read_exact treats EAGAIN as
	// failure. From here on next_msg depends on EAGAIN to learn that nothing is waiting.
	if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
		goto fail;
	*raw_id = hdr.peer;
	return fd;
fail:
	close(fd);
	return -1;
}

void default_connection_lost(ubus_context *ctx)
{
	// A socket that was not registered with uloop does not end the loop.
	if (ctx->sock.registered)
		uloop_end();
}

} // namespace

// Takes over fd: it goes to process_reply, into the queued copy, or is closed here.
void process_msg(ubus_context *ctx, ubus_msghdr *hdr, blob_attr *root, int fd)
{
	switch (hdr->type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		process_reply(ctx, hdr, root, fd);
		return;
	case UBUS_MSG_INVOKE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY: {
		// Calls of our objects run outside synchronous requests, in arrival order.
		size_t len = blob_raw_len(root);
		// root points into the receive buffer, which the next message overwrites, so the whole
		// attribute is copied behind the queue entry.
		queued_msg *q = static_cast<queued_msg *>(malloc(sizeof(queued_msg) + len));
		if (!q) {
			if (fd >= 0)
				close(fd);
			return;
		}
		q->fd = fd;
		q->hdr = *hdr;
		memcpy(q->data, root, len);
		list_add_tail(&q->list, &ctx->pending);
		// A non-zero stack_depth means ubus_complete_request is waiting further up the stack; the
		// message then stays queued until a later process_pending.
		if (!ctx->stack_depth)
			process_pending(ctx);
		return;
	}
	case UBUS_MSG_MONITOR:
		if (ctx->monitor_cb)
			ctx->monitor_cb(ctx, ntohs(hdr->seq), root);
		break;
	default:
		break;
	}
	if (fd >= 0)
		close(fd);
}

void handle_data(uloop_fd *u, unsigned int)
{
	ubus_context *ctx = container_of(u, ubus_context, sock);
	bool interrupted = false;
	int fd;
	while (next_msg(ctx, &fd)) {
		process_msg(ctx, &ctx->msgbuf.hdr, ctx->msgbuf.data, fd);
		// A callback may have asked the loop to stop. Messages not yet read stay in the socket,
		// and the handling of a lost connection below is skipped.
		if (uloop_cancelled || ctx->cancel_poll) {
			interrupted = true;
			break;
		}
	}
	if (!ctx->stack_depth)
		process_pending(ctx);
	if (!interrupted && ctx->sock.eof) {
		// Outstanding requests are completed before connection_lost runs, so that handler starts
		// with the old asynchronous requests already off the list.
		fail_requests(ctx, UBUS_STATUS_TIMEOUT);
		if (ctx->connection_lost)
			ctx->connection_lost(ctx);
	}
}

} // namespace ubus

using namespace ubus;

extern "C" {

UBUS_API int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	memset(ctx, 0, sizeof(*ctx));
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	avl_init(&ctx->objects, cmp_id, false, nullptr);
	// Zero is a valid descriptor, so the cleared field must become -1; a failed connect then
	// leaves nothing for ubus_shutdown to close.
	ctx->sock.fd = -1;
	ctx->sock.cb = handle_data;
	ctx->pending_timer.cb = pending_timer_cb;
	ctx->connection_lost = default_connection_lost;

	if (uloop_init() < 0)
		return -1;
	uint32_t raw_id;
	int fd = open_bus(path, &raw_id);
	if (fd < 0)
		return -1;
	ctx->sock.fd = fd;
	// Kept as it came from the header, in network byte order.
	ctx->local_id = raw_id;
	return 0;
}

UBUS_API struct ubus_context *ubus_connect(const char *path)
{
	ubus_context *ctx = static_cast<ubus_context *>(calloc(1, sizeof(*ctx)));
	if (!ctx)
		return nullptr;
	if (ubus_connect_ctx(ctx, path)) {
		free(ctx);
		return nullptr;
	}
	return ctx;
}

UBUS_API int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	uint32_t raw_id;
	// The new connection is opened before the old one is touched, so a failure here leaves the
	// context as it was.
	int fd = open_bus(path, &raw_id);
	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;

	// The descriptor has to leave uloop before it is closed and its number can be reused.
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = fd;
	ctx->sock.eof = false;
	ctx->sock.error = false;
	ctx->local_id = raw_id;
	fail_requests(ctx, UBUS_STATUS_CONNECTION_FAILED);
	drop_pending(ctx);

	// The new daemon knows none of our objects: publish them again (types get new ids).
	unsigned n = ctx->objects.count;
	if (!n)
		return 0;
	// The tree cannot be walked while objects are registered again: its keys are the ids being
	// reset, and ubus_add_object inserts into the same tree. The pointers are therefore collected
	// first.
	ubus_object **objs = static_cast<ubus_object **>(calloc(n, sizeof(*objs)));
	if (!objs)
		return UBUS_STATUS_NO_MEMORY;
	unsigned i = 0;
	ubus_object *obj, *tmp;
	avl_remove_all_elements(&ctx->objects, obj, avl, tmp) {
		objs[i++] = obj;
		obj->id = 0;
		// With the type id at 0, the first object of a type sends its full signature; later
		// objects sharing that type send the id just obtained.
		if (obj->type)
			obj->type->id = 0;
	}
	int ret = 0;
	for (i = 0; i < n; i++) {
		int r = ubus_add_object(ctx, objs[i]);
		// The first error is kept, but the remaining objects are still tried.
		if (r && !ret)
			ret = r;
	}
	free(objs);
	return ret;
}

UBUS_API void ubus_shutdown(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	uloop_timeout_cancel(&ctx->pending_timer);
	drop_pending(ctx);
	free(ctx->msgbuf.data);
	ctx->msgbuf.data = nullptr;
	ctx->msgbuf_data_len = 0;
	// This buffer is global, not part of the context, so it is released for the other contexts of
	// the process too.
	blob_buf_free(&msgbuf_out);
}

// Suits contexts from ubus_connect, which are on the heap. Storage handed to ubus_connect_ctx
// belongs to the caller, who uses ubus_shutdown instead.
UBUS_API void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_shutdown(ctx);
	free(ctx);
}

} // extern "C"

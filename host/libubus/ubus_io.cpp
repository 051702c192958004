// ubus_io.cpp - message framing on the bus socket: sending, receiving whole messages, attribute tables
#include "ubus_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ubus {

blob_buf msgbuf_out;

namespace {

enum attr_kind : unsigned char { KIND_NONE, KIND_INT8, KIND_INT32, KIND_STRING, KIND_NESTED };

// Indexed by attribute id, so the rows must keep the order of the UBUS_ATTR_ values. Ids marked
// KIND_NONE are ignored by parse_msg.
constexpr attr_kind attr_kinds[UBUS_ATTR_MAX] = {
	KIND_NONE,	// UNSPEC
	KIND_INT32,	// STATUS
	KIND_STRING,	// OBJPATH
	KIND_INT32,	// OBJID
	KIND_STRING,	// METHOD
	KIND_INT32,	// OBJTYPE
	KIND_NESTED,	// SIGNATURE
	KIND_NESTED,	// DATA
	KIND_INT32,	// TARGET
	KIND_INT8,	// ACTIVE
	KIND_INT8,	// NO_REPLY
	KIND_NESTED,	// SUBSCRIBERS
	KIND_STRING,	// USER
	KIND_STRING,	// GROUP
};

// The callers of parse_msg read integers and C strings straight from the payload. Exact integer
// lengths and a final NUL in strings keep those reads inside the attribute.
bool attr_fits(const blob_attr *a, attr_kind kind)
{
	size_t len = blob_len(a);
	switch (kind) {
	case KIND_INT8:
		return len == 1;
	case KIND_INT32:
		return len == 4;
	case KIND_STRING:
		return len >= 1 && static_cast<const char *>(blob_data(a))[len - 1] == '\0';
	case KIND_NESTED:
		return true;
	case KIND_NONE:
		break;
	}
	return false;
}

// The part of a message with a fixed size, enough to learn how much follows.
constexpr size_t frame_head = sizeof(ubus_msghdr) + sizeof(blob_attr);
constexpr int shrink_after = 16;

// Takes the descriptors of a received control message: the first one is kept in *fd
// (if that is still free), every other one is closed.
void take_fds(msghdr *m, int *fd)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// The length without its header, in descriptors: 8 bytes of payload with 4-byte ints give
		// 2.
		size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		unsigned char *p = CMSG_DATA(c);
		for (size_t i = 0; i < n; i++) {
			int got;
			// Copied bytewise so that nothing depends on the alignment of the control data.
			memcpy(&got, p + i * sizeof(int), sizeof(int));
			if (*fd < 0)
				*fd = got;
			else
				close(got);
		}
	}
}

// Reads exactly len bytes. Returns len, 0 if nothing at all was waiting (only when
// may_be_empty), or -1 at end of stream or on error.
ssize_t recv_all(int sock, void *buf, size_t len, int *fd, bool may_be_empty)
{
	size_t got = 0;
	while (got < len) {
		iovec iov = { static_cast<char *>(buf) + got, len - got };
		alignas(cmsghdr) char cbuf[CMSG_SPACE(4 * sizeof(int))];
		// Built anew on each pass, since recvmsg overwrites the control length and the data
		// position moves on.
		msghdr m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
		if (n > 0) {
			take_fds(&m, fd);
			got += static_cast<size_t>(n);
			continue;
		}
		if (n == 0)
			return -1;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		// Only before the first byte may the caller be told that nothing is waiting. Once part of
		// a message has been taken, leaving would lose the message boundary, so the code polls for
		// the rest without a time limit.
		if (got == 0 && may_be_empty)
			return 0;
		pollfd p = { sock, POLLIN, 0 };
		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			return -1;
	}
	return static_cast<ssize_t>(got);
}

bool reserve_msgbuf(ubus_context *ctx, size_t len)
{
	if (ctx->msgbuf.data && len <= ctx->msgbuf_data_len) {
		// An enlarged buffer shrinks to one chunk at the 17th small message, when the counter
		// passes 16. Larger messages that still fit do not reset the count. If realloc fails, the
		// larger buffer simply stays in use.
		if (len <= UBUS_MSG_CHUNK_SIZE && ctx->msgbuf_data_len > UBUS_MSG_CHUNK_SIZE &&
		    ++ctx->msgbuf_reduction_counter > shrink_after) {
			void *p = realloc(ctx->msgbuf.data, UBUS_MSG_CHUNK_SIZE);
			if (p) {
				ctx->msgbuf.data = static_cast<blob_attr *>(p);
				ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;
			}
			ctx->msgbuf_reduction_counter = 0;
		}
		return true;
	}
	// Rounds up to whole chunks: one byte more than a chunk takes two chunks.
	size_t size = (len + UBUS_MSG_CHUNK_SIZE - 1) / UBUS_MSG_CHUNK_SIZE * UBUS_MSG_CHUNK_SIZE;
	void *p = realloc(ctx->msgbuf.data, size);
	if (!p)
		return false;
	ctx->msgbuf.data = static_cast<blob_attr *>(p);
	ctx->msgbuf_data_len = static_cast<uint32_t>(size);
	ctx->msgbuf_reduction_counter = 0;
	return true;
}

} // namespace

// The table points into root and copies nothing, so it is valid only as long as the message
// itself. A null root gives an empty table.
void parse_msg(blob_attr *root, msg_attrs *out)
{
	memset(out, 0, sizeof(*out));
	if (!root)
		return;
	char *p = static_cast<char *>(blob_data(root));
	size_t rem = blob_len(root);
	while (rem >= sizeof(blob_attr)) {
		blob_attr *a = reinterpret_cast<blob_attr *>(p);
		size_t raw = blob_raw_len(a);
		// A length below the header size would stall the walk, and one above rem would leave the
		// message. Parsing stops there and keeps the attributes found so far.
		if (raw < sizeof(blob_attr) || raw > rem)
			break;
		unsigned id = blob_id(a);
		if (id < UBUS_ATTR_MAX && attr_kinds[id] != KIND_NONE && attr_fits(a, attr_kinds[id]))
			out->a[id] = a;
		size_t pad = blob_pad_len(a);
		// The last attribute may lack its padding: with 5 raw bytes and 5 remaining, the padded
		// length of 8 ends the walk after the attribute was accepted.
		if (pad >= rem)
			break;
		p += pad;
		rem -= pad;
	}
}

// Takes over fd on success and failure alike, so callers must not close it afterwards.
int send_msg(ubus_context *ctx, uint16_t seq, blob_attr *root, int type, uint32_t peer, int fd)
{
	ubus_msghdr hdr;
	hdr.version = 0;
	hdr.type = static_cast<uint8_t>(type);
	hdr.seq = htons(seq);
	hdr.peer = htonl(peer);

	size_t len = blob_raw_len(root);
	int ret = -1;
	// Not the size: only requests are checked (start_request); the daemon disconnects a
	// sender whose reply is over its limit.
	if (ctx->sock.fd < 0)
		goto out;
	{
		iovec iov[2] = { { &hdr, sizeof(hdr) }, { root, len } };
		size_t total = sizeof(hdr) + len, sent = 0;
		while (sent < total) {
			iovec *v = iov;
			int nv = 2;
			size_t skip = sent;
			iovec cur[2];
			// Resumes after a partial send. With the 8-byte header, sent = 10 drops the header
			// piece and starts 2 bytes into root; sent = 3 keeps both pieces and starts 3 bytes
			// into the header.
			if (skip >= sizeof(hdr)) {
				skip -= sizeof(hdr);
				v++;
				nv--;
			}
			for (int i = 0; i < nv; i++)
				cur[i] = v[i];
			cur[0].iov_base = static_cast<char *>(cur[0].iov_base) + skip;
			cur[0].iov_len -= skip;

			alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
			msghdr m = {};
			m.msg_iov = cur;
			m.msg_iovlen = static_cast<size_t>(nv);
			// The descriptor travels with the first bytes. A retry before anything was sent
			// attaches it again, while later passes must not, or the receiver would get it twice.
			if (fd >= 0 && sent == 0) {
				memset(cbuf, 0, sizeof(cbuf));
				m.msg_control = cbuf;
				m.msg_controllen = sizeof(cbuf);
				cmsghdr *c = CMSG_FIRSTHDR(&m);
				c->cmsg_level = SOL_SOCKET;
				c->cmsg_type = SCM_RIGHTS;
				c->cmsg_len = CMSG_LEN(sizeof(int));
				memcpy(CMSG_DATA(c), &fd, sizeof(int));
			}
			ssize_t n = sendmsg(ctx->sock.fd, &m, 0);
			if (n < 0) {
				if (errno == EINTR)
					continue;
				if (errno != EAGAIN && errno != EWOULDBLOCK)
					goto out;
				// A full socket blocks the caller here until there is room, because giving up
				// after a partial send would break the framing.
				pollfd p = { ctx->sock.fd, POLLOUT, 0 };
				if (poll(&p, 1, -1) < 0 && errno != EINTR)
					goto out;
				continue;
			}
			sent += static_cast<size_t>(n);
		}
	}
	ret = 0;
out:
	if (fd >= 0)
		close(fd);
	return ret;
}

bool next_msg(ubus_context *ctx, int *fd)
{
	for (;;) {
		*fd = -1;
		if (ctx->sock.fd < 0)
			return false;

		unsigned char head[frame_head];
		ssize_t n = recv_all(ctx->sock.fd, head, sizeof(head), fd, true);
		if (n == 0)
			return false;
		blob_attr *root = reinterpret_cast<blob_attr *>(head + sizeof(ubus_msghdr));
		// A failed read becomes length 0, so it fails the same check as a malformed header and
		// ends the connection.
		size_t len = n < 0 ? 0 : blob_raw_len(root);
		if (len < sizeof(blob_attr) || blob_pad_len(root) > UBUS_MAX_MSGLEN ||
		    !reserve_msgbuf(ctx, len))
			break;
		memcpy(&ctx->msgbuf.hdr, head, sizeof(ubus_msghdr));
		memcpy(ctx->msgbuf.data, root, sizeof(blob_attr));
		// The descriptor may arrive with either part, so both reads share fd. The body must follow
		// its header, hence may_be_empty is false.
		if (len > sizeof(blob_attr) &&
		    recv_all(ctx->sock.fd, reinterpret_cast<char *>(ctx->msgbuf.data) + sizeof(blob_attr),
			     len - sizeof(blob_attr), fd, false) < 0)
			break;
		// Checked after the body has been read, so that skipping the message leaves the stream at
		// the start of the next one.
		if (ctx->msgbuf.hdr.version == 0)
			return true;
		// Not a message of this protocol version: skip it.
		if (*fd >= 0)
			close(*fd);
	}
	// End of stream, or a header that no sender of this protocol writes.
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
	// After a bad length the next message boundary is unknown, so this is treated like a closed
	// connection.
	ctx->sock.eof = true;
	return false;
}

void wait_readable(ubus_context *ctx, int ms)
{
	pollfd p = { ctx->sock.fd, POLLIN, 0 };
	// The result is not needed: callers try to read afterwards and check their own deadline.
	poll(&p, 1, ms < 0 ? -1 : ms);
}

int cmp_id(const void *k1, const void *k2, void *)
{
	uint32_t a = *static_cast<const uint32_t *>(k1);
	uint32_t b = *static_cast<const uint32_t *>(k2);
	// Compared rather than subtracted, since an unsigned difference would turn 1 - 2 into a huge
	// positive value.
	return a < b ? -1 : a > b;
}

} // namespace ubus

// bus_message.cpp - framing and decoding of the messages the bus daemon receives
#include "bus_message.h"

#include <arpa/inet.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace busd {

namespace {

// Measures and decodes received messages. frame_length reads the announced size from a message's
// first bytes, and decode_message accepts a buffer only when its length agrees with that size. The
// root's children are then walked, and those of a known id whose payload fits their kind are
// recorded. The recorded pointers lead into the caller's buffer, so it has to outlive the message.
enum attr_kind : unsigned char { KIND_NONE, KIND_INT8, KIND_INT32, KIND_STRING, KIND_NESTED };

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

bool attr_fits(const blob_attr *a, attr_kind kind)
{
	size_t len = blob_len(a);
	switch (kind) {
	case KIND_INT8:
		return len == 1;
	case KIND_INT32:
		return len == 4;
	case KIND_STRING:
		// Even an empty string carries its terminator, so length 0 is refused; checking the last
		// byte lets attr_string hand out a C string.
		return len >= 1 && static_cast<const char *>(blob_data(a))[len - 1] == '\0';
	case KIND_NESTED:
		return true;
	case KIND_NONE:
		break;
	}
	return false;
}

uint32_t load_be32(const unsigned char *p)
{
	uint32_t v;
	// Copied bytewise because p need not be aligned for a 32-bit read.
	memcpy(&v, p, sizeof(v));
	return ntohl(v);
}

// Calls fn for each child of a container payload that lies wholly inside it.
template <typename F>
void for_each_child(const blob_attr *parent, F fn)
{
	const char *p = static_cast<const char *>(blob_data(parent));
	size_t rem = blob_len(parent);
	while (rem >= sizeof(blob_attr)) {
		const blob_attr *a = reinterpret_cast<const blob_attr *>(p);
		size_t raw = blob_raw_len(a);
		if (raw < sizeof(blob_attr) || raw > rem)
			return;
		if (!fn(a))
			return;
		size_t pad = blob_pad_len(a);
		// The last child may lack its padding: with 9 bytes left and a raw length of 9, the padded
		// 12 ends the walk here instead of making rem wrap around.
		if (pad >= rem)
			return;
		p += pad;
		rem -= pad;
	}
}

} // namespace

size_t frame_length(const unsigned char *head)
{
	size_t raw = load_be32(head + sizeof(ubus_msghdr)) & BLOB_ATTR_LEN_MASK;
	// A raw length of 13 pads to 16 for the limit check, but 13 is what gets added to the header
	// size below: trailing padding is not part of the frame.
	size_t pad = (raw + BLOB_ATTR_ALIGN - 1) & ~static_cast<size_t>(BLOB_ATTR_ALIGN - 1);
	if (raw < sizeof(blob_attr) || pad > UBUS_MAX_MSGLEN)
		return 0;
	return sizeof(ubus_msghdr) + raw;
}

bool decode_message(const unsigned char *buf, size_t len, message *msg)
{
	memset(msg, 0, sizeof(*msg));
	if (len < frame_head_len || frame_length(buf) != len)
		return false;
	msg->version = buf[0];
	msg->type = buf[1];
	msg->seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
	msg->peer = load_be32(buf + 4);
	msg->root = reinterpret_cast<const blob_attr *>(buf + sizeof(ubus_msghdr));
	for_each_child(msg->root, [msg](const blob_attr *a) {
		unsigned id = blob_id(a);
		if (id < UBUS_ATTR_MAX && attr_kinds[id] != KIND_NONE && attr_fits(a, attr_kinds[id]))
			msg->attr[id] = a;
		return true;
	});
	return true;
}

bool signature_valid(const blob_attr *sig)
{
	bool ok = true;
	for_each_child(sig, [&ok](const blob_attr *a) {
		ok = blobmsg_check_attr(a, true);
		return ok;
	});
	return ok;
}

} // namespace busd

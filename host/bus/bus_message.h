// bus_message.h - framing and decoding of the messages the bus daemon receives
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubox/blob.h>
#include <ubusmsg.h>
#include <ubus_common.h>
}

// Build settings of the daemon, as the real one gets them from its build: not in the headers.
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
// Largest root attribute (padded) of one message, in either direction.
#define UBUS_MAX_MSGLEN 1048576

namespace busd {

// Message header plus the root attribute's header: what announces a message's length.
constexpr size_t frame_head_len = sizeof(ubus_msghdr) + sizeof(blob_attr);

// A received message; header fields in host order, attributes by id (absent or mistyped: null).
struct message {
	uint8_t version;
	uint8_t type;
	uint16_t seq;
	uint32_t peer;
	const blob_attr *root;
	const blob_attr *attr[UBUS_ATTR_MAX];
};

// Total length (header included) of the message whose first frame_head_len bytes are head,
// or 0 when the root is shorter than its own header or longer than UBUS_MAX_MSGLEN.
size_t frame_length(const unsigned char *head);

// Decodes one whole message of len bytes (as framed by frame_length). false if the length
// does not match the framing. Attributes failing their type rule count as absent; for a
// repeated id the last one wins.
bool decode_message(const unsigned char *buf, size_t len, message *msg);

// Whether every method table of a SIGNATURE attribute is a well-formed named blobmsg element.
bool signature_valid(const blob_attr *sig);

// The string payload of a decoded string attribute.
inline const char *attr_string(const blob_attr *a)
{
	return static_cast<const char *>(blob_data(a));
}

} // namespace busd

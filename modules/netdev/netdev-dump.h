/* netdev-dump.h - rtnetlink link and address dumps: the socket, the requests and the replies as plain records; a link's speed and duplex */
#ifndef NETDEV_DUMP_H
#define NETDEV_DUMP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETDEV_NAME_SIZE 16	/* IFNAMSIZ */
#define NETDEV_MAC_SIZE 6

/* The kernel's 64-bit counters (IFLA_STATS64), in this order. */
enum {
	NETDEV_RX_BYTES,
	NETDEV_RX_PACKETS,
	NETDEV_RX_ERRORS,
	NETDEV_RX_DROPPED,
	NETDEV_TX_BYTES,
	NETDEV_TX_PACKETS,
	NETDEV_TX_ERRORS,
	NETDEV_TX_DROPPED,
	NETDEV_COUNTERS,
};

/* One RTM_NEWLINK: each has_* flag says whether its attribute was there. */
struct netdev_link {
	int index;
	bool up;			/* IFF_UP: administratively up */
	bool carrier;			/* IFLA_CARRIER, else IFF_LOWER_UP */
	bool has_name;
	char name[NETDEV_NAME_SIZE];
	bool has_mtu;
	uint32_t mtu;
	bool has_mac;
	uint8_t mac[NETDEV_MAC_SIZE];
	bool has_counters;
	uint64_t counters[NETDEV_COUNTERS];
	bool has_operstate;
	uint8_t operstate;		/* IFLA_OPERSTATE: IF_OPER_UNKNOWN ... IF_OPER_UP (RFC 2863) */
	bool has_carrier_changes;
	uint32_t carrier_changes;	/* IFLA_CARRIER_CHANGES */
};

/* The name of an IF_OPER_* state as /sys/class/net/<name>/operstate writes it ("up", ...). */
const char *netdev_operstate_name(uint8_t operstate);

/* What the driver says of a link's speed and duplex (SIOCETHTOOL, ETHTOOL_GSET). */
struct netdev_settings {
	bool has_speed;
	uint32_t speed_mbps;		/* Mbit/s */
	bool has_duplex;
	bool full_duplex;
};

/* One RTM_NEWADDR of AF_INET or AF_INET6. */
struct netdev_address {
	int index;
	int family;
	unsigned int prefix_length;
	uint8_t bytes[16];		/* 4 used for AF_INET */
};

/* Where the records of a reply go. */
struct netdev_sink {
	void (*link)(void *context, const struct netdev_link *link);
	void (*address)(void *context, const struct netdev_address *address);
	void *context;
};

enum {
	NETDEV_DUMP_MORE,	/* the dump goes on in a later datagram */
	NETDEV_DUMP_DONE,	/* NLMSG_DONE of the dump was read */
	NETDEV_DUMP_FAILED,	/* an error reply, or a damaged datagram */
};

/*
 * Asks the driver of the link of that name for its speed and duplex through any socket fd
 * (an ioctl the kernel takes on every socket, the rtnetlink one among them). Either is left
 * out when the driver does not know it (no link, a virtual interface); false when the
 * driver has no such figures at all.
 */
bool netdev_link_settings(int fd, const char *name, struct netdev_settings *out);

/* A non-blocking NETLINK_ROUTE socket, or -1. */
int netdev_dump_open(void);

/* Sends a dump request of type RTM_GETLINK or RTM_GETADDR with sequence number seq; 0 or -1. */
int netdev_dump_request(int fd, int type, uint32_t seq);

/*
 * Hands the records of one datagram of the dump with sequence number seq to sink.
 * Messages of another sequence number are skipped.
 */
int netdev_dump_parse(const void *data, size_t length, uint32_t seq, const struct netdev_sink *sink);

/*
 * Reads one datagram into buffer and parses it. Returns a NETDEV_DUMP_* value, or -1 when
 * nothing is waiting (EAGAIN). A datagram larger than the buffer fails; one not from the kernel is skipped.
 */
int netdev_dump_receive(int fd, void *buffer, size_t size, uint32_t seq, const struct netdev_sink *sink);

#ifdef __cplusplus
}
#endif

#endif

// bench-netlink.h - netlink replies made up for the benchmarks and handed to libnl's own receive path instead of the kernel's
#ifndef BENCH_NETLINK_H
#define BENCH_NETLINK_H

#include <stdint.h>

#include <netlink/handlers.h>

#include <string>

struct nl_msg;
struct nl_sock;

namespace bench {

// Appends a message built with libnl to a datagram, as the kernel lays it out.
void append_message(std::string &datagram, struct nl_msg *msg);

// Appends the end of an exchange: NLMSG_DONE of a dump, or the acknowledgement of a request.
void append_end(std::string &datagram, bool dump);

// Receives one datagram through libnl (nl_recvmsgs with a receive function that hands it in),
// every valid message to handler with arg, as a reply of the kernel would be.
void receive(struct nl_sock *sock, const std::string &datagram, nl_recvmsg_msg_cb_t handler, void *arg);

}  // namespace bench

#endif

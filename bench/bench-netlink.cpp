// bench-netlink.cpp - netlink replies made up for the benchmarks and handed to libnl's own receive path instead of the kernel's
#include "bench-netlink.h"

#include <stdlib.h>
#include <string.h>

#include <linux/netlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

namespace bench {

namespace {

// The datagram that the next receive call gets, instead of one from the kernel.
const std::string *pending;

// Takes the place of libnl's own receive. The buffer must come from malloc because libnl frees it
// after parsing.
int hand_in(struct nl_sock *, struct sockaddr_nl *nla, unsigned char **buf, struct ucred **creds)
{
	memset(nla, 0, sizeof(*nla));
	nla->nl_family = AF_NETLINK;
	if (creds)
		*creds = nullptr;
	// Each datagram is handed in once. A further call, as after multipart messages with no end
	// message, gets 0, which ends the receive instead of waiting on the socket.
	if (!pending)
		return 0;
	*buf = static_cast<unsigned char *>(malloc(pending->size()));
	memcpy(*buf, pending->data(), pending->size());
	int n = static_cast<int>(pending->size());
	pending = nullptr;
	return n;
}

// Replaces libnl's sequence check, since made-up replies need not carry the numbers the socket
// expects.
int accept_seq(struct nl_msg *, void *) { return NL_OK; }
int stop(struct nl_msg *, void *) { return NL_STOP; }

}  // namespace

void append_message(std::string &datagram, struct nl_msg *msg)
{
	struct nlmsghdr *hdr = nlmsg_hdr(msg);
	// The padding is copied too, so the next header starts on a 4-byte boundary: a length of 42
	// appends 44 bytes.
	datagram.append(reinterpret_cast<const char *>(hdr), NLMSG_ALIGN(hdr->nlmsg_len));
}

void append_end(std::string &datagram, bool dump)
{
	struct {
		struct nlmsghdr hdr;
		struct nlmsgerr err;
	} end = {};
	end.hdr.nlmsg_type = dump ? NLMSG_DONE : NLMSG_ERROR;
	end.hdr.nlmsg_flags = dump ? NLM_F_MULTI : 0;
	// NLMSG_DONE carries one int, 16 + 4 = 20 bytes. The acknowledgement is an NLMSG_ERROR whose
	// error stays zero, 16 + 20 = 36 bytes.
	end.hdr.nlmsg_len = dump ? NLMSG_LENGTH(sizeof(int)) : sizeof(end);
	datagram.append(reinterpret_cast<const char *>(&end), NLMSG_ALIGN(end.hdr.nlmsg_len));
}

void receive(struct nl_sock *sock, const std::string &datagram, nl_recvmsg_msg_cb_t handler, void *arg)
{
	struct nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
	nl_cb_overwrite_recv(cb, hand_in);
	nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, accept_seq, nullptr);
	nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, stop, nullptr);
	nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, stop, nullptr);
	nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);
	pending = &datagram;
	nl_recvmsgs(sock, cb);
	nl_cb_put(cb);
}

}  // namespace bench

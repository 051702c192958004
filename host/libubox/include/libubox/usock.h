/* libubox usock.h (host stand-in): socket creation helper */
#ifndef USOCK_H_
#define USOCK_H_

#define USOCK_TCP 0
#define USOCK_UDP 1

#define USOCK_SERVER		0x0100
#define USOCK_NOCLOEXEC		0x0200
#define USOCK_NONBLOCK		0x0400
#define USOCK_NUMERIC		0x0800
#define USOCK_IPV6ONLY		0x2000
#define USOCK_IPV4ONLY		0x4000
#define USOCK_UNIX		0x8000

const char *usock_port(int port);
int usock(int type, const char *host, const char *service);
int usock_inet_timeout(int type, const char *host, const char *service,
		       void *addr, int timeout);
static inline int
usock_inet(int type, const char *host, const char *service, void *addr)
{
	return usock_inet_timeout(type, host, service, addr, -1);
}

/**
 * Wait for a socket to become ready.
 *
 * This may be useful for users of USOCK_NONBLOCK to wait (with a timeout)
 * for a socket.
 *
 * @param fd file descriptor of socket
 * @param msecs timeout in milliseconds
 * @return 0 on success, the SO_ERROR value or errno otherwise,
 *         -ETIMEDOUT on timeout
 */
int usock_wait_ready(int fd, int msecs);

#endif /* USOCK_H_ */

// usock: create, bind or connect TCP/UDP/Unix sockets from a host and service name
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <libubox/usock.h>
}

#include "ubox-export.h"

namespace {

// Opens listening or connected sockets from a bit mask of options. usock and usock_inet_timeout
// derive the socket type and role from the mask, resolve host and service, and try the addresses
// in order through usock_connect until one works. Descriptor flags are applied before bind or
// connect, so a non-blocking client may be returned still connecting; usock_wait_ready then tells
// how that ended. Unix sockets skip resolution and take the host as a path.
void set_flags(int sock, int type)
{
	if (!(type & USOCK_NOCLOEXEC)) {
		int fl = fcntl(sock, F_GETFD);
		if (fl >= 0)
			fcntl(sock, F_SETFD, fl | FD_CLOEXEC);
	}

	if (type & USOCK_NONBLOCK) {
		int fl = fcntl(sock, F_GETFL);
		if (fl >= 0)
			fcntl(sock, F_SETFL, fl | O_NONBLOCK);
	}
}

// Binds (server) or connects (client) sock; returns sock or -1 with the socket closed.
int usock_connect(int type, const struct sockaddr *sa, socklen_t sa_len, int family, int socktype, bool server)
{
	int sock = socket(family, socktype, 0);
	if (sock < 0)
		return -1;

	set_flags(sock, type);

	if (server) {
		const int one = 1;
		// Lets a restarted server bind its port while old connections are still in TIME_WAIT.
		if (family != AF_UNIX)
			setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		// Datagram sockets have no listen step and are ready once bound.
		if (bind(sock, sa, sa_len) == 0 &&
		    (socktype != SOCK_STREAM || listen(sock, SOMAXCONN) == 0))
			return sock;
	} else {
		// EINPROGRESS means a non-blocking connect has started, which counts as success here.
		if (connect(sock, sa, sa_len) == 0 || errno == EINPROGRESS)
			return sock;
	}

	// close may change errno, and callers want the reason of the failed step.
	int saved = errno;
	close(sock);
	errno = saved;
	return -1;
}

int usock_unix(int type, const char *host, int socktype, bool server)
{
	struct sockaddr_un sun = {};

	// The path must leave room for its terminating NUL, which also makes the strcpy below fit.
	if (!host || strlen(host) >= sizeof(sun.sun_path)) {
		errno = EINVAL;
		return -1;
	}
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, host);

	return usock_connect(type, (const struct sockaddr *)&sun, sizeof(sun), AF_UNIX, socktype, server);
}

// Returns the getaddrinfo code, 0 on success; on success the caller must free the list. If both
// family bits are set, IPv6 wins.
int resolve(int type, const char *host, const char *service, int socktype, bool server, struct addrinfo **result)
{
	struct addrinfo hints = {};

	hints.ai_family = AF_UNSPEC;
	if (type & USOCK_IPV6ONLY)
		hints.ai_family = AF_INET6;
	else if (type & USOCK_IPV4ONLY)
		hints.ai_family = AF_INET;
	hints.ai_socktype = socktype;
	hints.ai_flags |= AI_ADDRCONFIG;
	// With a null host, AI_PASSIVE yields the wildcard address instead of loopback.
	if (server)
		hints.ai_flags |= AI_PASSIVE;
	if (type & USOCK_NUMERIC)
		hints.ai_flags |= AI_NUMERICHOST;

	return getaddrinfo(host, service, &hints, result);
}

int usock_inet(int type, const char *host, const char *service, int socktype, bool server)
{
	struct addrinfo *result;

	if (resolve(type, host, service, socktype, server, &result) != 0)
		return -1;

	// The first address that works wins; if none does, errno is that of the last attempt.
	int sock = -1;
	for (struct addrinfo *rp = result; rp; rp = rp->ai_next) {
		sock = usock_connect(type, rp->ai_addr, rp->ai_addrlen, rp->ai_family, socktype, server);
		if (sock >= 0)
			break;
	}

	int saved = errno;
	freeaddrinfo(result);
	errno = saved;
	return sock;
}

// Only the low byte selects the type, and a value other than USOCK_TCP gives a datagram socket.
int socket_type(int type)
{
	return ((type & 0xff) == USOCK_TCP) ? SOCK_STREAM : SOCK_DGRAM;
}

}  // namespace

// Returns a static buffer that the next call overwrites, or null for a port outside 0 to 65535.
UBOX_API const char *usock_port(int port)
{
	static char buffer[sizeof("65535\0")];

	if (port < 0 || port > 65535)
		return nullptr;

	snprintf(buffer, sizeof(buffer), "%u", (unsigned int)port);
	return buffer;
}

UBOX_API int usock(int type, const char *host, const char *service)
{
	int socktype = socket_type(type);
	bool server = !!(type & USOCK_SERVER);

	if (type & USOCK_UNIX)
		return usock_unix(type, host, socktype, server);

	return usock_inet(type, host, service, socktype, server);
}

// Waits until the socket is writable and returns 0 when connected, a positive errno value on
// failure, or -ETIMEDOUT when msecs run out.
UBOX_API int usock_wait_ready(int fd, int msecs)
{
	struct pollfd fds[1];

	fds[0].fd = fd;
	fds[0].events = POLLOUT;
	fds[0].revents = 0;

	int res = poll(fds, 1, msecs);
	if (res < 0)
		return errno;
	if (res == 0)
		return -ETIMEDOUT;

	int err = 0;
	socklen_t optlen = sizeof(err);
	// A finished connect attempt makes the socket writable even if it failed, so the result has to
	// be read from SO_ERROR.
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &optlen))
		return errno;
	return err;
}

// Like usock for internet sockets, but with a bounded connect. The timeout applies to each
// address, so three silent ones at 500 ms take about 1500 ms; servers ignore it. If addr is given,
// it must have room for whichever address family is chosen.
UBOX_API int usock_inet_timeout(int type, const char *host, const char *service, void *addr, int timeout)
{
	int socktype = socket_type(type);
	bool server = !!(type & USOCK_SERVER);
	struct addrinfo *result;

	if (type & USOCK_UNIX) {
		errno = EINVAL;
		return -1;
	}

	if (resolve(type, host, service, socktype, server, &result) != 0)
		return -1;

	int sock = -1;
	for (struct addrinfo *rp = result; rp; rp = rp->ai_next) {
		if (server) {
			sock = usock_connect(type, rp->ai_addr, rp->ai_addrlen, rp->ai_family, socktype, true);
		} else {
			// connect non-blocking so that the timeout applies, then restore the mode asked for
			sock = usock_connect(type | USOCK_NONBLOCK, rp->ai_addr, rp->ai_addrlen, rp->ai_family,
					     socktype, false);
			if (sock >= 0) {
				int err = usock_wait_ready(sock, timeout);
				if (err != 0) {
					close(sock);
					sock = -1;
					// Set after close so that it is not overwritten; a timeout arrives as a
					// negative value and is turned positive.
					errno = err < 0 ? -err : err;
				} else if (!(type & USOCK_NONBLOCK)) {
					int fl = fcntl(sock, F_GETFL);
					if (fl >= 0)
						fcntl(sock, F_SETFL, fl & ~O_NONBLOCK);
				}
			}
		}
		if (sock >= 0) {
			if (addr)
				memcpy(addr, rp->ai_addr, rp->ai_addrlen);
			break;
		}
	}

	int saved = errno;
	freeaddrinfo(result);
	errno = saved;
	return sock;
}

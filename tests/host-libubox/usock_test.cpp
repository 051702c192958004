// Socket helper of the host libubox against loopback listeners, closed ports and Unix paths
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tlprogram.h"
#include "tltemp.h"

#include <gtest/gtest.h>

extern "C" {
#include <libubox/usock.h>
}

namespace {

// Runs the socket helper against real sockets on this machine. Servers ask for port 0, the kernel
// picks a free one, and local_port reads it back so that clients can connect to it. closed_port
// supplies a port that refuses connections, and have_ipv6_loopback lets the IPv6 test skip itself.
// Fd closes its descriptor at the end of the scope, so a failed ASSERT, which returns early, leaks
// none that is held in one.
struct Fd {
	// Owned; -1 means none, so the result of a failed call can be stored as it is. A copy of the
	// struct would close the same descriptor a second time.
	int fd;
	explicit Fd(int f = -1) : fd(f) {}
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Returns the port in host byte order, or -1 if the address cannot be read. sockaddr_storage has
// room for either family, and ss_family decides which layout applies.
int local_port(int fd)
{
	sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	if (getsockname(fd, (sockaddr *)&ss, &len) < 0)
		return -1;
	if (ss.ss_family == AF_INET)
		return ntohs(((sockaddr_in *)&ss)->sin_port);
	return ntohs(((sockaddr_in6 *)&ss)->sin6_port);
}

// A loopback port with nothing listening: bound once, then released.
std::string closed_port()
{
	Fd s(socket(AF_INET, SOCK_STREAM, 0));
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// sin_port is still 0 from the initialiser, so the kernel chooses the port. It is released
	// when s goes out of scope, after its number has been turned into text; an empty string
	// reports failure.
	if (bind(s.fd, (sockaddr *)&sin, sizeof(sin)) < 0)
		return "";
	return std::to_string(local_port(s.fd));
}

bool have_ipv6_loopback()
{
	// The kernel lists each address here as 32 hex digits without colons, so ::1 is 31 zeros and a
	// 1. Without IPv6 the file does not exist, which counts as no address.
	FILE *f = fopen("/proc/net/if_inet6", "r");
	if (!f)
		return false;
	char line[256];
	bool found = false;
	while (fgets(line, sizeof(line), f))
		if (strncmp(line, "00000000000000000000000000000001", 32) == 0)
			found = true;
	fclose(f);
	return found;
}

TEST(Usock, NonblockingConnectToClosedPortGivesFdThenRefusal)
{
	std::string port = closed_port();
	ASSERT_FALSE(port.empty());
	Fd s(usock(USOCK_TCP | USOCK_NONBLOCK | USOCK_NUMERIC, "127.0.0.1", port.c_str()));
	ASSERT_GE(s.fd, 0) << strerror(errno);
	EXPECT_TRUE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
	// A non-blocking connect returns before the outcome is known; the refusal is read from the
	// socket afterwards and comes back as a positive errno value.
	int err = usock_wait_ready(s.fd, 5000);
	// Errno numbers differ between architectures: ECONNREFUSED is 111 on most but 146 on MIPS. The
	// test is skipped only when the host's 111 arrives where the target has another number; other
	// results still reach the comparison.
	if (tltest::emulated() && ECONNREFUSED != 111 && err == 111)
		GTEST_SKIP() << "the user-mode emulator hands SO_ERROR on in the host's errno numbers";
	EXPECT_EQ(err, ECONNREFUSED);
}

TEST(Usock, BlockingConnectToClosedPortFailsWithRefused)
{
	std::string port = closed_port();
	ASSERT_FALSE(port.empty());
	// Cleared so that a value left by an earlier call cannot satisfy the check below.
	errno = 0;
	EXPECT_EQ(usock(USOCK_TCP | USOCK_NUMERIC, "127.0.0.1", port.c_str()), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Usock, ServerAndNonblockingClientOnLoopback)
{
	Fd srv(usock(USOCK_TCP | USOCK_SERVER | USOCK_NUMERIC | USOCK_IPV4ONLY, "127.0.0.1", "0"));
	ASSERT_GE(srv.fd, 0) << strerror(errno);
	// Starts at 0, so a getsockopt that fails also fails the expectation.
	int one = 0;
	socklen_t len = sizeof(one);
	getsockopt(srv.fd, SOL_SOCKET, SO_REUSEADDR, &one, &len);
	EXPECT_NE(one, 0);
	EXPECT_TRUE(fcntl(srv.fd, F_GETFD) & FD_CLOEXEC);
	int accepting = 0;
	len = sizeof(accepting);
	// SO_ACCEPTCONN is set only after listen, so this shows that the server socket is more than
	// just bound.
	getsockopt(srv.fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len);
	EXPECT_NE(accepting, 0);

	std::string port = std::to_string(local_port(srv.fd));
	Fd cli(usock(USOCK_TCP | USOCK_NONBLOCK | USOCK_NUMERIC | USOCK_NOCLOEXEC, "127.0.0.1", port.c_str()));
	ASSERT_GE(cli.fd, 0);
	EXPECT_FALSE(fcntl(cli.fd, F_GETFD) & FD_CLOEXEC);
	// The kernel completes the handshake from the listen backlog, so the client is ready before
	// the server has called accept.
	EXPECT_EQ(usock_wait_ready(cli.fd, 5000), 0);
	Fd peer(accept(srv.fd, nullptr, nullptr));
	ASSERT_GE(peer.fd, 0);
	ASSERT_EQ(write(cli.fd, "hi", 2), 2);
	char buf[4];
	EXPECT_EQ(read(peer.fd, buf, sizeof(buf)), 2);
}

TEST(Usock, Ipv6NumericLoopback)
{
	if (!have_ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback address here";
	Fd srv(usock(USOCK_TCP | USOCK_SERVER | USOCK_NUMERIC | USOCK_IPV6ONLY, "::1", "0"));
	if (srv.fd < 0)
		GTEST_SKIP() << "getaddrinfo refuses ::1 without a configured IPv6 address (AI_ADDRCONFIG)";
	std::string port = std::to_string(local_port(srv.fd));
	Fd cli(usock(USOCK_TCP | USOCK_NONBLOCK | USOCK_NUMERIC, "::1", port.c_str()));
	ASSERT_GE(cli.fd, 0);
	EXPECT_EQ(usock_wait_ready(cli.fd, 5000), 0);
	sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	ASSERT_EQ(getpeername(cli.fd, (sockaddr *)&ss, &len), 0);
	EXPECT_EQ(ss.ss_family, AF_INET6);
}

TEST(Usock, NumericRefusesHostNamesButResolvesServices)
{
	EXPECT_EQ(usock(USOCK_TCP | USOCK_NUMERIC | USOCK_NONBLOCK, "localhost", "80"), -1);
	// The numeric flag concerns the host only: the service name "domain" is still looked up and
	// gives port 53. Connecting a UDP socket just records the peer, so no server is needed.
	Fd s(usock(USOCK_UDP | USOCK_NUMERIC | USOCK_IPV4ONLY, "127.0.0.1", "domain"));
	ASSERT_GE(s.fd, 0);
	sockaddr_in peer;
	socklen_t len = sizeof(peer);
	ASSERT_EQ(getpeername(s.fd, (sockaddr *)&peer, &len), 0);
	EXPECT_EQ(ntohs(peer.sin_port), 53);
	int type = 0;
	len = sizeof(type);
	getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &len);
	EXPECT_EQ(type, SOCK_DGRAM);
}

TEST(Usock, UnixServerClientAndExistingPath)
{
	std::string tmpl = tltest::temp_template("tl-usock");
	const char *dir = mkdtemp(tmpl.data());
	ASSERT_NE(dir, nullptr);
	std::string path = std::string(dir) + "/sock";

	Fd srv(usock(USOCK_UNIX | USOCK_SERVER, path.c_str(), nullptr));
	ASSERT_GE(srv.fd, 0) << strerror(errno);
	Fd cli(usock(USOCK_UNIX, path.c_str(), nullptr));
	EXPECT_GE(cli.fd, 0);

	// the path is not removed before binding
	errno = 0;
	EXPECT_EQ(usock(USOCK_UNIX | USOCK_SERVER, path.c_str(), nullptr), -1);
	EXPECT_EQ(errno, EADDRINUSE);

	// The file name alone is as long as sun_path, so the whole path cannot fit whatever the
	// directory is; the call fails instead of using a shortened path.
	std::string too_long = std::string(dir) + "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
	errno = 0;
	EXPECT_EQ(usock(USOCK_UNIX, too_long.c_str(), nullptr), -1);
	EXPECT_EQ(errno, EINVAL);

	// Closing a Unix socket leaves its file behind, and rmdir only removes an empty directory.
	unlink(path.c_str());
	rmdir(dir);
}

TEST(Usock, PortText)
{
	EXPECT_STREQ(usock_port(8080), "8080");
	EXPECT_STREQ(usock_port(0), "0");
}

TEST(Usock, WaitReadyTimesOut)
{
	// a stream socket whose send buffer is full is not writable
	int sp[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
	// In blocking mode the loop below would hang at the first write that finds the buffer full, as
	// nobody reads from sp[1].
	fcntl(sp[0], F_SETFL, O_NONBLOCK);
	char buf[4096] = {};
	while (write(sp[0], buf, sizeof(buf)) > 0) {
	}
	// The timeout is negative, which keeps it apart from the positive errno values of a failed
	// connection.
	EXPECT_EQ(usock_wait_ready(sp[0], 10), -ETIMEDOUT);
	close(sp[0]);
	close(sp[1]);
}

TEST(Usock, InetTimeoutConnectsAndFillsAddress)
{
	Fd srv(usock(USOCK_TCP | USOCK_SERVER | USOCK_NUMERIC | USOCK_IPV4ONLY, "127.0.0.1", "0"));
	ASSERT_GE(srv.fd, 0);
	std::string port = std::to_string(local_port(srv.fd));
	// Large enough for either family; for an IPv4 connection it is filled in as a sockaddr_in,
	// hence the casts below.
	sockaddr_in6 addr = {};
	Fd cli(usock_inet_timeout(USOCK_TCP | USOCK_NUMERIC, "127.0.0.1", port.c_str(), &addr, 2000));
	ASSERT_GE(cli.fd, 0);
	// The time limit applies to connecting only; the socket handed back is in blocking mode.
	EXPECT_FALSE(fcntl(cli.fd, F_GETFL) & O_NONBLOCK);
	EXPECT_EQ(((sockaddr_in *)&addr)->sin_family, AF_INET);
	EXPECT_EQ(ntohs(((sockaddr_in *)&addr)->sin_port), atoi(port.c_str()));

	std::string closed = closed_port();
	EXPECT_EQ(usock_inet_timeout(USOCK_TCP | USOCK_NUMERIC, "127.0.0.1", closed.c_str(), nullptr, 2000), -1);
}

}  // namespace

// bus_test_util.h - helpers of the bus tests: a host-busd per test, raw protocol clients, hex dumps
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tlprogram.h"
#include "tltemp.h"

// Builds wire messages byte by byte, exchanges them with a bus daemon over a Unix socket and picks
// the replies apart, without going through the client library. A test normally starts a
// daemon_proc, opens raw_client connections on its path, composes attributes with attr or bm,
// sends them wrapped by message, and looks into the received msg by attribute id. Reads work
// against absolute deadlines on the monotonic clock, so a silent daemon leads to a false result
// instead of a hang. The daemon and client objects release their process, directory and socket in
// their destructors.
extern char **environ;

namespace bustest {

using bytes = std::vector<uint8_t>;

inline int64_t now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bytes from hex digits; blanks and '|' are ignored ("0000000c 01000008").
inline bytes hex(const std::string &text)
{
	bytes out;
	// Holds the pending high digit, or -1 when the next digit starts a new byte. "0c" stores 0,
	// then pushes 0 << 4 | 12 = 0x0c; an odd last digit is dropped.
	int nibble = -1;
	for (char c : text) {
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else
			continue;
		if (nibble < 0) {
			nibble = v;
		} else {
			out.push_back(uint8_t(nibble << 4 | v));
			nibble = -1;
		}
	}
	return out;
}

inline std::string fmt(const char *f, ...)
{
	// Text beyond 4095 characters is cut off.
	char buf[4096];
	va_list ap;
	va_start(ap, f);
	vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

// Hex words, 4 bytes per group, for readable failure messages.
inline std::string dump(const bytes &b)
{
	std::string s;
	for (size_t i = 0; i < b.size(); i++) {
		if (i && i % 4 == 0)
			s += ' ';
		s += fmt("%02x", b[i]);
	}
	return s;
}

inline uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// ---- plain blob attributes of the bus protocol and blobmsg elements ----

inline void put32(bytes &b, uint32_t v)
{
	b.push_back(uint8_t(v >> 24));
	b.push_back(uint8_t(v >> 16));
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}

inline void pad4(bytes &b)
{
	// Pads relative to the start of the vector, so the vector itself must begin on a 4-byte
	// boundary of the message.
	while (b.size() % 4)
		b.push_back(0);
}

inline bytes attr(unsigned id, const bytes &payload, bool extended = false)
{
	bytes b;
	// The length counts this 4-byte header and the payload but not the padding. Id 3 with a 5-byte
	// payload gives 0x03000009, and the attribute takes 12 bytes.
	put32(b, (extended ? 0x80000000u : 0) | (id & 0x7f) << 24 | uint32_t(payload.size() + 4));
	b.insert(b.end(), payload.begin(), payload.end());
	pad4(b);
	return b;
}

inline bytes attr_u32(unsigned id, uint32_t v)
{
	bytes p;
	put32(p, v);
	return attr(id, p);
}

inline bytes attr_str(unsigned id, const std::string &s)
{
	bytes p(s.begin(), s.end());
	p.push_back(0);
	return attr(id, p);
}

inline bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// blobmsg element: name header, then the value.
inline bytes bm(unsigned type, const std::string &name, const bytes &value)
{
	bytes p;
	// The name length is big-endian and leaves out the terminating zero. "ab" becomes 00 02 61 62
	// 00 plus three bytes of padding, so that the value starts aligned.
	p.push_back(uint8_t(name.size() >> 8));
	p.push_back(uint8_t(name.size()));
	p.insert(p.end(), name.begin(), name.end());
	p.push_back(0);
	pad4(p);
	p.insert(p.end(), value.begin(), value.end());
	return attr(type, p, true);
}

inline bytes bm_u32(const std::string &name, uint32_t v)
{
	bytes p;
	put32(p, v);
	return bm(5, name, p);
}

inline bytes bm_str(const std::string &name, const std::string &s)
{
	bytes p(s.begin(), s.end());
	p.push_back(0);
	return bm(3, name, p);
}

// One whole message: header, then the root attribute holding attrs.
inline bytes message(uint8_t type, uint16_t seq, uint32_t peer, const bytes &attrs)
{
	// Eight header bytes come first: version 0, type, sequence and peer. With empty attrs the root
	// adds only its own header, making 12 bytes in all.
	bytes m = { 0, type, uint8_t(seq >> 8), uint8_t(seq) };
	put32(m, peer);
	bytes root = attr(0, attrs);
	m.insert(m.end(), root.begin(), root.end());
	return m;
}

// ---- a raw connection to the daemon ----

struct msg {
	uint8_t version = 0, type = 0;
	uint16_t seq = 0;
	uint32_t peer = 0;
	bytes raw;	// the whole message as received
	int fd = -1;	// a descriptor that came with it

	// Payload of the first attribute with this id (nullptr if absent).
	const uint8_t *find(unsigned id, size_t *len = nullptr) const
	{
		// Skips the 8-byte message header and the root attribute's 4-byte header. raw must hold at
		// least these 12 bytes, as it does after a successful recv_msg.
		size_t off = 12;
		size_t end = 8 + (be32(&raw[8]) & 0xffffff);
		while (off + 4 <= end) {
			uint32_t h = be32(&raw[off]);
			size_t l = h & 0xffffff;
			// A length below 4 cannot even cover the header, and a length of 0 would keep the loop
			// on the same spot.
			if (l < 4 || off + l > end)
				break;
			if (((h >> 24) & 0x7f) == id) {
				if (len)
					*len = l - 4;
				return &raw[off + 4];
			}
			off += (l + 3) & ~size_t(3);
		}
		return nullptr;
	}
	bool has(unsigned id) const { return find(id) != nullptr; }
	uint32_t u32(unsigned id) const
	{
		const uint8_t *p = find(id);
		// The marker can't be told apart from a real value of 0xdeadbeef; has() settles that.
		return p ? be32(p) : 0xdeadbeef;
	}
	std::string str(unsigned id) const
	{
		const uint8_t *p = find(id);
		return p ? std::string(reinterpret_cast<const char *>(p)) : "<absent>";
	}
};

inline int connect_unix(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Reads exactly n bytes within the time left; false on timeout or end of stream.
inline bool read_n(int fd, uint8_t *buf, size_t n, int64_t deadline, int *rfd = nullptr)
{
	size_t got = 0;
	while (got < n) {
		int left = int(deadline - now_ms());
		if (left <= 0)
			return false;
		pollfd p = { fd, POLLIN, 0 };
		// A timeout or an interrupted poll goes back to the top, where the remaining time is
		// worked out again.
		if (poll(&p, 1, left) <= 0)
			continue;
		iovec iov = { buf + got, n - got };
		alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		// MSG_DONTWAIT keeps a wakeup without data from blocking past the deadline.
		ssize_t r = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (r == 0)
			return false;
		if (r < 0) {
			if (errno == EAGAIN || errno == EINTR)
				continue;
			return false;
		}
		for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
			if (c->cmsg_type == SCM_RIGHTS) {
				int got_fd;
				memcpy(&got_fd, CMSG_DATA(c), sizeof(int));
				// The first descriptor goes to the caller, who must close it; further ones are
				// closed here so that they don't leak.
				if (rfd && *rfd < 0)
					*rfd = got_fd;
				else
					close(got_fd);
			}
		}
		got += size_t(r);
	}
	return true;
}

// Reads one whole message from fd within the time.
inline bool recv_msg(int fd, msg &m, int timeout_ms = 5000)
{
	// One deadline covers both reads, so a message arriving in two parts gets no extra time.
	int64_t deadline = now_ms() + timeout_ms;
	m = msg();
	// Twelve bytes reach just far enough to learn the root's length. A length of 20 makes raw 28
	// bytes, with 16 still to read.
	m.raw.resize(12);
	if (!read_n(fd, m.raw.data(), 12, deadline, &m.fd))
		return false;
	size_t len = be32(&m.raw[8]) & 0xffffff;
	if (len < 4)
		return false;
	m.raw.resize(8 + len);
	if (!read_n(fd, m.raw.data() + 12, len - 4, deadline, &m.fd))
		return false;
	m.version = m.raw[0];
	m.type = m.raw[1];
	m.seq = uint16_t(m.raw[2] << 8 | m.raw[3]);
	m.peer = be32(&m.raw[4]);
	return true;
}

struct raw_client {
	int fd = -1;
	uint32_t id = 0;
	bytes hello;
	uint16_t seq = 0;

	explicit raw_client(const std::string &path, bool take_hello = true)
	{
		fd = connect_unix(path);
		if (fd >= 0 && take_hello) {
			// The daemon's first message carries the client's id in its peer field. With
			// take_hello false it stays unread for the test; if it doesn't arrive, id remains 0.
			msg m;
			if (recv(m, 5000)) {
				hello = m.raw;
				id = m.peer;
			}
		}
	}
	~raw_client()
	{
		if (fd >= 0)
			close(fd);
	}
	raw_client(const raw_client &) = delete;
	raw_client &operator=(const raw_client &) = delete;

	bool send_bytes(const bytes &b, int pass_fd = -1)
	{
		iovec iov = { const_cast<uint8_t *>(b.data()), b.size() };
		alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		if (pass_fd >= 0) {
			memset(cbuf, 0, sizeof(cbuf));
			m.msg_control = cbuf;
			m.msg_controllen = sizeof(cbuf);
			cmsghdr *c = CMSG_FIRSTHDR(&m);
			c->cmsg_level = SOL_SOCKET;
			c->cmsg_type = SCM_RIGHTS;
			c->cmsg_len = CMSG_LEN(sizeof(int));
			memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
		}
		size_t sent = 0;
		while (sent < b.size()) {
			iov.iov_base = const_cast<uint8_t *>(b.data()) + sent;
			iov.iov_len = b.size() - sent;
			ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
			if (r < 0) {
				if (errno == EINTR)
					continue;
				return false;
			}
			sent += size_t(r);
			// The descriptor travels with the first chunk only; leaving it attached would pass it
			// again after a partial send.
			m.msg_control = nullptr;
			m.msg_controllen = 0;
		}
		return true;
	}

	uint16_t send(uint8_t type, uint32_t peer, const bytes &attrs, int pass_fd = -1)
	{
		// Numbering starts at 1, and the number is returned even if sending failed.
		uint16_t s = ++seq;
		send_bytes(message(type, s, peer, attrs), pass_fd);
		return s;
	}

	bool recv(msg &m, int timeout_ms = 5000) { return recv_msg(fd, m, timeout_ms); }

	// True when the daemon closed this connection (end of stream) within the time.
	bool closed_by_peer(int timeout_ms = 5000)
	{
		int64_t deadline = now_ms() + timeout_ms;
		uint8_t b[4096];
		while (now_ms() < deadline) {
			pollfd p = { fd, POLLIN, 0 };
			if (poll(&p, 1, int(deadline - now_ms())) <= 0)
				continue;
			// Pending data is read and thrown away until the end of stream shows. The :: is needed
			// because the member recv hides the socket call.
			ssize_t r = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
			if (r == 0 || (r < 0 && errno == ECONNRESET))
				return true;
		}
		return false;
	}
};

// ---- a host-busd of the test's own ----

struct daemon_proc {
	pid_t pid = -1;
	std::string dir;
	std::string path;

	daemon_proc()
	{
		std::string tmpl = tltest::temp_template("tl-bus");
		// mkdtemp fills in the template in place, hence the writable string.
		dir = mkdtemp(tmpl.data());
		path = dir + "/ubus.sock";
	}
	~daemon_proc()
	{
		// The daemon must be gone before its socket is removed, and rmdir succeeds only on an
		// empty directory.
		stop();
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
	daemon_proc(const daemon_proc &) = delete;
	daemon_proc &operator=(const daemon_proc &) = delete;

	bool start()
	{
		tltest::program_argv cmd{ TL_HOST_BUSD, "-s", path };
		if (posix_spawnp(&pid, cmd.file(), nullptr, nullptr, cmd.argv(), environ))
			return false;
		int64_t deadline = now_ms() + 10000;
		while (now_ms() < deadline) {
			// A successful connect is the sign of readiness, so the daemon briefly sees one extra
			// client. After a timeout pid stays set, and stop() still ends the process.
			int fd = connect_unix(path);
			if (fd >= 0) {
				close(fd);
				return true;
			}
			usleep(5000);
		}
		return false;
	}

	// Signals the daemon and returns its exit status (or -1).
	int stop(int sig = SIGTERM)
	{
		if (pid <= 0)
			return -1;
		kill(pid, sig);
		int st = 0;
		waitpid(pid, &st, 0);
		// Makes a second stop() return -1 rather than signal a pid that may have been reused.
		pid = -1;
		// Death by a signal is reported shell-style: SIGTERM gives 128 + 15 = 143.
		return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	}
};

} // namespace bustest

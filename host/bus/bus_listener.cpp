// bus_listener.cpp - the bus daemon's listening socket: safe creation, accepting, peer identities
#include "bus_listener.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "bus_client.h"

namespace busd {

namespace {

constexpr int accept_budget = 16;

struct listener {
	uloop_fd sock;
	char path[sizeof(sockaddr_un::sun_path)];
	dev_t dev;
	ino_t ino;
	bool bound;
};

listener lst = { {}, {}, 0, 0, false };

void listener_reset()
{
	memset(&lst, 0, sizeof(lst));
	lst.sock.fd = -1;
}

// Connections whose owner cannot be named are refused before any byte is sent.
void take_connection(int fd)
{
	ucred cred;
	socklen_t len = sizeof(cred);
	identity who;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof(cred) ||
	    !identity_resolve(&who, cred.uid, cred.gid, cred.pid)) {
		close(fd);
		return;
	}
	if (!client_create(fd, &who))
		close(fd);
}

void accept_cb(uloop_fd *u, unsigned int)
{
	for (int i = 0; i < accept_budget; i++) {
		int fd = accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		take_connection(fd);
	}
}

} // namespace

int listener_open(const char *path)
{
	listener_reset();
	sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(addr.sun_path)) {
		fprintf(stderr, "Socket path too long: %s\n", path);
		return -1;
	}
	memcpy(addr.sun_path, path, strlen(path));

	// A socket left behind by an earlier run is replaced; a file, directory or link of that
	// name is not ours to remove.
	struct stat st;
	if (lstat(path, &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			fprintf(stderr, "%s exists and is not a socket\n", path);
			return -1;
		}
		if (unlink(path) < 0 && errno != ENOENT) {
			fprintf(stderr, "Cannot remove stale socket %s: %s\n", path, strerror(errno));
			return -1;
		}
	}

	// The directory of the socket is created if it is missing (one level).
	char dir[sizeof(addr.sun_path)];
	snprintf(dir, sizeof(dir), "%s", path);
	char *slash = strrchr(dir, '/');
	if (slash && slash != dir) {
		*slash = '\0';
		if (mkdir(dir, 0755) < 0 && errno != EEXIST) {
			fprintf(stderr, "Cannot create %s: %s\n", dir, strerror(errno));
			return -1;
		}
	}

	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		fprintf(stderr, "socket: %s\n", strerror(errno));
		return -1;
	}
	// bind creates the node itself (it never follows an existing name); the mask gives 0660.
	mode_t old = umask(0117);
	int r = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
	umask(old);
	if (r < 0) {
		fprintf(stderr, "Cannot bind %s: %s\n", path, strerror(errno));
		close(fd);
		return -1;
	}
	if (lstat(path, &st) < 0 || listen(fd, SOMAXCONN) < 0) {
		fprintf(stderr, "Cannot listen on %s: %s\n", path, strerror(errno));
		unlink(path);
		close(fd);
		return -1;
	}
	lst.dev = st.st_dev;
	lst.ino = st.st_ino;
	lst.bound = true;
	memcpy(lst.path, addr.sun_path, sizeof(lst.path));
	lst.sock.fd = fd;
	lst.sock.cb = accept_cb;
	if (uloop_fd_add(&lst.sock, ULOOP_READ) < 0) {
		listener_close();
		return -1;
	}
	return 0;
}

void listener_close()
{
	if (lst.sock.fd >= 0) {
		uloop_fd_delete(&lst.sock);
		close(lst.sock.fd);
		lst.sock.fd = -1;
	}
	if (!lst.bound)
		return;
	lst.bound = false;
	// Someone may have replaced the socket since; only our own node is removed.
	struct stat st;
	if (lstat(lst.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == lst.dev &&
	    st.st_ino == lst.ino)
		unlink(lst.path);
}

} // namespace busd

// bench-scrape.cpp - tarnlet-bench-scrape: the least work a scrape can be, to hold the exporter against
//
// Usage: tarnlet-bench-scrape SOCKET PORT TEXT_FILE
// Listens on 127.0.0.1:PORT; for every request that arrives on a connection (its head read up to the
// empty line, nothing parsed) it makes the bus calls the exporter makes for a scrape, get_data and
// then status, whose replies it does not look at, and writes a response head and the bytes of
// TEXT_FILE from a ready buffer. Prints "ready" once it listens; ends on SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libubus.h>

namespace {

constexpr int CALL_TIMEOUT_MS = 10000;

char *response;
size_t response_len;
long reply_bytes;

void on_data(struct ubus_request *, int, struct blob_attr *msg)
{
	reply_bytes = static_cast<long>(blob_raw_len(msg));
}

bool load(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return false;
	fseek(f, 0, SEEK_END);
	long n = ftell(f);
	fseek(f, 0, SEEK_SET);
	char head[160];
	int h = snprintf(head, sizeof head,
			 "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: %ld\r\n\r\n", n);
	response = static_cast<char *>(malloc(static_cast<size_t>(h + n)));
	memcpy(response, head, static_cast<size_t>(h));
	bool ok = fread(response + h, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
	fclose(f);
	response_len = static_cast<size_t>(h + n);
	return ok;
}

bool write_all(int fd, const char *p, size_t n)
{
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

void serve(int fd, struct ubus_context *ctx, uint32_t id, struct blob_buf *args)
{
	char buf[8192];
	size_t have = 0;
	for (;;) {
		void *end = memmem(buf, have, "\r\n\r\n", 4);
		if (!end) {
			if (have == sizeof buf)
				return;
			ssize_t r = read(fd, buf + have, sizeof buf - have);
			if (r <= 0)
				return;
			have += static_cast<size_t>(r);
			continue;
		}
		size_t used = static_cast<size_t>(static_cast<char *>(end) - buf) + 4;
		memmove(buf, buf + used, have - used);
		have -= used;
		ubus_invoke(ctx, id, "get_data", args->head, on_data, nullptr, CALL_TIMEOUT_MS);
		ubus_invoke(ctx, id, "status", args->head, nullptr, nullptr, CALL_TIMEOUT_MS);
		if (!write_all(fd, response, response_len))
			return;
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4 || !load(argv[3])) {
		fprintf(stderr, "usage: tarnlet-bench-scrape SOCKET PORT TEXT_FILE\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	struct ubus_context *ctx = ubus_connect(argv[1]);
	uint32_t id = 0;
	if (!ctx || ubus_lookup_id(ctx, "tarnlet.agent", &id) != 0)
		return 1;
	struct blob_buf args = {};
	blob_buf_init(&args, 0);

	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 8) != 0)
		return 1;
	printf("ready\n");
	fflush(stdout);
	for (;;) {
		int fd = accept(lfd, nullptr, nullptr);
		if (fd < 0)
			break;
		serve(fd, ctx, id, &args);
		close(fd);
	}
	blob_buf_free(&args);
	ubus_free(ctx);
	return 0;
}

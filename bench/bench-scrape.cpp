// bench-scrape.cpp - tarnlet-bench-scrape: the least work a scrape can be, to hold the exporter against
//
// Usage: tarnlet-bench-scrape SOCKET PORT TEXT_FILE [--compress-each]
// Listens on 127.0.0.1:PORT; for every request that arrives on a connection (its head read up to the
// empty line, nothing parsed but whether it names gzip) it makes the calls the exporter makes, get_data
// and then status of the agent, whose replies it does not look at, and writes a response head and the
// bytes of TEXT_FILE from a ready buffer: a request that names gzip gets them compressed, once at the
// start (at the exporter's level), or with --compress-each anew for every request into a buffer kept
// between them. Prints "ready" once it listens; ends on SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libubus.h>
#include <zlib.h>

#include "gzip.h"

namespace {

constexpr int CALL_TIMEOUT_MS = 10000;
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib's window, with the gzip header and trailer
constexpr int GZIP_MEMORY_LEVEL = 8;

char *text;
size_t text_len;
char *response;	 // head and text
size_t response_len;
char *compressed;  // head and the text in gzip, room for --compress-each to write it again
size_t compressed_len;
size_t compressed_room;
long reply_bytes;

void on_data(struct ubus_request *, int, struct blob_attr *msg)
{
	reply_bytes = static_cast<long>(blob_raw_len(msg));
}

int head_of(char *out, size_t room, size_t length, bool gzip)
{
	return snprintf(out, room, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n%sContent-Length: %zu\r\n\r\n",
			gzip ? "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n" : "", length);
}

// The text in gzip behind a head of its length in `compressed`; false when zlib fails.
bool compress_text()
{
	z_stream z = {};
	if (deflateInit2(&z, tl::exporter::GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEMORY_LEVEL,
			 Z_DEFAULT_STRATEGY) != Z_OK)
		return false;
	constexpr size_t HEAD_ROOM = 256;
	char *body = compressed + HEAD_ROOM;
	z.next_in = reinterpret_cast<Bytef *>(text);
	z.avail_in = static_cast<uInt>(text_len);
	z.next_out = reinterpret_cast<Bytef *>(body);
	z.avail_out = static_cast<uInt>(compressed_room - HEAD_ROOM);
	bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
	size_t length = z.total_out;
	deflateEnd(&z);
	if (!done)
		return false;
	char head[HEAD_ROOM];
	int h = head_of(head, sizeof head, length, true);
	// The head goes right in front of the body: the buffer is written from there.
	memcpy(body - h, head, static_cast<size_t>(h));
	memmove(compressed, body - h, static_cast<size_t>(h) + length);
	compressed_len = static_cast<size_t>(h) + length;
	return true;
}

bool load(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return false;
	fseek(f, 0, SEEK_END);
	long n = ftell(f);
	fseek(f, 0, SEEK_SET);
	text_len = static_cast<size_t>(n);
	text = static_cast<char *>(malloc(text_len + 1));
	bool ok = text && fread(text, 1, text_len, f) == text_len;
	fclose(f);
	if (!ok)
		return false;
	char head[160];
	int h = head_of(head, sizeof head, text_len, false);
	response = static_cast<char *>(malloc(static_cast<size_t>(h) + text_len));
	memcpy(response, head, static_cast<size_t>(h));
	memcpy(response + h, text, text_len);
	response_len = static_cast<size_t>(h) + text_len;
	compressed_room = 256 + deflateBound(nullptr, static_cast<uLong>(text_len)) + 32;
	compressed = static_cast<char *>(malloc(compressed_room));
	return compressed && compress_text();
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

void serve(int fd, struct ubus_context *ctx, uint32_t id, struct blob_buf *args, bool compress_each)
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
		bool gzip = memmem(buf, used, "gzip", 4) != nullptr;
		memmove(buf, buf + used, have - used);
		have -= used;
		ubus_invoke(ctx, id, "get_data", args->head, on_data, nullptr, CALL_TIMEOUT_MS);
		ubus_invoke(ctx, id, "status", args->head, nullptr, nullptr, CALL_TIMEOUT_MS);
		if (gzip && compress_each && !compress_text())
			return;
		bool sent = gzip ? write_all(fd, compressed, compressed_len) : write_all(fd, response, response_len);
		if (!sent)
			return;
	}
}

} // namespace

int main(int argc, char **argv)
{
	bool compress_each = argc == 5 && !strcmp(argv[4], "--compress-each");
	if ((argc != 4 && !compress_each) || !load(argv[3])) {
		fprintf(stderr, "usage: tarnlet-bench-scrape SOCKET PORT TEXT_FILE [--compress-each]\n");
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
		serve(fd, ctx, id, &args, compress_each);
		close(fd);
	}
	blob_buf_free(&args);
	ubus_free(ctx);
	free(compressed);
	free(response);
	free(text);
	return 0;
}

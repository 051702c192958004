// bench-bus.cpp - tarnlet-bench-bus: times get_data of the agent over the bus, and the echo object it is held against
//
// Usage: tarnlet-bench-bus wait SOCKET BYTES SECONDS   waits until get_data answers with about BYTES
//        tarnlet-bench-bus echo SOCKET                 fetches get_data's reply once, then serves the
//                                                      same bytes as "bench.echo" method "echo"
//        tarnlet-bench-bus client SOCKET CALLS         alternates blocks of calls: the echo, get_data
//                                                      of the whole document and of the one module;
//                                                      prints one JSON line of figures
#include <algorithm>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include <libubus.h>

namespace {

constexpr int CALL_TIMEOUT_MS = 10000;
// Calls made to one target before the next gets its turn, so that a slow drift in machine load
// falls on all three series alike.
constexpr int BLOCK = 50;
constexpr const char MODULE[] = "core.bench.blob";  // the one module the agent runs here

// bytes stays -1 until a reply with data has come. Whoever holds the struct owns copy and has to
// free it.
struct reply {
	long bytes = -1;
	struct blob_attr *copy = nullptr;  // kept when asked for
	bool keep = false;
};

double now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

// ubus_invoke runs this while it waits. The message lies in the connection's receive buffer, so
// bytes wanted after the call have to be duplicated here. The size counts the blob header too.
void on_data(struct ubus_request *req, int, struct blob_attr *msg)
{
	auto *r = static_cast<reply *>(req->priv);
	r->bytes = static_cast<long>(blob_raw_len(msg));
	if (r->keep) {
		free(r->copy);
		r->copy = blob_memdup(msg);
	}
}

// main initialises both buffers before any mode runs, because call reads args->head.
struct blob_buf empty;
struct blob_buf one_module;  // {"module": MODULE}

// Blocks until the reply is complete or the timeout passes; 0 means success. A call that brings no
// reply data leaves r->bytes at its previous value.
int call(struct ubus_context *ctx, uint32_t id, const char *method, reply *r, const blob_buf *args = &empty)
{
	return ubus_invoke(ctx, id, method, args->head, on_data, r, CALL_TIMEOUT_MS);
}

// Asks at least once, then about every 20 ms until the object is registered or the time is up.
bool lookup(struct ubus_context *ctx, const char *path, uint32_t *id, double seconds)
{
	double until = now_us() + seconds * 1e6;
	while (ubus_lookup_id(ctx, path, id) != 0) {
		if (now_us() > until)
			return false;
		usleep(20000);
	}
	return true;
}

int run_wait(struct ubus_context *ctx, long bytes, double seconds)
{
	uint32_t id;
	// Taken before the lookup, so waiting for the object and waiting for the data share one time
	// limit.
	double until = now_us() + seconds * 1e6;
	if (!lookup(ctx, "tarnlet.agent", &id, seconds))
		return 1;
	reply r;
	while (now_us() < until) {
		// A shortfall is accepted because the bench module rounds down to whole entries: when 1000
		// bytes are asked for, 900 are enough.
		if (call(ctx, id, "get_data", &r) == 0 && r.bytes >= bytes * 9 / 10) {
			printf("%ld\n", r.bytes);
			return 0;
		}
		usleep(20000);
	}
	fprintf(stderr, "tarnlet-bench-bus: get_data gave %ld bytes, not about %ld\n", r.bytes, bytes);
	return 1;
}

// Owned by run_echo. The handler sends this same blob for each request, so no reply is built per
// call.
struct blob_attr *echo_bytes;

int handle_echo(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
		struct blob_attr *)
{
	ubus_send_reply(ctx, req, echo_bytes);
	return UBUS_STATUS_OK;
}

const struct ubus_method echo_methods[] = {
	UBUS_METHOD_NOARG("echo", handle_echo),
};
struct ubus_object_type echo_type = UBUS_OBJECT_TYPE("bench-echo", echo_methods);
struct ubus_object echo_object;

void stop(int)
{
	uloop_end();
}

int run_echo(struct ubus_context *ctx)
{
	uint32_t id;
	reply r;
	r.keep = true;
	if (!lookup(ctx, "tarnlet.agent", &id, 10) || call(ctx, id, "get_data", &r) != 0 || !r.copy)
		return 1;
	echo_bytes = r.copy;
	echo_object.name = "bench.echo";
	echo_object.type = &echo_type;
	echo_object.methods = echo_methods;
	echo_object.n_methods = 1;
	if (ubus_add_object(ctx, &echo_object) != 0)
		return 1;
	// Without this the loop does not watch the bus socket, and no echo request is answered.
	ubus_add_uloop(ctx);
	signal(SIGTERM, stop);
	// Printed once the object is registered, and flushed because uloop_run then holds on until the
	// loop is stopped.
	printf("ready %ld\n", r.bytes);
	fflush(stdout);
	uloop_run();
	free(echo_bytes);
	return 0;
}

struct series {
	std::vector<double> us;
	double total_us = 0;
	long bytes = -1;
	int failures = 0;
};

void timed_block(struct ubus_context *ctx, uint32_t id, const char *method, int n, series *s,
		 const blob_buf *args = &empty)
{
	reply r;
	for (int i = 0; i < n; i++) {
		double start = now_us();
		int status = call(ctx, id, method, &r, args);
		double took = now_us() - start;
		// A failed call adds no time, so the figures describe successful calls and the failures
		// are counted apart.
		if (status != 0) {
			s->failures++;
			continue;
		}
		s->us.push_back(took);
		s->total_us += took;
		s->bytes = r.bytes;
	}
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	// Nearest rank: 100 samples with p = 0.99 give 98.01 + 0.5, cut to index 98, the second
	// largest value.
	size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
	return v[i];
}

void print_series(const char *name, const series &s, bool last)
{
	// The rate covers the time spent inside successful calls, not the gaps between them: 200 calls
	// taking 50000 us together are 4000 per second.
	double per_second = s.total_us > 0 ? static_cast<double>(s.us.size()) * 1e6 / s.total_us : 0;
	printf("\"%s\": {\"calls\": %zu, \"failures\": %d, \"reply_bytes\": %ld, \"calls_per_s\": %.1f, "
	       "\"mean_us\": %.2f, \"p50_us\": %.2f, \"p99_us\": %.2f}%s",
	       name, s.us.size(), s.failures, s.bytes, per_second,
	       s.us.empty() ? 0.0 : s.total_us / static_cast<double>(s.us.size()), percentile(s.us, 0.50),
	       percentile(s.us, 0.99), last ? "" : ", ");
}

int run_client(struct ubus_context *ctx, int calls)
{
	uint32_t agent, echo;
	if (!lookup(ctx, "tarnlet.agent", &agent, 10) || !lookup(ctx, "bench.echo", &echo, 10))
		return 1;
	series warm, agent_s, module_s, echo_s;
	// Warm-up of the three paths, 101 calls each when 1000 are asked for and 200 at most. This
	// series is not printed and does not affect the exit status.
	timed_block(ctx, agent, "get_data", std::min(calls / 10 + 1, 200), &warm);
	timed_block(ctx, agent, "get_data", std::min(calls / 10 + 1, 200), &warm, &one_module);
	timed_block(ctx, echo, "echo", std::min(calls / 10 + 1, 200), &warm);
	for (int done = 0; done < calls; done += BLOCK) {
		// The last block takes what is left: 120 calls run as 50, 50 and 20.
		int n = std::min(BLOCK, calls - done);
		timed_block(ctx, echo, "echo", n, &echo_s);
		timed_block(ctx, agent, "get_data", n, &agent_s);
		timed_block(ctx, agent, "get_data", n, &module_s, &one_module);
	}
	printf("{");
	print_series("agent", agent_s, false);
	print_series("module", module_s, false);
	print_series("echo", echo_s, true);
	printf("}\n");
	return agent_s.failures || module_s.failures || echo_s.failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: tarnlet-bench-bus wait|echo|client SOCKET ...\n");
		return 2;
	}
	uloop_init();
	struct ubus_context *ctx = ubus_connect(argv[2]);
	if (!ctx) {
		fprintf(stderr, "tarnlet-bench-bus: cannot connect to %s\n", argv[2]);
		return 1;
	}
	blob_buf_init(&empty, 0);
	blob_buf_init(&one_module, 0);
	blobmsg_add_string(&one_module, "module", MODULE);
	// Stays 2, as for wrong usage, when no mode matches the arguments.
	int rc = 2;
	if (!strcmp(argv[1], "wait") && argc == 5)
		rc = run_wait(ctx, atol(argv[3]), atof(argv[4]));
	else if (!strcmp(argv[1], "echo"))
		rc = run_echo(ctx);
	else if (!strcmp(argv[1], "client") && argc == 4)
		rc = run_client(ctx, atoi(argv[3]));
	ubus_free(ctx);
	blob_buf_free(&empty);
	blob_buf_free(&one_module);
	uloop_done();
	return rc;
}

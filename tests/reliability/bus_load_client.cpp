// bus_load_client.cpp - calls get_data of "tarnlet.agent" over and over and reports every latency and reply
//
// Usage: bus-load-client -s SOCKET [-n CALLS] [-d MS] [-i MS] [-p all|MODULE|mix] [-g] [-t SECONDS]
// Connects and looks the object up, then (with -g) writes "ready" and waits for one byte on
// standard input, so that many clients start together. Makes CALLS calls back to back, or with -d calls every
// -i milliseconds for MS milliseconds. -p chooses what each call asks for: the whole document,
// one module, or in turn the whole document and each module named by -m (repeatable).
// Prints one JSON object: the latency of every call in microseconds, the status counts, and
// every distinct reply text per target with its count and the order in which they came.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>
#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <map>
#include <string>
#include <vector>

namespace {

struct target {
	std::string module;  // empty: the whole document
	std::vector<std::string> texts;  // distinct replies, in order of first sight
	std::map<std::string, int> counts;
	std::string sequence;  // per call: the index of its reply text ('a' + i), '!' for none
};

struct call_state {
	std::string text;
	bool replied = false;
};

double now_us()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

void reply_cb(ubus_request *req, int, blob_attr *msg)
{
	auto *state = static_cast<call_state *>(req->priv);
	state->replied = true;
	if (!msg)
		return;
	char *s = blobmsg_format_json(msg, true);
	if (s) {
		state->text = s;
		free(s);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	const char *socket_path = nullptr;
	int calls = 200;
	double duration_ms = 0;
	double interval_ms = 0;
	int timeout_s = 10;
	bool gate = false;
	std::string pattern = "all";
	std::vector<std::string> modules;
	int opt;
	while ((opt = getopt(argc, argv, "s:n:d:i:p:m:gt:")) != -1) {
		switch (opt) {
		case 's': socket_path = optarg; break;
		case 'n': calls = atoi(optarg); break;
		case 'd': duration_ms = atof(optarg); break;
		case 'i': interval_ms = atof(optarg); break;
		case 'p': pattern = optarg; break;
		case 'm': modules.push_back(optarg); break;
		case 'g': gate = true; break;
		case 't': timeout_s = atoi(optarg); break;
		default: return 2;
		}
	}

	std::vector<target> targets;
	if (pattern == "mix") {
		targets.push_back({});
		for (const auto &m : modules)
			targets.push_back({m, {}, {}, {}});
	} else if (pattern == "all") {
		targets.push_back({});
	} else {
		targets.push_back({pattern, {}, {}, {}});
	}

	ubus_context *ctx = ubus_connect(socket_path);
	if (!ctx) {
		fprintf(stderr, "client: cannot connect to the bus\n");
		return 1;
	}
	// The bus daemon answers the look-up; the object may be a moment away from registration.
	uint32_t id = 0;
	for (int tries = 0; ubus_lookup_id(ctx, "tarnlet.agent", &id) != 0; tries++) {
		if (tries == 500) {
			fprintf(stderr, "client: no object tarnlet.agent\n");
			return 1;
		}
		usleep(10000);
	}
	if (gate) {
		printf("ready\n");
		fflush(stdout);
		char byte;
		if (read(STDIN_FILENO, &byte, 1) != 1)
			return 1;
	}

	blob_buf args = {};
	std::vector<double> latencies;
	std::map<int, int> statuses;
	int no_reply = 0;
	double first = now_us();
	double last = first;
	for (int i = 0;; i++) {
		double t0 = now_us();
		if (duration_ms > 0 ? (t0 - first) / 1000 >= duration_ms : i >= calls)
			break;
		target &t = targets[static_cast<size_t>(i) % targets.size()];
		blob_buf_init(&args, 0);
		if (!t.module.empty())
			blobmsg_add_string(&args, "module", t.module.c_str());
		call_state state;
		int status = ubus_invoke(ctx, id, "get_data", args.head, reply_cb, &state, timeout_s * 1000);
		double t1 = now_us();
		last = t1;
		latencies.push_back(t1 - t0);
		statuses[status]++;
		if (!state.replied || state.text.empty()) {
			no_reply++;
			t.sequence += '!';
		} else {
			auto found = t.counts.find(state.text);
			if (found == t.counts.end()) {
				t.counts[state.text] = 1;
				t.texts.push_back(state.text);
				found = t.counts.find(state.text);
			} else {
				found->second++;
			}
			size_t index = 0;
			while (t.texts[index] != state.text)
				index++;
			t.sequence += static_cast<char>('a' + (index < 26 ? index : 25));
		}
		if (interval_ms > 0) {
			double wait = interval_ms * 1000 - (now_us() - t0);
			if (wait > 0)
				usleep(static_cast<useconds_t>(wait));
		}
	}
	blob_buf_free(&args);

	json_object *out = json_object_new_object();
	json_object_object_add(out, "first_us", json_object_new_double(first));
	json_object_object_add(out, "last_us", json_object_new_double(last));
	json_object *lat = json_object_new_array();
	for (double l : latencies)
		json_object_array_add(lat, json_object_new_int64(static_cast<int64_t>(l)));
	json_object_object_add(out, "latencies_us", lat);
	json_object *st = json_object_new_object();
	for (const auto &[code, count] : statuses)
		json_object_object_add(st, std::to_string(code).c_str(), json_object_new_int(count));
	json_object_object_add(out, "status", st);
	json_object_object_add(out, "no_reply", json_object_new_int(no_reply));
	json_object *tj = json_object_new_array();
	for (const auto &t : targets) {
		json_object *o = json_object_new_object();
		json_object_object_add(o, "module", json_object_new_string(t.module.c_str()));
		json_object *texts = json_object_new_array();
		for (const auto &text : t.texts) {
			json_object *e = json_object_new_object();
			json_object_object_add(e, "text", json_object_new_string(text.c_str()));
			json_object_object_add(e, "count", json_object_new_int(t.counts.at(text)));
			json_object_array_add(texts, e);
		}
		json_object_object_add(o, "replies", texts);
		json_object_object_add(o, "sequence", json_object_new_string(t.sequence.c_str()));
		json_object_array_add(tj, o);
	}
	json_object_object_add(out, "targets", tj);
	printf("%s\n", json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN));
	fflush(stdout);
	json_object_put(out);
	ubus_free(ctx);
	return 0;
}

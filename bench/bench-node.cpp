// bench-node.cpp - tarnlet-bench-node: one acquisition of core.system and core.netdev against reading the same sources
//
// Usage: tarnlet-bench-node --module=PATH --part=system|netdev --size=N [benchmark flags...]
//        tarnlet-bench-node --cold=ROUNDS --pause-ms=MS --part=system|netdev|olsr|babel [--module=PATH]
// The module is loaded by its path; its hand-overs are taken here (each data object is
// released when the next arrives, as the library does). The baseline reads the same /proc files, directory and statvfs
// (system) or takes the same two rtnetlink dumps with blocking reads (netdev), with no
// parsing and no JSON. N only names the rows (the run sets up the interfaces around it).
// --cold: each of ROUNDS rounds sleeps MS milliseconds before the baseline and before the module,
// as the agent does between acquisitions, so that both start with the caches the sleep left; it
// prints one JSON line with the medians of the thread's CPU time. The routing parts have no module
// here, only their least work: one conversation with the local daemon (127.0.0.1:9090 for OLSR,
// [::1]:33123 for Babel), the whole answer read, then json-c's tokener over it (OLSR) or its lines
// found with memchr (Babel).
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <json-c/json.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarnlet-agent.h"

namespace {

tl_module_record *record;
bool finished;

long minor_faults()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_minflt;
}

void acquire()
{
	finished = false;
	record->start_acquire_hook(record, nullptr, nullptr);
	while (!finished)
		uloop_run();
}

/* The same files the system collector reads, read whole. */
constexpr const char *SYSTEM_FILES[] = {
	"/proc/sys/kernel/hostname", "/proc/sys/kernel/osrelease", "/proc/uptime", "/proc/loadavg", "/proc/meminfo",
};

size_t system_sources()
{
	char buffer[4096];
	size_t total = 0;
	for (const char *path : SYSTEM_FILES) {
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		ssize_t got;
		while ((got = read(fd, buffer, sizeof buffer)) > 0)
			total += (size_t)got;
		close(fd);
	}
	DIR *dir = opendir("/proc");
	if (dir) {
		while (const dirent *e = readdir(dir))
			total += e->d_name[0] >= '0' && e->d_name[0] <= '9';
		closedir(dir);
	}
	struct statvfs vfs;
	struct stat st;
	statvfs("/", &vfs);
	stat("/", &st);
	if (stat("/overlay", &st) == 0)
		statvfs("/overlay", &vfs);
	return total;
}

/* The same two dumps on one socket, read to their ends. */
size_t netdev_sources(std::vector<char> *buffer)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return 0;
	size_t total = 0;
	const int types[] = {RTM_GETLINK, RTM_GETADDR};
	for (unsigned seq = 1; seq <= 2; seq++) {
		struct {
			nlmsghdr h;
			ifinfomsg body;
		} request = {};
		request.h.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
		request.h.nlmsg_type = (uint16_t)types[seq - 1];
		request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		request.h.nlmsg_seq = seq;
		sockaddr_nl kernel = {};
		kernel.nl_family = AF_NETLINK;
		if (sendto(fd, &request, request.h.nlmsg_len, 0, (sockaddr *)&kernel, sizeof kernel) < 0)
			break;
		bool done = false;
		while (!done) {
			ssize_t got = recv(fd, buffer->data(), buffer->size(), 0);
			if (got <= 0)
				break;
			total += (size_t)got;
			int left = (int)got;
			for (nlmsghdr *h = (nlmsghdr *)buffer->data(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
				if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
					done = true;
		}
	}
	close(fd);
	return total;
}

size_t sources(bool netdev);

/* One conversation with a local daemon: connected, the request sent once the head (up to
   `head_end`, if any) is in, the answer read to `end` or to the close. */
bool converse(sockaddr *address, socklen_t length, const char *head_end, const char *request, const char *end,
	      std::string *answer)
{
	answer->clear();
	int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	bool ok = connect(fd, address, length) == 0;
	bool sent = false;
	char buffer[4096];
	if (ok && !head_end)
		sent = ok = write(fd, request, strlen(request)) == (ssize_t)strlen(request);
	while (ok) {
		ssize_t got = read(fd, buffer, sizeof buffer);
		if (got <= 0)
			break;
		answer->append(buffer, (size_t)got);
		if (!sent && answer->find(head_end) != std::string::npos) {
			sent = ok = write(fd, request, strlen(request)) == (ssize_t)strlen(request);
			answer->clear();
		} else if (sent && end && answer->size() >= strlen(end) &&
			   answer->compare(answer->size() - strlen(end), strlen(end), end) == 0) {
			break;
		}
	}
	close(fd);
	return ok && sent && !answer->empty();
}

size_t olsr_least()
{
	static std::string answer;
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(9090);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (!converse((sockaddr *)&a, sizeof a, nullptr, "/all\n", nullptr, &answer))
		return 0;
	json_tokener *tok = json_tokener_new();
	json_object *parsed = nullptr;
	for (size_t at = 0; at < answer.size() && !parsed; at += 4096)
		parsed = json_tokener_parse_ex(tok, answer.data() + at, (int)std::min<size_t>(4096, answer.size() - at));
	json_object_put(parsed);
	json_tokener_free(tok);
	return answer.size();
}

size_t babel_least()
{
	static std::string answer;
	sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(33123);
	a.sin6_addr = in6addr_loopback;
	if (!converse((sockaddr *)&a, sizeof a, "\nok\n", "dump\n", "\nok\n", &answer))
		return 0;
	size_t lines = 0;
	for (const char *p = answer.data(), *e = p + answer.size(); (p = (const char *)memchr(p, '\n', (size_t)(e - p)));
	     p++)
		lines++;
	benchmark::DoNotOptimize(lines);
	return answer.size();
}

long long thread_ns()
{
	timespec t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

long long median(std::vector<long long> v)
{
	if (v.empty())
		return -1;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

/* --cold: the least work and the module (where there is one), each after a pause. */
int run_cold(const std::string &part, int rounds, int pause_ms)
{
	std::vector<long long> least, module;
	size_t bytes = 0;
	for (int r = 0; r < rounds; r++) {
		usleep((useconds_t)pause_ms * 1000);
		long long t = thread_ns();
		bytes = part == "olsr" ? olsr_least() : part == "babel" ? babel_least() : sources(part == "netdev");
		least.push_back(thread_ns() - t);
		if (!record)
			continue;
		usleep((useconds_t)pause_ms * 1000);
		t = thread_ns();
		acquire();
		module.push_back(thread_ns() - t);
	}
	printf("{\"part\": \"%s\", \"bytes\": %zu, \"baseline_ns\": %lld, \"collector_ns\": %lld}\n", part.c_str(), bytes,
	       median(least), median(module));
	return bytes ? 0 : 1;
}

size_t sources(bool netdev)
{
	static std::vector<char> buffer(32 * 1024);
	return netdev ? netdev_sources(&buffer) : system_sources();
}

void report(benchmark::State &state, long faults, size_t bytes)
{
	state.counters["units"] = 1;
	state.counters["input_bytes"] = (double)bytes;
	state.counters["faults_per_unit"] = (double)faults / (double)state.iterations();
}

void baseline(benchmark::State &state, bool netdev)
{
	size_t bytes = sources(netdev);
	long faults = minor_faults();
	for (auto _ : state)
		benchmark::DoNotOptimize(sources(netdev));
	report(state, minor_faults() - faults, bytes);
}

void collector(benchmark::State &state, bool netdev)
{
	size_t bytes = sources(netdev);
	acquire();
	long faults = minor_faults();
	for (auto _ : state)
		acquire();
	report(state, minor_faults() - faults, bytes);
}

} // namespace

/* The module's hand-over, taken here instead of by the library, which also keeps the
   latest data object until the next one arrives. */
extern "C" __attribute__((visibility("default"))) int tl_module_finish_acquire_data(tl_module_record *,
										     json_object *data)
{
	static json_object *latest;
	json_object_put(latest);
	latest = data;
	finished = true;
	uloop_end();
	return 0;
}

int main(int argc, char **argv)
{
	std::string module, part, size = "1";
	int cold = 0, pause_ms = 1000;
	std::vector<char *> rest;
	rest.push_back(argv[0]);
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a.rfind("--module=", 0) == 0)
			module = a.substr(9);
		else if (a.rfind("--part=", 0) == 0)
			part = a.substr(7);
		else if (a.rfind("--size=", 0) == 0)
			size = a.substr(7);
		else if (a.rfind("--cold=", 0) == 0)
			cold = atoi(a.c_str() + 7);
		else if (a.rfind("--pause-ms=", 0) == 0)
			pause_ms = atoi(a.c_str() + 11);
		else
			rest.push_back(argv[i]);
	}
	bool netdev = part == "netdev";
	bool routing = part == "olsr" || part == "babel";
	if ((module.empty() && !(cold > 0 && routing)) || (!netdev && part != "system" && !routing) ||
	    (routing && cold <= 0)) {
		fprintf(stderr, "usage: tarnlet-bench-node --module=PATH --part=system|netdev [--size=N]\n"
				"       tarnlet-bench-node --cold=ROUNDS [--pause-ms=MS] --part=system|netdev|olsr|babel "
				"[--module=PATH]\n");
		return 2;
	}
	if (routing)
		return run_cold(part, cold, pause_ms);
	void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
	record = handle ? (tl_module_record *)dlsym(handle, "tl_module") : nullptr;
	if (!record) {
		fprintf(stderr, "tarnlet-bench-node: %s\n", dlerror());
		return 1;
	}
	uloop_init();
	if (record->init_hook(record, nullptr, nullptr) != 0)
		return 1;
	if (cold > 0) {
		int status = run_cold(part, cold, pause_ms);
		uloop_done();
		return status;
	}
	benchmark::RegisterBenchmark((part + "/baseline/" + size).c_str(), baseline, netdev);
	benchmark::RegisterBenchmark((part + "/collector/" + size).c_str(), collector, netdev);
	int n = (int)rest.size();
	benchmark::Initialize(&n, rest.data());
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	uloop_done();
	return 0;
}

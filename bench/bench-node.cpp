// bench-node.cpp - tarnlet-bench-node: one acquisition of a node module (core.system, core.netdev, core.kernel, core.thermal, core.wireguard) against reading the same sources
//
// Usage: tarnlet-bench-node --module=PATH --part=system|netdev|kernel|thermal|wireguard --size=N [benchmark flags...]
//        tarnlet-bench-node --cold=ROUNDS --pause-ms=MS --part=system|netdev|olsr|babel [--module=PATH]
// The module is loaded by its path; its hand-overs are taken here (each data object is
// released when the next arrives, as the library does). The baseline reads the same /proc files, directory and statvfs
// (system), takes the same two rtnetlink dumps with blocking reads and the link settings of each link
// that is up (netdev), reads /proc/stat and the two
// connection tracking files (kernel), lists /sys/class/thermal and /sys/class/hwmon and reads every file the
// module reads (thermal), or takes the same link dump (of links of kind "wireguard") and device dumps
// (wireguard) with blocking reads, with no parsing and no JSON. N only names the rows (the run sets up
// the interfaces, trees or peers around it). For core.wireguard a second least work, "records", takes
// the same dumps as the module does (its netlink library, libnl's receive, links kept open) and
// decodes every reply into the module's plain records, with no JSON: the work any reader of those
// values does.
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
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <linux/ethtool.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/socket.h>

#include <json-c/json.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <string>
#include <vector>

#include "tarnlet-agent.h"

#ifdef TARNLET_BENCH_WIREGUARD
#include "radio-link.h"
#include "radio-request.h"
#include "bench-wireguard-least.h"
#endif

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

/* The driver's link settings of a link that is up, asked as the module asks: by its name, on the dump's socket. */
void link_settings(int fd, nlmsghdr *h)
{
	ifinfomsg *ifi = (ifinfomsg *)NLMSG_DATA(h);
	if (!(ifi->ifi_flags & IFF_UP))
		return;
	int left = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *ifi));
	for (rtattr *a = IFLA_RTA(ifi); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
		if (a->rta_type != IFLA_IFNAME || RTA_PAYLOAD(a) > IFNAMSIZ)
			continue;
		ethtool_cmd cmd = {};
		cmd.cmd = ETHTOOL_GSET;
		ifreq request = {};
		memcpy(request.ifr_name, RTA_DATA(a), RTA_PAYLOAD(a));
		request.ifr_data = (char *)&cmd;
		ioctl(fd, SIOCETHTOOL, &request);
		return;
	}
}

/* The same two dumps on one socket, read to their ends, and the link settings of each link that is up. */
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
			for (nlmsghdr *h = (nlmsghdr *)buffer->data(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
				if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
					done = true;
				else if (h->nlmsg_type == RTM_NEWLINK)
					link_settings(fd, h);
			}
		}
	}
	close(fd);
	return total;
}

enum class part_kind { system, netdev, kernel, thermal, wireguard };

size_t sources(part_kind part);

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
		bytes = part == "olsr" ? olsr_least() : part == "babel" ? babel_least() : sources(part == "netdev" ? part_kind::netdev : part_kind::system);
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

/* /proc/stat and the connection tracking figures, read whole. */
size_t kernel_sources()
{
	static const char *const files[] = {"/proc/stat", "/proc/sys/net/netfilter/nf_conntrack_count",
					    "/proc/sys/net/netfilter/nf_conntrack_max"};
	char buffer[4096];
	size_t total = 0;
	for (const char *path : files) {
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		ssize_t got;
		while ((got = read(fd, buffer, sizeof buffer)) > 0)
			total += (size_t)got;
		close(fd);
	}
	return total;
}

size_t read_small(const char *path)
{
	char buffer[64];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t got = read(fd, buffer, sizeof buffer);
	close(fd);
	return got > 0 ? (size_t)got : 0;
}

/* Every zone's type and temp; every chip's name, temperatures and their labels. */
size_t thermal_sources()
{
	size_t total = 0;
	char path[512];
	if (DIR *dir = opendir("/sys/class/thermal")) {
		while (const dirent *e = readdir(dir)) {
			if (strncmp(e->d_name, "thermal_zone", 12) != 0)
				continue;
			snprintf(path, sizeof path, "/sys/class/thermal/%s/type", e->d_name);
			total += read_small(path);
			snprintf(path, sizeof path, "/sys/class/thermal/%s/temp", e->d_name);
			total += read_small(path);
		}
		closedir(dir);
	}
	if (DIR *dir = opendir("/sys/class/hwmon")) {
		while (const dirent *e = readdir(dir)) {
			if (strncmp(e->d_name, "hwmon", 5) != 0)
				continue;
			char base[300];
			snprintf(base, sizeof base, "/sys/class/hwmon/%s", e->d_name);
			snprintf(path, sizeof path, "%s/name", base);
			total += read_small(path);
			DIR *chip = opendir(base);
			if (!chip)
				continue;
			while (const dirent *f = readdir(chip)) {
				size_t n = strlen(f->d_name);
				if (strncmp(f->d_name, "temp", 4) != 0 || n < 10 || strcmp(f->d_name + n - 6, "_input") != 0)
					continue;
				snprintf(path, sizeof path, "%s/%s", base, f->d_name);
				total += read_small(path);
				snprintf(path, sizeof path, "%s/%.*s_label", base, (int)(n - 6), f->d_name);
				total += read_small(path);
			}
			closedir(chip);
		}
		closedir(dir);
	}
	return total;
}

/* Reads the replies of one dump to NLMSG_DONE; calls each(message) for every other message. */
template <typename F> size_t read_dump(int fd, std::vector<char> *buffer, F each)
{
	size_t total = 0;
	for (bool done = false; !done;) {
		ssize_t got = recv(fd, buffer->data(), buffer->size(), 0);
		if (got <= 0)
			break;
		total += (size_t)got;
		int left = (int)got;
		for (nlmsghdr *h = (nlmsghdr *)buffer->data(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
			if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
				done = true;
			else
				each(h);
		}
	}
	return total;
}

int wireguard_family = -1;

/* The family id of "wireguard", asked once (the module keeps its own lookup from one acquisition to the next). */
int wireguard_family_id()
{
	if (wireguard_family >= 0)
		return wireguard_family;
	nl_sock *sock = nl_socket_alloc();
	if (sock && genl_connect(sock) == 0)
		wireguard_family = genl_ctrl_resolve(sock, "wireguard");
	nl_socket_free(sock);
	return wireguard_family;
}

/* The links of kind "wireguard" (the kernel filters them), then the device dump of each. */
size_t wireguard_sources(std::vector<char> *buffer)
{
	static const char KIND[] = "wireguard";
	int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	int genl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
	int family = wireguard_family_id();
	size_t total = 0;
	std::vector<int> links;
	if (route >= 0 && genl >= 0 && family >= 0) {
		struct {
			nlmsghdr h;
			ifinfomsg body;
			rtattr info;
			rtattr kind;
			char text[12];
		} request = {};
		request.h.nlmsg_len = sizeof request;
		request.h.nlmsg_type = RTM_GETLINK;
		request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		request.h.nlmsg_seq = 1;
		request.info.rta_type = IFLA_LINKINFO;
		request.info.rta_len = (unsigned short)(sizeof request - offsetof(decltype(request), info));
		request.kind.rta_type = IFLA_INFO_KIND;
		request.kind.rta_len = (unsigned short)(RTA_LENGTH(sizeof KIND));
		memcpy(request.text, KIND, sizeof KIND);
		sockaddr_nl kernel = {};
		kernel.nl_family = AF_NETLINK;
		if (sendto(route, &request, sizeof request, 0, (sockaddr *)&kernel, sizeof kernel) > 0)
			total += read_dump(route, buffer, [&](nlmsghdr *h) {
				links.push_back(((ifinfomsg *)NLMSG_DATA(h))->ifi_index);
			});
		for (int index : links) {
			struct {
				nlmsghdr h;
				genlmsghdr g;
				nlattr a;
				uint32_t ifindex;
			} device = {};
			device.h.nlmsg_len = sizeof device;
			device.h.nlmsg_type = (uint16_t)family;
			device.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
			device.h.nlmsg_seq = 2;
			device.g.cmd = 0;	/* WG_CMD_GET_DEVICE */
			device.g.version = 1;
			device.a.nla_type = 1;	/* WGDEVICE_A_IFINDEX */
			device.a.nla_len = NLA_HDRLEN + sizeof(uint32_t);
			device.ifindex = (uint32_t)index;
			if (sendto(genl, &device, sizeof device, 0, (sockaddr *)&kernel, sizeof kernel) > 0)
				total += read_dump(genl, buffer, [](nlmsghdr *) {});
		}
	}
	if (route >= 0)
		close(route);
	if (genl >= 0)
		close(genl);
	return total;
}

#ifdef TARNLET_BENCH_WIREGUARD
/* One exchange on a blocking link, received to its end. */
void wireguard_exchange(radio::radio_link *link, struct nl_msg *request, nl_recvmsg_msg_cb_t handler, void *arg)
{
	radio::radio_exchange ex;
	if (radio::radio_exchange_send(&ex, link, request, handler, arg) < 0)
		return;
	while (radio::radio_exchange_receive(&ex, link) > 0)
		;
	radio::radio_exchange_end(&ex);
}

/* The link dump of links of kind "wireguard", then the device dump of each, as the module takes them. */
size_t wireguard_records()
{
	static radio::radio_link route, family;
	if (!route.sock && radio::radio_link_open_route(&route) != radio::RADIO_LINK_OK)
		return 0;
	if (!family.sock && radio::radio_link_open_family(&family, wireguard::FAMILY, 1000) != radio::RADIO_LINK_OK)
		return 0;
	bench::wireguard_tally t = {0, 0, {}};
	wireguard_exchange(&route, wireguard::link_request(), bench::wireguard_read_link, &t);
	for (uint32_t ifindex : t.ifindexes)
		wireguard_exchange(&family, wireguard::device_request(family.family_id, ifindex), bench::wireguard_read_device,
				   &t);
	benchmark::DoNotOptimize(t.sum);
	return (size_t)t.peers;
}
#endif

size_t sources(part_kind part)
{
	static std::vector<char> buffer(32 * 1024);
	switch (part) {
	case part_kind::netdev:
		return netdev_sources(&buffer);
	case part_kind::kernel:
		return kernel_sources();
	case part_kind::thermal:
		return thermal_sources();
	case part_kind::wireguard:
		return wireguard_sources(&buffer);
	case part_kind::system:
		break;
	}
	return system_sources();
}

void report(benchmark::State &state, long faults, size_t bytes)
{
	state.counters["units"] = 1;
	state.counters["input_bytes"] = (double)bytes;
	state.counters["faults_per_unit"] = (double)faults / (double)state.iterations();
}

void baseline(benchmark::State &state, part_kind part)
{
	size_t bytes = sources(part);
	long faults = minor_faults();
	for (auto _ : state)
		benchmark::DoNotOptimize(sources(part));
	report(state, minor_faults() - faults, bytes);
}

#ifdef TARNLET_BENCH_WIREGUARD
void records(benchmark::State &state, part_kind part)
{
	size_t bytes = sources(part);
	if (wireguard_records() == 0) {
		state.SkipWithError("no WireGuard peers to read");
		return;
	}
	long faults = minor_faults();
	for (auto _ : state)
		benchmark::DoNotOptimize(wireguard_records());
	report(state, minor_faults() - faults, bytes);
}
#endif

void collector(benchmark::State &state, part_kind part)
{
	size_t bytes = sources(part);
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
	static const std::pair<const char *, part_kind> parts[] = {
		{"system", part_kind::system}, {"netdev", part_kind::netdev}, {"kernel", part_kind::kernel},
		{"thermal", part_kind::thermal}, {"wireguard", part_kind::wireguard},
	};
	bool known = false;
	part_kind kind = part_kind::system;
	for (const auto &[name, k] : parts)
		if (part == name) {
			known = true;
			kind = k;
		}
	bool netdev = kind == part_kind::netdev;
	bool routing = part == "olsr" || part == "babel";
	bool node = part == "system" || netdev;
	if ((module.empty() && !(cold > 0 && routing)) || (!known && !routing) || (routing && cold <= 0) ||
	    (cold > 0 && !node && !routing)) {
		fprintf(stderr, "usage: tarnlet-bench-node --module=PATH --part=system|netdev|kernel|thermal|wireguard [--size=N]\n"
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
	benchmark::RegisterBenchmark((part + "/baseline/" + size).c_str(), baseline, kind);
#ifdef TARNLET_BENCH_WIREGUARD
	if (kind == part_kind::wireguard)
		benchmark::RegisterBenchmark((part + "/records/" + size).c_str(), records, kind);
#endif
	benchmark::RegisterBenchmark((part + "/collector/" + size).c_str(), collector, kind);
	int n = (int)rest.size();
	benchmark::Initialize(&n, rest.data());
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	uloop_done();
	return 0;
}

// listen.cpp - the sockets the exporter listens on: address literals, and the addresses of netifd interfaces, followed through the bus
#include "listen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "blobmsg-reader.h"

namespace tl::exporter {

namespace {

namespace bm = tl::blobmsg;

// Connections taken from a socket per readiness, so that a flood does not hold the loop.
constexpr int ACCEPTS_PER_EVENT = 16;

// What was last logged of an interface, so that each state is told once.
enum told_state : int { TOLD_NOTHING, TOLD_LISTENING, TOLD_NO_ADDRESS, TOLD_UNKNOWN, TOLD_NO_ANSWER };

// Takes at most ACCEPTS_PER_EVENT connections and returns. uloop watches the socket
// level-triggered (ULOOP_READ alone), so connections still queued call this again on the next turn
// of the loop.
void on_accept(uloop_fd *fd, unsigned int)
{
	listen_socket *ls = container_of(fd, listen_socket, fd);
	for (int i = 0; i < ACCEPTS_PER_EVENT; i++) {
		sockaddr_storage peer;
		socklen_t len = sizeof peer;
		int client = accept4(fd->fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (client < 0) {
			// A connection reset while it was queued says nothing about the next one, so the loop
			// goes on; it still uses up one of the tries.
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;		// EAGAIN; or out of descriptors: the next readiness tries again
		}
		// peer lives on this iteration's stack, so its pointer is good only during the call.
		server_take(ls->set->srv, client, reinterpret_cast<const sockaddr *>(&peer));
	}
}

// A listening socket on a numeric address; an interface's may be bound before the kernel has
// the address in place (an IPv6 address still checked for duplicates), as netifd already says it.
int open_socket(const char *address, const char *port, bool freebind)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	// Numeric host and port only: a name fails at once instead of holding the loop in a resolver
	// lookup.
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
	struct addrinfo *found = nullptr;
	if (getaddrinfo(address, port, &hints, &found) != 0 || !found)
		return -1;
	int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	// Each step runs only when the one before it succeeded, so errno belongs to the first that
	// failed.
	bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
		  (!freebind || setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) == 0) &&
		  bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
	// freeaddrinfo and close may change errno, which on_status prints as the reason.
	int saved = errno;
	freeaddrinfo(found);
	if (!ok) {
		if (fd >= 0)
			close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

// Searches the sockets of all entries, and compares text: two spellings of one address count as
// two.
listen_socket *find_socket(listen_set *set, const char *address)
{
	listen_socket *ls;
	list_for_each_entry(ls, &set->sockets, list)
		if (!strcmp(ls->address, address))
			return ls;
	return nullptr;
}

// The loop lets go of the descriptor while it is still open, and the list of the socket before it
// is freed. A walk that calls this needs the _safe form of the list macro.
void close_socket(listen_socket *ls)
{
	uloop_fd_delete(&ls->fd);
	close(ls->fd.fd);
	list_del(&ls->list);
	ls->set->n_sockets--;
	free(ls);
}

// Listens on one more address; false (errno set) when it cannot.
bool add_socket(listen_set *set, const listen_entry *entry, const char *address)
{
	size_t len = strlen(address);
	// The field holds the terminator too, so the longest address is 63 characters.
	if (len >= sizeof(listen_socket::address) || set->n_sockets >= LISTEN_SOCKETS_MAX) {
		errno = ENOSPC;
		return false;
	}
	int fd = open_socket(address, set->port, entry->interface);
	if (fd < 0)
		return false;
	listen_socket *ls = static_cast<listen_socket *>(calloc(1, sizeof *ls));
	if (!ls) {
		close(fd);
		errno = ENOMEM;
		return false;
	}
	ls->set = set;
	ls->entry = entry;
	// Counts as seen from the start, or the sweep at the end of on_status would close a socket
	// opened during that same answer.
	ls->seen = true;
	memcpy(ls->address, address, len + 1);
	ls->fd.fd = fd;
	ls->fd.cb = on_accept;
	// The socket is not in the list yet, so a failure here undoes things by hand; close_socket
	// would unlink and count down what was never added.
	if (uloop_fd_add(&ls->fd, ULOOP_READ) != 0) {
		close(fd);
		free(ls);
		return false;
	}
	list_add_tail(&ls->list, &set->sockets);
	set->n_sockets++;
	return true;
}

// Calls fn(address) for every address of a netifd status reply: those of "ipv4-address" and
// "ipv6-address", and the "local-address" of each "ipv6-prefix-assignment".
template <typename F>
void interface_addresses(const blob_attr *data, F fn)
{
	const blob_attr *first;
	size_t len;
	if (!bm::payload_of(data, &first, &len))
		return;
	auto address_of = [&](const blob_attr *table) {
		bm::for_each_child(table, [&](const blob_attr *m, bool valid) {
			std::string_view name;
			if (valid && bm::name_of(m, &name) && name == "address" && blobmsg_type(m) == BLOBMSG_TYPE_STRING)
				fn(bm::value_of(m).text);
			return true;
		});
	};
	bm::for_each_attr(first, len, true, [&](const blob_attr *list, bool valid) {
		std::string_view name;
		if (!valid || !bm::name_of(list, &name) || blobmsg_type(list) != BLOBMSG_TYPE_ARRAY)
			return true;
		bool plain = name == "ipv4-address" || name == "ipv6-address";
		bool assigned = name == "ipv6-prefix-assignment";
		if (!plain && !assigned)
			return true;
		bm::for_each_child(list, [&](const blob_attr *e, bool ok) {
			if (!ok || !bm::is_table(e))
				return true;
			if (plain) {
				address_of(e);
				return true;
			}
			// An assignment is one level deeper: its address is taken from inside the
			// "local-address" table, and an "address" of the assignment itself is passed over.
			bm::for_each_child(e, [&](const blob_attr *m, bool mok) {
				std::string_view n;
				if (mok && bm::name_of(m, &n) && n == "local-address" && bm::is_table(m))
					address_of(m);
				return true;
			});
			return true;
		});
		return true;
	});
}

void tell(listen_entry *e, int state, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void tell(listen_entry *e, int state, const char *fmt, ...)
{
	// Compares the state, not the text: a second failure of the same kind with another reason
	// stays silent until the state has changed in between.
	if (e->told == state)
		return;
	e->told = state;
	va_list ap;
	va_start(ap, fmt);
	vsyslog(state == TOLD_LISTENING || state == TOLD_NO_ADDRESS ? LOG_INFO : LOG_WARNING, fmt, ap);
	va_end(ap);
}

// Closes the sockets this entry opened: all of them, or with unseen_only those its last answer did
// not name.
void drop_sockets_of(listen_set *set, const listen_entry *e, bool unseen_only)
{
	listen_socket *ls, *tmp;
	list_for_each_entry_safe(ls, tmp, &set->sockets, list) {
		if (ls->entry != e || (unseen_only && ls->seen))
			continue;
		syslog(LOG_INFO, "No longer serving metrics on %s port %s (interface '%s').", ls->address, set->port, e->name);
		close_socket(ls);
	}
}

void ask(listen_entry *e);

void on_status(agent_waiter *w, const agent_answer *answer)
{
	listen_entry *e = container_of(w, listen_entry, poll);
	listen_set *set = e->set;
	// Set before any return, so that every outcome leads to another poll. The cycle is on_poll,
	// ask, on_status, and the wait counts from the answer, not from the question.
	uloop_timeout_set(&e->timer, INTERFACE_POLL_MS);
	// Only silence with a status other than NOT_FOUND keeps the sockets. A timeout changes
	// nothing, while NOT_FOUND or a reply with an error status falls through to the branch that
	// closes them.
	if (!answer->replied && answer->status != UBUS_STATUS_NOT_FOUND) {
		// netifd slow or the bus away for a moment: what is listened on stays.
		tell(e, TOLD_NO_ANSWER, "No status of interface '%s' (%s %s): %s.", e->name, e->object,
		     INTERFACE_METHOD, ubus_strerror(answer->status));
		return;
	}
	if (!answer->replied || answer->status != UBUS_STATUS_OK || !answer->data) {
		// No such object (or one this user may not see): the interface is gone or never was.
		drop_sockets_of(set, e, false);
		tell(e, TOLD_UNKNOWN, "Interface '%s' is not known on the bus (%s %s: %s)!", e->name, e->object,
		     INTERFACE_METHOD, ubus_strerror(answer->status));
		return;
	}
	// Mark and sweep: the marks of this entry's sockets are cleared, each address in the answer
	// sets its mark again or opens a socket, and what stays unmarked is closed. With sockets on A
	// and B and an answer of B and C, B stays, C is opened and A is closed.
	listen_socket *ls;
	list_for_each_entry(ls, &set->sockets, list)
		if (ls->entry == e)
			ls->seen = false;
	size_t addresses = 0;
	interface_addresses(answer->data, [&](std::string_view text) {
		char address[64];
		unsigned char bin[16];
		if (text.size() >= sizeof address)
			return;
		// The text is a view with a length; inet_pton and strcmp need a terminated string.
		memcpy(address, text.data(), text.size());
		address[text.size()] = '\0';
		if (inet_pton(AF_INET, address, bin) != 1 && inet_pton(AF_INET6, address, bin) != 1)
			return;
		addresses++;
		// An address another entry already listens on gets no second socket and stays with that
		// entry. Should that entry give it up, the next poll of this one finds no socket and opens
		// its own.
		listen_socket *have = find_socket(set, address);
		if (have) {
			have->seen = true;
			return;
		}
		// A failed address leaves no socket behind, so the next poll tries it again.
		if (add_socket(set, e, address))
			syslog(LOG_INFO, "Serving metrics on %s port %s (interface '%s').", address, set->port, e->name);
		else
			syslog(LOG_WARNING, "Unable to listen on %s port %s (interface '%s'): %s!", address, set->port,
			       e->name, strerror(errno));
	});
	drop_sockets_of(set, e, true);
	if (addresses)
		tell(e, TOLD_LISTENING, "Following interface '%s' (%s).", e->name, e->object);
	else
		tell(e, TOLD_NO_ADDRESS, "Interface '%s' has no address to serve metrics on yet.", e->name);
}

void ask(listen_entry *e)
{
	// Without a call under way on_status cannot be counted on to set the timer, and the interface
	// would no longer be followed.
	if (!agent_ask(&e->poll, e->set->agent, e->object, INTERFACE_METHOD, nullptr, on_status))
		uloop_timeout_set(&e->timer, INTERFACE_POLL_MS);
}

void on_poll(uloop_timeout *t)
{
	ask(container_of(t, listen_entry, timer));
}

} // namespace

bool listen_start(listen_set *set, server *srv, agent_link *agent, const exporter_config *config,
		  const char **failed)
{
	// Zeroing also sets every told to TOLD_NOTHING. From here on the set must stay where it is:
	// its list head, entries and sockets hold pointers into it.
	memset(set, 0, sizeof *set);
	set->srv = srv;
	set->agent = agent;
	memcpy(set->port, config->listen_port, sizeof set->port);
	INIT_LIST_HEAD(&set->sockets);
	*failed = nullptr;
	for (size_t i = 0; i < config->n_listen; i++) {
		// Counted before anything can fail, so listen_stop covers this entry too. Relies on
		// n_listen being at most LISTEN_MAX.
		listen_entry *e = &set->entries[set->n_entries++];
		e->set = set;
		// Borrowed from the configuration, which has to outlive the set.
		e->name = config->listen[i];
		e->interface = listen_is_interface(e->name);
		// listen_stop cancels the waiter of every entry, literals included, so its list node must
		// be valid even if nothing is ever asked.
		INIT_LIST_HEAD(&e->poll.list);
		e->timer.cb = on_poll;
		if (e->interface) {
			snprintf(e->object, sizeof e->object, "%s%s", INTERFACE_OBJECT_PREFIX, e->name);
			// Due at once, but it fires only when the loop runs; an interface therefore cannot
			// make the start fail.
			uloop_timeout_set(&e->timer, 0);
			continue;
		}
		// A literal given twice is served by the first socket; binding it again would fail and end
		// the start.
		if (find_socket(set, e->name))
			continue;
		if (!add_socket(set, e, e->name)) {
			*failed = e->name;
			listen_stop(set);
			return false;
		}
		syslog(LOG_INFO, "Serving metrics on %s port %s.", e->name, set->port);
	}
	return true;
}

void listen_stop(listen_set *set)
{
	// Calls and timers go first, so that no late answer opens a socket again.
	for (size_t i = 0; i < set->n_entries; i++) {
		agent_ask_cancel(&set->entries[i].poll);
		uloop_timeout_cancel(&set->entries[i].timer);
	}
	// close_socket unlinks the head each time, which is what ends this loop.
	while (!list_empty(&set->sockets))
		close_socket(list_first_entry(&set->sockets, listen_socket, list));
}

} // namespace tl::exporter

// The event loop: epoll descriptors, sorted millisecond timers, child processes and signals
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "ubox-export.h"

// Runs callbacks for descriptors, timers, exited children and signals from one epoll wait.
// uloop_init creates the epoll descriptor and a wake-up pipe; each pass of uloop_run_timeout then
// runs due timers, reaps children and waits no longer than the next timer before dispatching at
// most one descriptor. Signal handlers only set flags and write a byte to the pipe, so user
// callbacks run in loop context. Timers, processes and signals are caller-owned objects linked
// into file-wide lists without locking. Descriptors can be added only after uloop_init.
UBOX_API bool uloop_cancelled = false;
// Read once by uloop_init when it installs the handlers, so a change after that has no effect
// until the next init.
UBOX_API bool uloop_handle_sigchld = true;
// Optional hook told of each registration change; flags of 0 mean the descriptor is being removed.
UBOX_API uloop_fd_handler uloop_fd_set_cb = nullptr;

namespace {

constexpr int max_events = 10;

// A callback of an edge-triggered fd that is running; events arriving meanwhile are buffered.
struct fd_stack {
	// Entries live on the stack of dispatch_fd and link outward to the callbacks they are nested
	// in.
	fd_stack *next;
	uloop_fd *fd;
	unsigned int events;
};

// A value of -1 means the loop is not initialised; uloop_init and uloop_done test it.
int poll_fd = -1;
int waker_pipe[2] = {-1, -1};
uloop_fd waker_fd;

// One epoll batch, shared by nested runs: slots from cur_fd up to cur_nfds are still undelivered,
// and uloop_fd_delete blanks those of a removed descriptor.
epoll_event events[max_events];
int cur_fd;
int cur_nfds;

fd_stack *fd_stack_top;

// Kept sorted by expiry, so the first entry alone decides how long the loop may sleep.
list_head timeouts = LIST_HEAD_INIT(timeouts);
list_head processes = LIST_HEAD_INIT(processes);
list_head signals = LIST_HEAD_INIT(signals);

int run_depth;
// Number of the signal that ended the run, or 0; it becomes the return value of uloop_run_timeout.
volatile sig_atomic_t status;
volatile sig_atomic_t do_sigchld;

struct sigaction orig_int, orig_term, orig_chld;
bool have_int, have_term, have_chld;

// Milliseconds from t2 to t1, negative if t1 is earlier. The microsecond part is cut toward zero:
// 5.000900 against 5.000000 gives 0, not 1.
int64_t tv_diff(const timeval *t1, const timeval *t2)
{
	return (int64_t)(t1->tv_sec - t2->tv_sec) * 1000 + (t1->tv_usec - t2->tv_usec) / 1000;
}

void get_time(timeval *tv)
{
	timespec ts;
	// The monotonic clock keeps timers unaffected by changes to the wall clock.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

void waker_write(unsigned char byte)
{
	// Signals can still arrive after uloop_done has closed the pipe.
	if (waker_pipe[1] < 0)
		return;
	for (;;) {
		// Errors other than EINTR are dropped: if the non-blocking pipe is full, unread bytes are
		// already there to wake the loop.
		if (write(waker_pipe[1], &byte, 1) >= 0 || errno != EINTR)
			return;
	}
}

void handle_sig(int signo)
{
	// The handler may interrupt code that is about to look at errno, so its value must survive the
	// write.
	int saved = errno;
	status = signo;
	uloop_cancelled = true;
	// Byte 0 only wakes the loop; waker_consume treats nonzero bytes as signal numbers.
	waker_write(0);
	errno = saved;
}

void handle_sigchld(int)
{
	int saved = errno;
	do_sigchld = 1;
	waker_write(0);
	errno = saved;
}

void handle_user_signal(int signo)
{
	int saved = errno;
	waker_write((unsigned char)signo);
	errno = saved;
}

void dispatch_signal(int signo)
{
	uloop_signal *s, *tmp;
	// The safe iterator lets a callback delete its own entry.
	list_for_each_entry_safe(s, tmp, &signals, list) {
		if (s->signo == signo && s->cb)
			s->cb(s);
	}
}

void waker_consume(uloop_fd *fd, unsigned int)
{
	unsigned char buf[32];
	ssize_t n;
	// Drains the pipe until it would block. After EINTR n is -1, so the inner loop is skipped and
	// the read is tried again.
	while ((n = read(fd->fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i])
				dispatch_signal(buf[i]);
		}
	}
}

bool set_fd_flag(int fd, int get, int set, int flag)
{
	int fl = fcntl(fd, get);
	if (fl < 0)
		return false;
	return fcntl(fd, set, fl | flag) == 0;
}

int waker_init()
{
	// Both ends are non-blocking: the reader must be able to stop when the pipe is empty, and a
	// signal handler must never hang on a full one.
	if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		waker_pipe[0] = waker_pipe[1] = -1;
		return -1;
	}
	waker_fd = {};
	waker_fd.fd = waker_pipe[0];
	waker_fd.cb = waker_consume;
	if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
		close(waker_pipe[0]);
		close(waker_pipe[1]);
		waker_pipe[0] = waker_pipe[1] = -1;
		return -1;
	}
	return 0;
}

// Installs handler for signo if it has the default disposition; remembers the old one.
void install_signal(int signo, void (*handler)(int), struct sigaction *orig, bool *have)
{
	struct sigaction cur;
	if (sigaction(signo, nullptr, &cur) < 0)
		return;
	// A handler or SIG_IGN that the program set up earlier is left in place, and have stays false
	// so that nothing is restored later.
	if (cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO))
		return;

	struct sigaction sa = {};
	sa.sa_handler = handler;
	// Without SA_RESTART, interrupted blocking calls return EINTR instead of resuming.
	sa.sa_flags = 0;
	sigemptyset(&sa.sa_mask);
	if (sigaction(signo, &sa, nullptr) < 0)
		return;
	*orig = cur;
	*have = true;
}

// Puts back the saved disposition, but only if ours is still installed.
void restore_signal(int signo, void (*handler)(int), struct sigaction *orig, bool *have)
{
	if (!*have)
		return;
	*have = false;

	struct sigaction cur;
	if (sigaction(signo, nullptr, &cur) < 0)
		return;
	// Someone replaced the handler after uloop_init, and putting the old one back would undo their
	// change.
	if (cur.sa_handler != handler)
		return;
	sigaction(signo, orig, nullptr);
}

void setup_signals(bool add)
{
	if (add) {
		install_signal(SIGINT, handle_sig, &orig_int, &have_int);
		install_signal(SIGTERM, handle_sig, &orig_term, &have_term);
		if (uloop_handle_sigchld)
			install_signal(SIGCHLD, handle_sigchld, &orig_chld, &have_chld);

		struct sigaction cur;
		// Ignoring SIGPIPE turns a write to a closed peer into an EPIPE error instead of ending
		// the process.
		if (sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL &&
		    !(cur.sa_flags & SA_SIGINFO)) {
			struct sigaction sa = {};
			sa.sa_handler = SIG_IGN;
			sigemptyset(&sa.sa_mask);
			sigaction(SIGPIPE, &sa, nullptr);
		}
	} else {
		restore_signal(SIGINT, handle_sig, &orig_int, &have_int);
		restore_signal(SIGTERM, handle_sig, &orig_term, &have_term);
		restore_signal(SIGCHLD, handle_sigchld, &orig_chld, &have_chld);
		// SIGPIPE stays ignored
	}
}

// Marks a buffered event for fd if its callback is running; events < 0 discards them.
bool fd_stack_event(uloop_fd *fd, int events)
{
	for (fd_stack *cur = fd_stack_top; cur; cur = cur->next) {
		if (cur->fd != fd)
			continue;
		// Clearing fd tells dispatch_fd not to touch the object again, since the callback may have
		// freed it.
		if (events < 0)
			cur->fd = nullptr;
		else
			cur->events |= (unsigned int)events | ULOOP_EVENT_BUFFERED;
		return true;
	}
	return false;
}

void process_timeouts()
{
	timeval now;
	get_time(&now);
	while (!list_empty(&timeouts)) {
		uloop_timeout *t = list_first_entry(&timeouts, uloop_timeout, list);
		// The list is sorted, so the first timer not yet due ends the pass. A timer less than a
		// millisecond ahead within the same second already counts as due.
		if (tv_diff(&t->time, &now) > 0)
			break;
		// Unlinked before the callback runs, so the callback may re-arm or free the timer.
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

void handle_processes()
{
	// Cleared before reaping: a child that exits during the loop sets the flag again and is picked
	// up on the next pass.
	do_sigchld = 0;
	for (;;) {
		// Wait status of the child; it hides the file-wide status in this scope.
		int status;
		// One SIGCHLD can stand for several exits, so the loop goes on until no exited child is
		// left. Children that were never registered are reaped too and their status is dropped.
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			return;

		uloop_process *p, *tmp;
		list_for_each_entry_safe(p, tmp, &processes, list) {
			// Entries are sorted by pid, so the search skips smaller ones and stops at the first
			// larger one.
			if (p->pid < pid)
				continue;
			if (p->pid > pid)
				break;
			uloop_process_delete(p);
			p->cb(p, status);
		}
	}
}

// Calls the handler of u, and calls it again for as long as events were buffered during the
// previous call. Only edge-triggered descriptors buffer, because epoll would not report the same
// edge a second time.
void dispatch_fd(uloop_fd *u, unsigned int ev)
{
	if (!u->cb)
		return;
	// The callback for u is already running further up the stack; its loop below picks up the
	// stored event.
	if ((u->flags & ULOOP_EDGE_TRIGGER) && fd_stack_event(u, ev))
		return;

	fd_stack cur = {fd_stack_top, u, 0};
	fd_stack_top = &cur;
	for (;;) {
		cur.events = 0;
		u->cb(u, ev);
		// cur.fd is null once the callback has deleted u, so it is tested before anything could
		// call through u again.
		if (!cur.fd || !(cur.events & ULOOP_EVENT_BUFFERED))
			break;
		ev = cur.events & ULOOP_EVENT_MASK;
	}
	fd_stack_top = cur.next;
}

// Waits only when the previous batch is used up, then dispatches one descriptor and returns. The
// rest stay queued for later calls, so timers, children and cancellation are looked at between
// callbacks.
void run_events(int timeout)
{
	if (cur_fd >= cur_nfds) {
		cur_fd = 0;
		cur_nfds = 0;
		if (poll_fd < 0)
			return;
		int n = epoll_wait(poll_fd, events, max_events, timeout);
		// On EINTR the batch stays empty and the caller's loop goes round to check its flags.
		if (n < 0)
			return;
		cur_nfds = n;
	}

	while (cur_fd < cur_nfds) {
		epoll_event *e = &events[cur_fd++];
		uloop_fd *u = (uloop_fd *)e->data.ptr;
		// Blanked by uloop_fd_delete while the event was waiting in the batch.
		if (!u)
			continue;

		unsigned int ev = 0;
		if (e->events & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			// Without ULOOP_ERROR_CB the descriptor is unregistered first, which stops epoll from
			// reporting the error again; the callback still runs below and finds error set.
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}
		if (!(e->events & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)))
			continue;
		if (e->events & EPOLLRDHUP)
			u->eof = true;
		if (e->events & EPOLLIN)
			ev |= ULOOP_READ;
		if (e->events & EPOLLOUT)
			ev |= ULOOP_WRITE;

		// For a bare error or hangup ev is 0, so the callback has to look at the error field.
		dispatch_fd(u, ev);
		return;
	}
}

void interval_cb(uloop_fd *fd, unsigned int)
{
	uloop_interval *tmr = container_of(fd, uloop_interval, priv.ufd);
	uint64_t expirations;
	// A timerfd read yields the number of expirations since the last read, so a late loop adds
	// several at once and calls back once.
	if (read(fd->fd, &expirations, sizeof(expirations)) != (ssize_t)sizeof(expirations))
		return;
	tmr->expirations += expirations;
	if (tmr->cb)
		tmr->cb(tmr);
}

}  // namespace

UBOX_API int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	// Asking for neither direction is the same as removing the descriptor.
	if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
		return uloop_fd_delete(sock);

	// Only the first registration switches the descriptor to non-blocking mode; later calls just
	// change the event mask.
	if (!sock->registered && !(flags & ULOOP_BLOCKING))
		set_fd_flag(sock->fd, F_GETFL, F_SETFL, O_NONBLOCK);

	epoll_event ev = {};
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	ev.data.ptr = sock;

	int op = sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	int ret = epoll_ctl(poll_fd, op, sock->fd, &ev);
	if (ret < 0)
		return ret;

	// Called before sock->flags changes, so the hook can compare the old flags with the new ones.
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, flags);

	sock->flags = (uint8_t)flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	return 0;
}

// Forgets undelivered events and any running callback before checking registered, so this cleanup
// also happens for an unregistered descriptor. The descriptor itself is not closed.
UBOX_API int uloop_fd_delete(struct uloop_fd *fd)
{
	for (int i = cur_fd; i < cur_nfds; i++) {
		if (events[i].data.ptr == fd)
			events[i].data.ptr = nullptr;
	}
	fd_stack_event(fd, -1);

	if (!fd->registered)
		return 0;

	if (uloop_fd_set_cb)
		uloop_fd_set_cb(fd, 0);

	fd->registered = false;
	fd->flags = 0;
	return epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, nullptr);
}

UBOX_API int uloop_timeout_add(struct uloop_timeout *timeout)
{
	if (timeout->pending)
		return -1;

	list_head *h = &timeouts;
	uloop_timeout *tmp;
	// Stops at the first timer that expires later and inserts in front of it. Equal times go
	// behind existing ones and so run in the order they were added; with no later timer, h stays
	// the list head and the entry goes last.
	list_for_each_entry(tmp, &timeouts, list) {
		if (tv_diff(&tmp->time, &timeout->time) > 0) {
			h = &tmp->list;
			break;
		}
	}

	list_add_tail(&timeout->list, h);
	timeout->pending = true;
	return 0;
}

UBOX_API int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	if (timeout->pending)
		uloop_timeout_cancel(timeout);

	timeval now;
	get_time(&now);
	int64_t usec = (int64_t)now.tv_sec * 1000000 + now.tv_usec + (int64_t)msecs * 1000;
	timeout->time.tv_sec = usec / 1000000;
	timeout->time.tv_usec = usec % 1000000;
	// Normalises a time before zero: -1500000 microseconds divides into -1 s and -500000 us, which
	// becomes -2 s and 500000 us.
	if (timeout->time.tv_usec < 0) {
		timeout->time.tv_sec--;
		timeout->time.tv_usec += 1000000;
	}

	return uloop_timeout_add(timeout);
}

UBOX_API int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;

	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

UBOX_API int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	// An overdue timer can also yield -1, so check pending to tell the two apart.
	if (!timeout->pending)
		return -1;

	timeval now;
	get_time(&now);
	return tv_diff(&timeout->time, &now);
}

UBOX_API int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t td = uloop_timeout_remaining64(timeout);
	// Clamped, because the 64-bit difference may not fit an int.
	if (td > INT_MAX)
		return INT_MAX;
	if (td < INT_MIN)
		return INT_MIN;
	return (int)td;
}

// Gives the epoll timeout: -1 waits without limit when there are no timers, and 0 polls when one
// is overdue.
UBOX_API int uloop_get_next_timeout(void)
{
	if (list_empty(&timeouts))
		return -1;

	timeval now;
	get_time(&now);
	uloop_timeout *t = list_first_entry(&timeouts, uloop_timeout, list);
	int64_t diff = tv_diff(&t->time, &now);
	if (diff < 0)
		return 0;
	if (diff > INT_MAX)
		return INT_MAX;
	return (int)diff;
}

UBOX_API int uloop_process_add(struct uloop_process *p)
{
	if (p->pending)
		return -1;

	list_head *h = &processes;
	uloop_process *tmp;
	// Keeps the list in ascending pid order, which handle_processes relies on to stop early.
	list_for_each_entry(tmp, &processes, list) {
		if (tmp->pid > p->pid) {
			h = &tmp->list;
			break;
		}
	}

	list_add_tail(&p->list, h);
	p->pending = true;
	return 0;
}

UBOX_API int uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;

	list_del(&p->list);
	p->pending = false;
	return 0;
}

// Creates the timerfd on first use and only re-arms it afterwards, so calling it on a running
// interval changes the period and resets the count.
UBOX_API int uloop_interval_set(struct uloop_interval *timer, unsigned int msecs)
{
	uloop_fd *ufd = &timer->priv.ufd;
	if (!ufd->registered) {
		int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
		if (fd < 0)
			return -1;
		ufd->fd = fd;
		ufd->cb = interval_cb;
		ufd->eof = ufd->error = false;
		ufd->flags = 0;
		if (uloop_fd_add(ufd, ULOOP_READ) < 0) {
			close(fd);
			return -1;
		}
	}

	itimerspec its = {};
	// 1500 ms becomes 1 s and 500000000 ns. With 0 both fields are zero, which disarms the timer
	// but leaves it registered.
	its.it_value.tv_sec = msecs / 1000;
	its.it_value.tv_nsec = (long)(msecs % 1000) * 1000000;
	its.it_interval = its.it_value;
	if (timerfd_settime(ufd->fd, 0, &its, nullptr) < 0) {
		uloop_fd_delete(ufd);
		close(ufd->fd);
		return -1;
	}
	timer->expirations = 0;
	return 0;
}

UBOX_API int uloop_interval_cancel(struct uloop_interval *timer)
{
	uloop_fd *ufd = &timer->priv.ufd;
	if (!ufd->registered)
		return -1;
	// Unregister before closing, as epoll_ctl needs the descriptor to be open.
	uloop_fd_delete(ufd);
	close(ufd->fd);
	ufd->fd = -1;
	return 0;
}

UBOX_API int64_t uloop_interval_remaining(struct uloop_interval *timer)
{
	uloop_fd *ufd = &timer->priv.ufd;
	if (!ufd->registered)
		return -1;

	itimerspec its;
	if (timerfd_gettime(ufd->fd, &its) < 0)
		return -1;
	return (int64_t)its.it_value.tv_sec * 1000 + its.it_value.tv_nsec / 1000000;
}

UBOX_API int uloop_signal_add(struct uloop_signal *s)
{
	if (s->pending)
		return -1;

	struct sigaction sa = {};
	sa.sa_handler = handle_user_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	// The previous disposition is kept in the entry itself for uloop_signal_delete.
	if (sigaction(s->signo, &sa, &s->orig) < 0)
		return -1;

	list_add_tail(&s->list, &signals);
	s->pending = true;
	return 0;
}

UBOX_API int uloop_signal_delete(struct uloop_signal *s)
{
	if (!s->pending)
		return -1;

	list_del(&s->list);
	s->pending = false;

	uloop_signal *other;
	list_for_each_entry(other, &signals, list) {
		// Another entry still listens for this signal, so the handler has to stay.
		if (other->signo == s->signo)
			return 0;
	}
	return sigaction(s->signo, &s->orig, nullptr);
}

UBOX_API bool uloop_cancelling(void)
{
	return run_depth > 0 && uloop_cancelled;
}

UBOX_API int uloop_init(void)
{
	// Calling it again while the loop is set up does nothing and succeeds.
	if (poll_fd >= 0)
		return 0;

	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0)
		return -1;

	// Needs poll_fd to be open, because the pipe's read end is registered like any other
	// descriptor.
	if (waker_init() < 0) {
		close(poll_fd);
		poll_fd = -1;
		return -1;
	}

	setup_signals(true);
	return 0;
}

// A negative timeout loops until cancelled; zero or more makes a single pass, and a timer that
// expires during its wait runs on the next call.
UBOX_API int uloop_run_timeout(int timeout)
{
	run_depth++;
	status = 0;
	uloop_cancelled = false;

	do {
		process_timeouts();

		if (do_sigchld)
			handle_processes();

		// A timer or process callback may have cancelled the loop, and waiting now could block
		// without end.
		if (uloop_cancelled)
			break;

		int next_time = uloop_get_next_timeout();
		// The shorter wait wins: with a timer due in 200 ms, timeout 50 waits 50, while timeout -1
		// waits 200.
		if (timeout >= 0 && (next_time < 0 || timeout < next_time))
			next_time = timeout;
		run_events(next_time);
	} while (!uloop_cancelled && timeout < 0);

	--run_depth;
	return status;
}

UBOX_API void uloop_done(void)
{
	// Done first, so that the loop's own handlers no longer fire while the pipe is being closed.
	setup_signals(false);

	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}
	if (waker_pipe[0] >= 0) {
		close(waker_pipe[0]);
		close(waker_pipe[1]);
		waker_pipe[0] = waker_pipe[1] = -1;
	}
	waker_fd = {};
	cur_fd = cur_nfds = 0;

	// Cancelling clears each pending flag, so the caller can add the same objects again after a
	// new uloop_init.
	while (!list_empty(&timeouts))
		uloop_timeout_cancel(list_first_entry(&timeouts, uloop_timeout, list));

	while (!list_empty(&processes))
		uloop_process_delete(list_first_entry(&processes, uloop_process, list));

	while (!list_empty(&signals))
		uloop_signal_delete(list_first_entry(&signals, uloop_signal, list));
}

// Buffered stream core: bounded read buffers with compaction, unlimited write buffers, deferred state
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/ustream.h>
}

#include "ubox-export.h"

namespace {

// Queues stream data in two linked lists of buffers, one for reading and one for writing. A
// transport obtains space with ustream_reserve and commits it with ustream_fill_read, which
// notifies the reader; the reader then takes data out with ustream_consume. Writes go straight to
// the transport while nothing is queued, and the rest waits for ustream_write_pending. When the
// read side is full the stream is marked blocked until data is consumed. Errors set a flag at
// once, while notify_state runs later from the state_change timer.
enum pending_cb_bits : uint8_t {
	CB_PENDING_READ = (1 << 0),
};

// Unread bytes lie between data and tail, free space between tail and end.
void init_buf(struct ustream *s, struct ustream_buf *buf, int len)
{
	buf->next = nullptr;
	buf->data = buf->tail = buf->head;
	buf->end = buf->head + len;
	if (s->string_data)
		*buf->head = 0;
}

void add_buf(struct ustream_buf_list *l, struct ustream_buf *buf)
{
	if (!l->tail)
		l->head = buf;
	else
		l->tail->next = buf;

	buf->next = nullptr;
	l->tail = buf;
	// data_tail is the buffer being filled; the ones behind it are empty spares.
	if (!l->data_tail)
		l->data_tail = l->head;
}

// Replacement alloc functions must also append the new buffer to the list, because prepare_buf
// takes l->tail afterwards.
int alloc_default(struct ustream *s, struct ustream_buf_list *l)
{
	int len = l->buffer_len;
	// one spare byte keeps string data NUL-terminated even when the buffer is full
	size_t size = sizeof(struct ustream_buf) + len + (s->string_data ? 1 : 0);
	struct ustream_buf *buf = (struct ustream_buf *)malloc(size);
	if (!buf)
		return -1;

	init_buf(s, buf, len);
	add_buf(l, buf);
	l->buffers++;
	return 0;
}

void free_buffer_list(struct ustream_buf_list *l)
{
	struct ustream_buf *buf = l->head;
	while (buf) {
		struct ustream_buf *next = buf->next;
		free(buf);
		buf = next;
	}
	l->head = l->data_tail = l->tail = nullptr;
}

// Drops the emptied first buffer of l; keeps min_buffers of them for reuse.
void free_head_buf(struct ustream *s, struct ustream_buf_list *l)
{
	struct ustream_buf *buf = l->head;
	if (!buf)
		return;

	l->head = buf->next;
	if (l->data_tail == buf)
		l->data_tail = l->head;
	if (l->tail == buf)
		l->tail = nullptr;

	// With min_buffers 2, dropping one of three buffers leaves two and frees it; dropping one of
	// two would leave one, so it is reset and moved to the end instead.
	if (--l->buffers >= l->min_buffers) {
		free(buf);
		return;
	}

	init_buf(s, buf, (int)(buf->end - buf->head));
	add_buf(l, buf);
	l->buffers++;
}

void fixup_string(struct ustream *s, struct ustream_buf *buf)
{
	if (!s->string_data)
		return;
	*buf->tail = 0;
}

// A limit of zero or less means no limit.
bool can_alloc(struct ustream_buf_list *l)
{
	if (l->max_buffers <= 0)
		return true;
	return l->buffers < l->max_buffers;
}

// Decides whether shifting the unread data to the front is worth the copy. For 4096 bytes that is
// the case once more than 2048 are consumed, or more than 1024 with under 32 free, or when this is
// the last buffer, no other may be added and len does not fit.
bool should_move(struct ustream_buf_list *l, struct ustream_buf *buf, int len)
{
	if (buf->data == buf->head)
		return false;

	int maxlen = (int)(buf->end - buf->head);
	int offset = (int)(buf->data - buf->head);
	int room = (int)(buf->end - buf->tail);

	if (offset > maxlen / 2)
		return true;

	if (room < 32 && offset > maxlen / 4)
		return true;

	if (buf == l->tail && !can_alloc(l) && room < len)
		return true;

	return false;
}

void move_to_front(struct ustream *s, struct ustream_buf *buf)
{
	int len = (int)(buf->tail - buf->data);
	// Source and target may overlap, which rules out memcpy.
	memmove(buf->head, buf->data, len);
	buf->data = buf->head;
	buf->tail = buf->head + len;
	fixup_string(s, buf);
}

// Makes sure the list has a buffer with free room at data_tail.
bool prepare_buf(struct ustream *s, struct ustream_buf_list *l, int len)
{
	struct ustream_buf *buf = l->data_tail;
	if (buf) {
		if (should_move(l, buf, len))
			move_to_front(s, buf);

		// True promises at least one free byte, not len bytes, so callers have to loop or check
		// the room.
		if (buf->tail != buf->end)
			return true;

		// Moves on to an empty spare that free_head_buf recycled.
		if (buf->next) {
			l->data_tail = buf->next;
			return true;
		}
	}

	if (!can_alloc(l))
		return false;

	if (l->alloc(s, l) < 0)
		return false;

	l->data_tail = l->tail;
	return true;
}

void set_read_blocked_bits(struct ustream *s, unsigned int val)
{
	// The hook runs only when the stream changes between blocked and not blocked; adding a second
	// reason to a blocked stream does not call it.
	bool changed = !!s->read_blocked != !!val;
	s->read_blocked = (enum read_blocked_reason)val;
	if (changed && s->set_read_blocked)
		s->set_read_blocked(s);
}

void state_change_cb(struct uloop_timeout *t)
{
	struct ustream *s = container_of(t, struct ustream, state_change);

	// After a write error the queued output can no longer be sent. It is freed here, not where the
	// error occurs, because the writing code may still be walking the list.
	if (s->write_error) {
		free_buffer_list(&s->w);
		s->w.buffers = 0;
		s->w.data_bytes = 0;
	}
	if (s->notify_state)
		s->notify_state(s);
}

void write_error(struct ustream *s)
{
	// Schedules the notification only for the first error.
	if (!s->write_error)
		ustream_state_change(s);
	s->write_error = true;
}

// Copies data into the queue and returns wr plus the bytes stored, which is less than asked for if
// no buffer can be had.
int write_buffered(struct ustream *s, const char *data, int len, int wr)
{
	struct ustream_buf_list *l = &s->w;

	while (len > 0) {
		if (!prepare_buf(s, l, len))
			break;

		struct ustream_buf *buf = l->data_tail;
		int maxlen = (int)(buf->end - buf->tail);
		if (maxlen > len)
			maxlen = len;

		memcpy(buf->tail, data, maxlen);
		buf->tail += maxlen;
		data += maxlen;
		len -= maxlen;
		wr += maxlen;
		l->data_bytes += maxlen;
	}

	return wr;
}

}  // namespace

// Fills in only settings that are still zero, so callers can choose their own beforehand. By
// default reading is limited to one buffer of 4096 bytes, while writing uses as many 256-byte
// buffers as needed.
UBOX_API void ustream_init_defaults(struct ustream *s)
{
#define DEFAULT_SET(_f, _default)	\
	do {				\
		if (!_f)		\
			_f = _default;	\
	} while (0)

	DEFAULT_SET(s->r.alloc, alloc_default);
	DEFAULT_SET(s->w.alloc, alloc_default);
	DEFAULT_SET(s->r.min_buffers, 1);
	DEFAULT_SET(s->r.max_buffers, 1);
	DEFAULT_SET(s->r.buffer_len, 4096);
	DEFAULT_SET(s->w.min_buffers, 2);
	DEFAULT_SET(s->w.max_buffers, -1);
	DEFAULT_SET(s->w.buffer_len, 256);

#undef DEFAULT_SET

	s->state_change.cb = state_change_cb;
	s->write_error = false;
	s->eof = false;
	s->read_blocked = (enum read_blocked_reason)0;

	s->r.buffers = s->w.buffers = 0;
	s->r.data_bytes = s->w.data_bytes = 0;
}

UBOX_API void ustream_free(struct ustream *s)
{
	// The transport detaches first, so no event can reach the buffers once they are freed. The
	// stream structure itself is left to the caller.
	if (s->free)
		s->free(s);

	// Keeps a scheduled state_change_cb from running on a freed stream.
	uloop_timeout_cancel(&s->state_change);
	free_buffer_list(&s->r);
	free_buffer_list(&s->w);
}

// Returns the free space at the end of the read data and its size in maxlen, which may be smaller
// than len. When full it returns null and blocks reading until ustream_consume makes room.
UBOX_API char *ustream_reserve(struct ustream *s, int len, int *maxlen)
{
	if (!prepare_buf(s, &s->r, len)) {
		set_read_blocked_bits(s, s->read_blocked | READ_BLOCKED_FULL);
		*maxlen = 0;
		return nullptr;
	}

	struct ustream_buf *buf = s->r.data_tail;
	*maxlen = (int)(buf->end - buf->tail);
	return buf->tail;
}

// Commits len bytes that the caller has already placed in reserved space; going past the last
// buffer aborts.
UBOX_API void ustream_fill_read(struct ustream *s, int len)
{
	struct ustream_buf *buf = s->r.data_tail;

	s->r.data_bytes += len;
	do {
		if (!buf)
			abort();

		int maxlen = (int)(buf->end - buf->tail);
		if (len < maxlen)
			maxlen = len;

		len -= maxlen;
		buf->tail += maxlen;
		fixup_string(s, buf);

		s->r.data_tail = buf;
		buf = buf->next;
	} while (len);

	// The bit stops recursion: if notify_read causes more data to be filled in, that data is
	// stored without a nested notification.
	if (s->notify_read && !(s->pending_cb & CB_PENDING_READ)) {
		s->pending_cb |= CB_PENDING_READ;
		s->notify_read(s, s->r.data_bytes);
		s->pending_cb &= (uint8_t)~CB_PENDING_READ;
	}
}

// Shows only the first buffer, so len can be less than data_bytes; ustream_consume has to follow
// to move on.
UBOX_API char *ustream_get_read_buf(struct ustream *s, int *buflen)
{
	char *data = nullptr;
	int len = 0;

	if (s->r.head) {
		len = (int)(s->r.head->tail - s->r.head->data);
		if (len > 0)
			data = s->r.head->data;
	}

	if (buflen)
		*buflen = len;

	return data;
}

UBOX_API void ustream_consume(struct ustream *s, int len)
{
	struct ustream_buf *buf = s->r.head;

	if (!len)
		return;

	// Consuming more than is stored is a caller error that would corrupt the counters.
	if (len < 0 || s->r.data_bytes < len)
		abort();

	s->r.data_bytes -= len;

	do {
		if (!buf)
			break;

		int cur_len = (int)(buf->tail - buf->data);
		// With 100 and 50 bytes queued, consuming 120 releases the first buffer and advances data
		// by 20 in the second.
		if (len < cur_len) {
			buf->data += len;
			break;
		}

		len -= cur_len;
		// Must be read before free_head_buf, which may free buf or move it to the end.
		buf = buf->next;
		free_head_buf(s, &s->r);
	} while (len);

	// There is room again, but a block set by the user stays in force.
	set_read_blocked_bits(s, s->read_blocked & ~READ_BLOCKED_FULL);
}

// Copies across buffer borders and returns the number of bytes, possibly 0; it does not wait for
// more.
UBOX_API int ustream_read(struct ustream *s, char *buf, int buflen)
{
	int copied = 0;

	while (copied < buflen) {
		int len;
		char *chunk = ustream_get_read_buf(s, &len);
		if (!chunk)
			break;
		if (len > buflen - copied)
			len = buflen - copied;
		memcpy(buf + copied, chunk, len);
		ustream_consume(s, len);
		copied += len;
	}

	return copied;
}

UBOX_API void ustream_set_read_blocked(struct ustream *s, bool set)
{
	if (!s) {
		// The real library dereferences the stream without a check.
		fputs("ustream_set_read_blocked: NULL stream\n", stderr);
		abort();
	}
	// Only the user's bit changes, so unblocking a stream that is also full keeps it blocked.
	unsigned int val = s->read_blocked & ~READ_BLOCKED_USER;

	if (set)
		val |= READ_BLOCKED_USER;

	set_read_blocked_bits(s, val);
}

// Offers queued buffers to the transport in order and returns true once nothing is left. Returns
// false after a write error.
UBOX_API bool ustream_write_pending(struct ustream *s)
{
	struct ustream_buf *buf = s->w.head;
	int wr = 0;

	if (s->write_error)
		return false;

	while (buf && s->w.data_bytes) {
		// Saved because free_head_buf may free buf or relink it as a spare.
		struct ustream_buf *next = buf->next;
		int maxlen = (int)(buf->tail - buf->data);

		int len = s->write(s, buf->data, maxlen, !!buf->next);
		if (len < 0) {
			write_error(s);
			break;
		}
		if (len == 0)
			break;

		wr += len;
		s->w.data_bytes -= len;
		// Partly sent: if 10 of 44 bytes were taken, data moves up by 10 and 34 wait for the next
		// write event.
		if (len < maxlen) {
			buf->data += len;
			break;
		}

		free_head_buf(s, &s->w);
		buf = next;
	}

	if (s->notify_write)
		s->notify_write(s, wr);

	// The last queued bytes went out after end of file, so listeners are notified again.
	if (s->eof && wr && !s->w.data_bytes)
		ustream_state_change(s);

	return !s->w.data_bytes;
}

// Returns the bytes sent plus those queued, or a negative value on error. Of 1000 bytes with 300
// sent directly, 700 go into buffers and the result is 1000.
UBOX_API int ustream_write(struct ustream *s, const char *data, int len, bool more)
{
	struct ustream_buf_list *l = &s->w;
	int wr = 0;

	if (s->write_error)
		return 0;

	// Writing directly while older data is queued would put the bytes out of order.
	if (!l->data_bytes) {
		wr = s->write(s, data, len, more);
		if (wr == len)
			return wr;

		if (wr < 0) {
			write_error(s);
			return wr;
		}

		data += wr;
		len -= wr;
	}

	return write_buffered(s, data, len, wr);
}

UBOX_API int ustream_vprintf(struct ustream *s, const char *format, va_list arg)
{
	char stackbuf[256];
	va_list arg2;

	if (s->write_error)
		return 0;

	// The first vsnprintf uses up its argument list, and the heap path needs arg intact for a
	// second run.
	va_copy(arg2, arg);
	int len = vsnprintf(stackbuf, sizeof(stackbuf), format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;

	// Up to 255 characters fit with the NUL; longer text is formatted again into a buffer of exact
	// size.
	if (len < (int)sizeof(stackbuf))
		return ustream_write(s, stackbuf, len, false);

	char *heapbuf = (char *)malloc(len + 1);
	if (!heapbuf)
		return -1;
	vsnprintf(heapbuf, len + 1, format, arg);
	int wr = ustream_write(s, heapbuf, len, false);
	free(heapbuf);
	return wr;
}

UBOX_API int ustream_printf(struct ustream *s, const char *format, ...)
{
	va_list arg;

	va_start(arg, format);
	int ret = ustream_vprintf(s, format, arg);
	va_end(arg);

	return ret;
}

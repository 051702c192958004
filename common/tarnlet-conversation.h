/* tarnlet-conversation.h - one acquisition's conversation with a local daemon over TCP, for the collector modules */
#ifndef TARNLET_CONVERSATION_H
#define TARNLET_CONVERSATION_H

#include "tarnlet-agent.h"

#ifdef __cplusplus
extern "C" {
#endif

#include <libubox/ustream.h>

/*
 * A conversation is one acquisition of a module whose data comes from a local daemon: a new
 * data object, a non-blocking connection to the daemon (an optional request written once it
 * is up), the daemon's bytes handed to the module as they arrive, and at the end the data
 * object handed to the library. The module says what its daemon's bytes mean; the
 * conversation does the rest:
 *
 * - The whole conversation has TL_CONVERSATION_TIME_LIMIT_MS, from the start, not per read.
 * - After TL_CONVERSATION_READ_TURN_BYTES of one pass the loop gets its turn (the time limit,
 *   the bus) before reading goes on, however fast the daemon sends.
 * - Once the module says the conversation is over, it ends from the loop, never inside the
 *   stream's own callback.
 * - When the module could make no data object, the start fails and is tried again one
 *   period later (tl_scheduler_retry_module).
 *
 * Warnings (LOG_WARNING), with the module's tag and the daemon's name:
 *   "<tag>Failed to connect to local <daemon> instance."        no socket, refused, closed
 *   "<tag>Connection with local <daemon> instance timed out."   the time limit passed
 *   "<tag>Not enough memory to start an acquisition."           no data object
 */
#define TL_CONVERSATION_TIME_LIMIT_MS 5000
#define TL_CONVERSATION_READ_TURN_BYTES (64 * 1024)

/* What a module's read callback says of the bytes it was given. */
enum tl_conversation_step {
	TL_CONVERSATION_WAIT,	/* used what it could; the rest needs more bytes from the daemon */
	TL_CONVERSATION_AGAIN,	/* hand over what is left at once (after a request written, say) */
	TL_CONVERSATION_OVER,	/* the conversation is over: it ends, and nothing more is read */
};

struct tl_conversation;

/* A module's daemon and what its bytes mean: a constant of the module. */
struct tl_daemon {
	const char *tag;		/* the module's log prefix, "routing-olsr: " */
	const char *name;		/* the daemon's name in the messages, "OLSR" */
	const char *host;		/* numeric address and port */
	const char *service;
	const char *request;		/* written as soon as the connection is up, or null */
	bool speaks_first;		/* the daemon talks first: go on once its first bytes are there */

	/* Before connecting, with result the new data object: 0 to go on, -1 to hand it over as it
	 * is. May be null. */
	int (*begin)(struct tl_conversation *c);
	/* Bytes of the daemon, NUL-terminated at data[length] (the stream keeps text): stores in
	 * *used how many of them are done with and returns an enum tl_conversation_step. */
	int (*read)(struct tl_conversation *c, char *data, size_t length, size_t *used);
	/* The conversation has ended, socket and timers released: release what begin took and
	 * finish result. The data object is handed over right after. May be null. */
	void (*end)(struct tl_conversation *c);
};

struct tl_conversation {
	/* Set by the module before its first start (its init hook). */
	tl_module_record *record;
	const struct tl_daemon *daemon;

	/* The running acquisition's data object, from the start until it is handed over. */
	struct json_object *result;

	/* The conversation's own. */
	bool running;
	bool settled;			/* over; the end follows from the loop */
	size_t turn_bytes;		/* bytes done with since the loop last had its turn */
	struct uloop_fd connect_fd;	/* its fd is the socket until the end */
	struct ustream_fd stream;
	struct uloop_timeout timeout;	/* the time limit, then the end of a settled conversation */
	struct uloop_timeout resume;
};

/*
 * Starts an acquisition with data, the new data object the module made for it (its reference
 * passes); for a module's start hook. -1 while one is running or before the module set c up
 * (data is released), and when data is null (no memory: the start is tried again one period
 * later); 0 otherwise, also when the acquisition ended at once (begin refused, no socket) and
 * the data object has been handed over already.
 */
TL_API int tl_conversation_start(struct tl_conversation *c, struct json_object *data);

/* Writes text to the daemon; 0, or -1 when the stream took none of it. */
TL_API int tl_conversation_send(struct tl_conversation *c, const char *text);

#ifdef __cplusplus
}
#endif

#endif

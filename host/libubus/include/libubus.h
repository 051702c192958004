/* libubus.h - client library of the system bus: connection, objects, method calls and replies */
#ifndef __LIBUBUS_H
#define __LIBUBUS_H

#ifdef __cplusplus
extern "C" {
#endif

#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <stdint.h>
#include "ubusmsg.h"
#include "ubus_common.h"

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;
struct ubus_event_handler;

/* The header is held by value but the root attribute only by pointer, so this struct is not one
   contiguous wire image and cannot be written to the socket as a single block. */
struct ubus_msghdr_buf {
	struct ubus_msghdr hdr;
	struct blob_attr *data;
};

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx,
				      struct ubus_object_data *obj,
				      void *priv);
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req,
			      const char *method, struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev,
				     const char *type, struct blob_attr *msg);
typedef void (*ubus_data_handler_t)(struct ubus_request *req,
				    int type, struct blob_attr *msg);
typedef void (*ubus_fd_handler_t)(struct ubus_request *req, int fd);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);

/* The method count comes from ARRAY_SIZE, so _methods must be a real array in scope; a pointer
   would not give the number of entries. */
#define UBUS_OBJECT_TYPE(_name, _methods)		\
	{						\
		.name = _name,				\
		.id = 0,				\
		.methods = _methods,			\
		.n_methods = ARRAY_SIZE(_methods)	\
	}

/* Expands to bare designators without braces, so that the wrappers below can append their policy
   fields before closing the initializer. */
#define __UBUS_METHOD_BASE(_name, _handler, _mask, _tags)	\
	.name = _name,					\
	.handler = _handler,				\
	.mask = _mask,					\
	.tags = _tags

/* Sets the policy fields by hand because ARRAY_SIZE cannot be applied to NULL. */
#define __UBUS_METHOD_NOARG(_name, _handler, _tags)	\
	__UBUS_METHOD_BASE(_name, _handler, 0, _tags),	\
	.policy = NULL,					\
	.n_policy = 0

/* _policy must be an array as well: a table of three entries yields n_policy = 3. */
#define __UBUS_METHOD(_name, _handler, _mask, _policy, _tags)	\
	__UBUS_METHOD_BASE(_name, _handler, _mask, _tags),	\
	.policy = _policy,					\
	.n_policy = ARRAY_SIZE(_policy)

#define UBUS_METHOD(_name, _handler, _policy)		\
	{ __UBUS_METHOD(_name, _handler, 0, _policy, 0) }

#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags)	\
	{ __UBUS_METHOD(_name, _handler, 0, _policy, _tags) }

/* Policy comes before mask here, while __UBUS_METHOD takes mask before policy; keep the swap when
   editing either one. */
#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask)	\
	{ __UBUS_METHOD(_name, _handler, _mask, _policy, 0) }

#define UBUS_METHOD_NOARG(_name, _handler)		\
	{ __UBUS_METHOD_NOARG(_name, _handler, 0) }

#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags)	\
	{ __UBUS_METHOD_NOARG(_name, _handler, _tags) }

/* Each tag is its own bit, so tags combine with |: STATUS and PRIVATE together give 1 | 4 = 5. */
#define UBUS_TAG_STATUS		(1ul << 0)
#define UBUS_TAG_ADMIN		(1ul << 1)
#define UBUS_TAG_PRIVATE	(1ul << 2)

struct ubus_method {
	const char *name;
	ubus_handler_t handler;

	unsigned long mask;
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id;

	const struct ubus_method *methods;
	int n_methods;
};

/* The tree node is embedded, so a registered object is linked in place: its memory must neither
   move nor be released until it has been removed. */
struct ubus_object {
	struct avl_node avl;

	const char *name;
	uint32_t id;

	const char *path;
	struct ubus_object_type *type;

	/* The callback receives no state argument; it reads has_subscribers from the object it is
	   given. */
	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;

	const struct ubus_method *methods;
	int n_methods;
};

/* Embeds a whole ubus_object as its first member, so a pointer to obj is also a pointer to the
   handler, and the lifetime rules of an object apply to it. */
struct ubus_event_handler {
	struct ubus_object obj;

	ubus_event_handler_t cb;
};

struct ubus_context {
	struct list_head requests;
	struct avl_tree objects;
	/* Object messages that arrive during a synchronous call wait as copies until the library has
	   left that call. */
	struct list_head pending;

	struct uloop_fd sock;
	struct uloop_timeout pending_timer;

	uint32_t local_id;
	/* Has the same 16-bit width as seq in the message header, so numbering continues at 0 after
	   65535. */
	uint16_t request_seq;
	bool cancel_poll;
	int stack_depth;

	void (*connection_lost)(struct ubus_context *ctx);
	void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);

	struct ubus_msghdr_buf msgbuf;
	uint32_t msgbuf_data_len;
	int msgbuf_reduction_counter;

	/* Both structs occupy the same storage: a context uses either the auto-subscribe state or
	   request_handler, and writing one overwrites the other. */
	union {
		struct {
			struct list_head auto_subscribers;
			struct ubus_event_handler auto_subscribe_event_handler;
		};
		struct {
			ubus_handler_t request_handler;
		};
	};
};

struct ubus_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	struct blob_attr *signature;
};

struct ubus_acl_key {
	const char *user;
	const char *group;
	const char *object;
};

struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;

	struct ubus_acl_key acl;

	/* internal use */
	bool deferred;
	/* fd travels out with the reply and is set by ubus_request_set_fd; req_fd came in with the
	   call and is taken by ubus_request_get_caller_fd. */
	int fd;
	int req_fd;
};

/* The caller provides this storage, and an outstanding asynchronous request is linked through it,
   so it must stay valid until the request completes or is aborted. */
struct ubus_request {
	struct list_head list;

	struct list_head pending;
	int status_code;
	bool status_msg;
	bool blocked;
	bool cancelled;
	bool notify;

	uint32_t peer;
	uint16_t seq;

	ubus_data_handler_t raw_data_cb;
	ubus_data_handler_t data_cb;
	ubus_fd_handler_t fd_cb;
	ubus_complete_handler_t complete_cb;

	int fd;

	struct ubus_context *ctx;
	void *priv;
};

struct ubus_context *ubus_connect(const char *path);
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);
int ubus_reconnect(struct ubus_context *ctx, const char *path);

/* call this only for struct ubus_context pointers returned by ubus_connect() */
void ubus_free(struct ubus_context *ctx);

/* call this only for struct ubus_context pointers initialised by ubus_connect_ctx() */
void ubus_shutdown(struct ubus_context *ctx);

const char *ubus_strerror(int error);

/* ULOOP_BLOCKING keeps uloop from switching the socket to non-blocking mode when it is registered.
   The context must be connected first, since sock is used as it stands. */
static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

/* call this for read events on ctx->sock.fd when not using uloop */
static inline void ubus_handle_event(struct ubus_context *ctx)
{
	/* Enters through the same callback that uloop would call, so both ways of driving the
	   connection share one receive path. */
	ctx->sock.cb(&ctx->sock, ULOOP_READ);
}

/* ----------- raw request handling ----------- */

/* wait for a request to complete and return its status */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req,
			  int timeout);

/* complete a request asynchronously */
void ubus_complete_request_async(struct ubus_context *ctx,
				 struct ubus_request *req);

/* abort an asynchronous request */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);

/* ----------- objects ----------- */

int ubus_lookup(struct ubus_context *ctx, const char *path,
		ubus_lookup_handler_t cb, void *priv);

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* make an object visible to remote connections */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);

/* remove the object from the bus */
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

/* ----------- rpc ----------- */

/* invoke a method on a specific object */
int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd);
static inline int
ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
	    struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
	    int timeout)
{
	/* -1 stands for no descriptor, as 0 is a valid one. */
	return ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

/* asynchronous version of ubus_invoke() */
int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			 struct blob_attr *msg, struct ubus_request *req, int fd);
/* Takes no callback, priv or timeout: these belong to the request, whose data_cb, complete_cb and
   priv fields serve instead. */
static inline int
ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method,
		  struct blob_attr *msg, struct ubus_request *req)
{
	return ubus_invoke_async_fd(ctx, obj, method, msg, req, -1);
}

/* send a reply to an incoming object method call */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg);

/* Lets a handler return before its answer is ready. The struct copy is shallow: new_req holds the
   same descriptor numbers and the same acl string pointers as req, and nothing is duplicated. */
static inline void ubus_defer_request(struct ubus_context *ctx,
				      struct ubus_request_data *req,
				      struct ubus_request_data *new_req)
{
	(void)ctx;
	*new_req = *req;
	/* Set after the copy, so only the original is marked here; new_req keeps the flag value req
	   had before the call. */
	req->deferred = true;
}

static inline void ubus_request_set_fd(struct ubus_context *ctx,
				       struct ubus_request_data *req, const int fd)
{
	(void)ctx;
	/* Stores just the number without duplicating it, so the descriptor has to remain open until
	   the reply is sent. */
	req->fd = fd;
}

/* Hands the received descriptor over to the caller, who then has to close it. With req_fd = 7 the
   first call returns 7 and a second returns -1. */
static inline int ubus_request_get_caller_fd(struct ubus_request_data *req)
{
	int fd = req->req_fd;
	req->req_fd = -1;

	return fd;
}

/* Ends a call put off with ubus_defer_request: pass the new_req copy, after any ubus_send_reply
   for it, with ret as the final status. */
void ubus_complete_deferred_request(struct ubus_context *ctx,
				    struct ubus_request_data *req, int ret);

#ifdef __cplusplus
}
#endif

#endif

// cache.h - the expositions being sent, each one immutable text shared by its connections, and the last one kept for a reply that has not changed
#ifndef TARNLET_EXPORTER_CACHE_H
#define TARNLET_EXPORTER_CACHE_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubox/list.h>
}

#include "exposition.h"
#include "gzip.h"
#include "target.h"
#include "textbuf.h"

struct blob_attr;

namespace tl::exporter {

// Text of one exposition; a larger one is answered 500.
constexpr size_t EXPOSITION_TEXT_MAX = 4u << 20;
// Text of an exposition without the agent's data (the agent down, a module left out).
constexpr size_t SMALL_TEXT_MAX = 64u << 10;
// Storage of every text alive at once: the one being written and those still being sent (with
// their gzip forms, usually a tenth of their size).
// Before a new text is written, the connections still sending the oldest ones are closed
// until its largest size fits. So at most one other text of the largest size is kept for
// slow clients, and many of a usual size.
constexpr size_t TEXTS_BYTES_MAX = 2 * (EXPOSITION_TEXT_MAX + TEXTBUF_HEAD_ROOM);

// One exposition as it is sent: written once, then only read, by every connection that sends it;
// its gzip form is written the first time a client asks for it, and kept with it.
struct shared_text {
	struct list_head list;	// in the cache's texts, oldest first
	unsigned refs;		// one per connection sending it, and the cache's while it is current
	textbuf text;
	gzip_text gz;
	bool gz_tried;
};

struct exposition_cache;
// Closes every connection that sends t: afterwards only the cache may hold it.
typedef void (*cache_evict_cb)(exposition_cache *cache, shared_text *t);

// The text is a function of the reply's bytes, the selection and the options (fixed for the
// process): a scrape whose reply is byte for byte the last one's gets the same text again
// without writing it anew. Agents acquire every 30 s; Prometheus scrapes every 15 s or more often.
struct exposition_cache {
	struct list_head texts;		// every text alive, oldest first
	shared_text *current;		// the last text written from a reply, or null
	void *reply;			// copy of the reply current was written from
	size_t reply_len;
	size_t reply_cap;
	selection sel;
	cache_evict_cb evict;
	size_t evictions;		// texts whose connections were closed to make room
};

void cache_init(exposition_cache *cache, cache_evict_cb evict);
// Frees what only the cache holds; every connection must have released its text before.
void cache_free(exposition_cache *cache);
// The exposition of reply for sel, with a reference for the caller: the kept text when reply
// and sel are those of the last call, else a new one, which is kept. Null when it cannot be
// written (larger than EXPOSITION_TEXT_MAX, or no memory).
shared_text *cache_expose(exposition_cache *cache, const struct blob_attr *reply, const selection *sel,
			  const exposition_options *options);
// A new text of at most SMALL_TEXT_MAX bytes that is not kept, for the caller to write once
// and send (one reference); null without memory.
shared_text *cache_small_text(exposition_cache *cache);
shared_text *text_ref(shared_text *t);
// The gzip form of t, written at the first call; null when it cannot be (no memory).
const gzip_text *text_gzip(shared_text *t);
void text_release(exposition_cache *cache, shared_text *t);
// Storage of every text alive.
size_t cache_text_bytes(const exposition_cache *cache);

} // namespace tl::exporter

#endif

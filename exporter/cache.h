// cache.h - the last exposition the server wrote, kept with the reply and selection it came from
#ifndef TARNLET_EXPORTER_CACHE_H
#define TARNLET_EXPORTER_CACHE_H

#include <stddef.h>

extern "C" {
#include <libubox/list.h>
}

#include "exposition.h"
#include "target.h"
#include "textbuf.h"

struct blob_attr;

namespace tl::exporter {

// A connection whose answer is the cache's text, sent from the cache's own storage. Until it
// has sent it (cache_reader_done), the cache gives it a copy of the text before it replaces it.
struct cache_reader {
	struct list_head list;
	textbuf *out;		// where that copy goes
	bool reading;		// the answer is the cache's text; else it is in out
};

// The text is a function of the reply's bytes, the selection and the options (fixed for the
// process): a scrape whose reply is byte for byte the last one's gets the same text again
// without writing it anew. Agents acquire every 30 s; Prometheus scrapes every 15 s or more often.
struct exposition_cache {
	void *reply;		// copy of the last reply's data attribute
	size_t reply_len;
	selection sel;
	bool valid;
	textbuf text;
	struct list_head readers;	// cache_reader.list of those reading text
};

void cache_init(exposition_cache *cache, size_t text_limit);
void cache_free(exposition_cache *cache);
void cache_reader_init(cache_reader *reader, textbuf *out);
// The exposition of reply for sel: the kept text when reply and sel are those of the last
// call, else a new one, which is kept (when it is complete) in place of the old. A new one is
// written in out (empty) and its storage taken over by the cache, out getting the cache's old
// storage. Either way, when the cache holds the answer, reader reads it there (reader->reading);
// else it is in out (failed when incomplete).
void cache_expose(exposition_cache *cache, textbuf *out, const struct blob_attr *reply, const selection *sel,
		  const exposition_options *options, cache_reader *reader);
// The reader's answer is sent (or not needed): the cache may replace its text without a copy for it.
void cache_reader_done(cache_reader *reader);

} // namespace tl::exporter

#endif

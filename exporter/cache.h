// cache.h - the last exposition the server wrote, kept with the reply and selection it came from
#ifndef TARNLET_EXPORTER_CACHE_H
#define TARNLET_EXPORTER_CACHE_H

#include <stddef.h>

#include "exposition.h"
#include "target.h"
#include "textbuf.h"

struct blob_attr;

namespace tl::exporter {

// The text is a function of the reply's bytes, the selection and the options (fixed for the
// process): a scrape whose reply is byte for byte the last one's gets the same text again
// without writing it anew. Agents acquire every 30 s; Prometheus scrapes every 15 s or more often.
struct exposition_cache {
	void *reply;		// copy of the last reply's data attribute
	size_t reply_len;
	selection sel;
	bool valid;
	textbuf text;
};

void cache_init(exposition_cache *cache, size_t text_limit);
void cache_free(exposition_cache *cache);
// Appends the exposition of reply for sel to out: the kept text when reply and sel are those of
// the last call, else a new one, which is kept (when it is complete) in place of the old.
void cache_expose(exposition_cache *cache, textbuf *out, const struct blob_attr *reply, const selection *sel,
		  const exposition_options *options);

} // namespace tl::exporter

#endif

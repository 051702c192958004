// cache.cpp - the last exposition the server wrote, kept with the reply and selection it came from
#include "cache.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blob.h>
}

namespace tl::exporter {

namespace {

// Names are compared place by place, so the same names in another order count as a different
// selection.
bool same_selection(const selection *a, const selection *b)
{
	if (a->count != b->count)
		return false;
	for (size_t i = 0; i < a->count; i++)
		if (strcmp(selection_name(a, i), selection_name(b, i)) != 0)
			return false;
	return true;
}

void start_reading(exposition_cache *cache, cache_reader *reader)
{
	reader->reading = true;
	list_add_tail(&reader->list, &cache->readers);
}

// Before the text's storage changes: each reader gets its own copy.
void hand_over(exposition_cache *cache)
{
	// cache_reader_done unlinks the reader, which is what moves the loop on and ends it.
	while (!list_empty(&cache->readers)) {
		cache_reader *r = list_first_entry(&cache->readers, cache_reader, list);
		textbuf_clear(r->out);
		textbuf_append(r->out, std::string_view(textbuf_text(&cache->text), cache->text.len));
		cache_reader_done(r);
	}
}

// Each buffer keeps its own limit, so the caller checks beforehand that the text is within the
// receiving one's.
void swap_storage(textbuf *a, textbuf *b)
{
	char *data = a->data;
	size_t len = a->len, cap = a->cap;
	a->data = b->data;
	a->len = b->len;
	a->cap = b->cap;
	b->data = data;
	b->len = len;
	b->cap = cap;
}

} // namespace

void cache_init(exposition_cache *cache, size_t text_limit)
{
	cache->reply = nullptr;
	cache->reply_len = 0;
	cache->sel.count = 0;
	cache->valid = false;
	textbuf_init(&cache->text, text_limit);
	INIT_LIST_HEAD(&cache->readers);
}

void cache_free(exposition_cache *cache)
{
	hand_over(cache);
	free(cache->reply);
	cache->reply = nullptr;
	cache->valid = false;
	textbuf_free(&cache->text);
}

void cache_reader_init(cache_reader *reader, textbuf *out)
{
	INIT_LIST_HEAD(&reader->list);
	reader->out = out;
	reader->reading = false;
}

void cache_reader_done(cache_reader *reader)
{
	if (!reader->reading)
		return;
	list_del_init(&reader->list);
	reader->reading = false;
}

void cache_expose(exposition_cache *cache, textbuf *out, const blob_attr *reply, const selection *sel,
		  const exposition_options *options, cache_reader *reader)
{
	// Unlinked first: a reader still on the list would be added twice on a hit, and on a miss
	// hand_over would put the old text into its buffer.
	cache_reader_done(reader);
	size_t len = reply ? blob_raw_len(reply) : 0;
	if (cache->valid && len == cache->reply_len && same_selection(sel, &cache->sel) &&
	    (len == 0 || memcmp(reply, cache->reply, len) == 0)) {
		start_reading(cache, reader);
		return;
	}
	size_t start = out->len;
	expose_reply(out, reply, sel, options);
	// Cleared before realloc can shrink the kept reply, so that each early return below leaves a
	// cache that cannot match.
	cache->valid = false;
	if (out->failed)
		return;
	// A failed realloc leaves the old block in place, still owned by cache->reply; the new text
	// then stays in out.
	void *copy = len ? realloc(cache->reply, len) : cache->reply;
	if (len && !copy)
		return;
	cache->reply = copy;
	hand_over(cache);
	// If out already held 20 bytes, start is 20 and only what follows them belongs to this
	// exposition, so that part is copied instead.
	if (start == 0 && out->limit <= cache->text.limit) {
		// The new text becomes the cache's as it is; out keeps the old storage for its next text.
		swap_storage(&cache->text, out);
		textbuf_clear(out);
		start_reading(cache, reader);
	} else {
		textbuf_clear(&cache->text);
		textbuf_append(&cache->text, std::string_view(textbuf_text(out) + start, out->len - start));
		if (cache->text.failed)
			return;
	}
	if (len)
		memcpy(cache->reply, reply, len);
	cache->reply_len = len;
	cache->sel = *sel;
	// Set last, once text, reply, length and selection belong together.
	cache->valid = true;
}

} // namespace tl::exporter

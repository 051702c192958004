// cache.cpp - the expositions being sent, each one immutable text shared by its connections, and the last one kept for a reply that has not changed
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

size_t storage(const shared_text *t)
{
	return (t->text.data ? TEXTBUF_HEAD_ROOM + t->text.cap : 0) + t->gz.cap;
}

void destroy(shared_text *t)
{
	list_del(&t->list);
	textbuf_free(&t->text);
	gzip_free(&t->gz);
	free(t);
}

// Closes the connections of the oldest texts until a text of up to `need` bytes fits.
void make_room(exposition_cache *cache, size_t need)
{
	size_t tries = 0;
	const shared_text *t;
	list_for_each_entry(t, &cache->texts, list)
		tries++;
	while (tries-- > 0 && cache_text_bytes(cache) + TEXTBUF_HEAD_ROOM + need > TEXTS_BYTES_MAX) {
		shared_text *oldest = nullptr, *u;
		list_for_each_entry(u, &cache->texts, list) {
			if (u->refs > (u == cache->current ? 1u : 0u)) {
				oldest = u;
				break;
			}
		}
		if (!oldest)
			return;
		cache->evictions++;
		cache->evict(cache, oldest);	// oldest is gone afterwards unless it is current
	}
}

shared_text *new_text(exposition_cache *cache, size_t limit)
{
	make_room(cache, limit);
	shared_text *t = static_cast<shared_text *>(malloc(sizeof *t));
	if (!t)
		return nullptr;
	t->refs = 1;
	textbuf_init(&t->text, limit);
	t->gz = gzip_text{nullptr, 0, 0, 0, 0};
	t->gz_tried = false;
	list_add_tail(&t->list, &cache->texts);
	return t;
}

void drop_current(exposition_cache *cache)
{
	shared_text *t = cache->current;
	cache->current = nullptr;
	if (t)
		text_release(cache, t);
}

} // namespace

void cache_init(exposition_cache *cache, cache_evict_cb evict)
{
	INIT_LIST_HEAD(&cache->texts);
	cache->current = nullptr;
	cache->reply = nullptr;
	cache->reply_len = cache->reply_cap = 0;
	cache->sel.count = 0;
	cache->evict = evict;
	cache->evictions = 0;
}

void cache_free(exposition_cache *cache)
{
	drop_current(cache);
	while (!list_empty(&cache->texts))
		destroy(list_first_entry(&cache->texts, shared_text, list));
	free(cache->reply);
	cache->reply = nullptr;
	cache->reply_len = cache->reply_cap = 0;
}

shared_text *text_ref(shared_text *t)
{
	t->refs++;
	return t;
}

void text_release(exposition_cache *, shared_text *t)
{
	if (--t->refs == 0)
		destroy(t);
}

const gzip_text *text_gzip(shared_text *t)
{
	if (!t->gz_tried) {
		t->gz_tried = true;
		gzip_compress(&t->gz, textbuf_text(&t->text), t->text.len);
	}
	return t->gz.data ? &t->gz : nullptr;
}

size_t cache_text_bytes(const exposition_cache *cache)
{
	size_t n = 0;
	const shared_text *t;
	list_for_each_entry(t, &cache->texts, list)
		n += storage(t);
	return n;
}

shared_text *cache_small_text(exposition_cache *cache)
{
	return new_text(cache, SMALL_TEXT_MAX);
}

shared_text *cache_expose(exposition_cache *cache, const blob_attr *reply, const selection *sel,
			  const exposition_options *options)
{
	size_t len = reply ? blob_raw_len(reply) : 0;
	shared_text *t = cache->current;
	if (t && len == cache->reply_len && same_selection(sel, &cache->sel) &&
	    (len == 0 || memcmp(reply, cache->reply, len) == 0))
		return text_ref(t);

	if (len > cache->reply_cap) {
		// The copy's storage is kept for the next reply, which is about as large.
		free(cache->reply);
		cache->reply = malloc(len);
		cache->reply_cap = cache->reply ? len : 0;
	}
	if (t && t->refs == 1) {
		// Nobody sends the last text any more: its storage takes the new one.
		cache->current = nullptr;
		list_del(&t->list);
		list_add_tail(&t->list, &cache->texts);
		textbuf_clear(&t->text);
		gzip_free(&t->gz);
		t->gz_tried = false;
	} else {
		drop_current(cache);
		t = new_text(cache, EXPOSITION_TEXT_MAX);
		if (!t)
			return nullptr;
	}
	expose_reply(&t->text, reply, sel, options);
	if (t->text.failed) {
		text_release(cache, t);
		return nullptr;
	}
	if (len && !cache->reply)
		return t;		// no room for the copy to compare the next reply with: not kept
	if (len)
		memcpy(cache->reply, reply, len);
	cache->reply_len = len;
	cache->sel = *sel;
	cache->current = text_ref(t);
	return t;
}

} // namespace tl::exporter

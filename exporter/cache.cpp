// cache.cpp - the last exposition the server wrote, kept with the reply and selection it came from
#include "cache.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blob.h>
}

namespace tl::exporter {

namespace {

bool same_selection(const selection *a, const selection *b)
{
	if (a->count != b->count)
		return false;
	for (size_t i = 0; i < a->count; i++)
		if (strcmp(selection_name(a, i), selection_name(b, i)) != 0)
			return false;
	return true;
}

} // namespace

void cache_init(exposition_cache *cache, size_t text_limit)
{
	cache->reply = nullptr;
	cache->reply_len = 0;
	cache->sel.count = 0;
	cache->valid = false;
	textbuf_init(&cache->text, text_limit);
}

void cache_free(exposition_cache *cache)
{
	free(cache->reply);
	cache->reply = nullptr;
	cache->valid = false;
	textbuf_free(&cache->text);
}

void cache_expose(exposition_cache *cache, textbuf *out, const blob_attr *reply, const selection *sel,
		  const exposition_options *options)
{
	size_t len = reply ? blob_raw_len(reply) : 0;
	if (cache->valid && len == cache->reply_len && same_selection(sel, &cache->sel) &&
	    (len == 0 || memcmp(reply, cache->reply, len) == 0)) {
		textbuf_append(out, std::string_view(textbuf_text(&cache->text), cache->text.len));
		return;
	}
	size_t start = out->len;
	expose_reply(out, reply, sel, options);
	cache->valid = false;
	if (out->failed)
		return;
	void *copy = len ? realloc(cache->reply, len) : cache->reply;
	if (len && !copy)
		return;
	cache->reply = copy;
	textbuf_clear(&cache->text);
	textbuf_append(&cache->text, std::string_view(textbuf_text(out) + start, out->len - start));
	if (cache->text.failed)
		return;
	if (len)
		memcpy(cache->reply, reply, len);
	cache->reply_len = len;
	cache->sel = *sel;
	cache->valid = true;
}

} // namespace tl::exporter

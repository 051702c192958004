// fuzz_exposition.cpp - libFuzzer target: any bytes as the modules of a get_data reply, written out as an exposition
//
// The input is the payload of the reply's data attribute. The first byte chooses the module
// names (so that the known modules' families see the rest), the stations option and the selection.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
}

#include "exposition.h"

using namespace tl::exporter;

namespace {

const char *const NAMES[] = {"core.routing.olsr", "core.routing.babel", "core.system", "core.netdev", "core.radio",
			     "core.other"};

// Checks the text line by line: every line a comment or "name[{...}] value".
void check(const textbuf &t)
{
	const char *p = textbuf_text(&t), *end = p + t.len;
	while (p < end) {
		const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
		if (!nl || nl == p)
			abort();		// every line ends in a newline and none is empty
		if (*p != '#' && strncmp(p, "tarnlet_", 8) != 0)
			abort();
		p = nl + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t control = data[0];
	data++;
	size--;

	// The bytes as the content of one module's table, inside a reply root: the table's own
	// header (type, name) from libubox, the input behind it, the lengths set to cover it.
	blob_buf b = {};
	blob_buf_init(&b, 0);
	void *cookie = blobmsg_open_table(&b, NAMES[control % 6]);
	blobmsg_close_table(&b, cookie);
	const blob_attr *empty = static_cast<const blob_attr *>(blob_data(b.head));
	size_t head = blob_raw_len(empty);
	size_t module_len = head + size;
	size_t total = sizeof(blob_attr) + ((module_len + 3) & ~size_t(3));
	blob_attr *root = static_cast<blob_attr *>(calloc(1, total));
	blob_attr *module = static_cast<blob_attr *>(blob_data(root));
	memcpy(module, empty, head);
	memcpy(reinterpret_cast<char *>(module) + head, data, size);
	blob_set_raw_len(module, static_cast<unsigned>(module_len));
	blob_set_raw_len(root, static_cast<unsigned>(total));
	blob_buf_free(&b);

	selection sel = {};
	if (control & 0x40) {
		strcpy(sel.text, NAMES[(control >> 3) % 6]);
		sel.count = 1;
	}
	exposition_options opt{(control & 0x80) != 0};
	textbuf t;
	textbuf_init(&t, 1u << 22);
	expose_reply(&t, root, &sel, &opt);
	if (!t.failed)
		check(t);
	textbuf_free(&t);
	free(root);
	return 0;
}

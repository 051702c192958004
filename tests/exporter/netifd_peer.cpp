// netifd_peer.cpp - test program that publishes network.interface.<name> objects with the method status, as a router's netifd does
// Usage: netifd-peer SOCKET DIR NAME...
//   For each NAME publishes network.interface.NAME; each status call answers with the JSON object
//   in DIR/NAME.json as it is at that moment (netifd's shape: "up", "l3_device", "ipv4-address",
//   "ipv6-address", "ipv6-prefix-assignment", ...), or {"up": false} when the file is missing.
// Prints "ready" once every object is published, and "status NAME" after each answer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "tlbuspeer.h"

namespace {

struct published {
	ubus_object object;
	char path[128];
	char name[64];
};

blob_buf reply;
const char *dir;
published *objects[16];
int n_objects;

char *read_file(const char *path)
{
	FILE *f = fopen(path, "r");
	if (!f)
		return nullptr;
	size_t cap = 4096, len = 0;
	char *text = static_cast<char *>(malloc(cap));
	size_t n;
	while (text && (n = fread(text + len, 1, cap - len - 1, f)) > 0) {
		len += n;
		if (len + 1 == cap) {
			cap *= 2;
			text = static_cast<char *>(realloc(text, cap));
		}
	}
	fclose(f);
	if (text)
		text[len] = '\0';
	return text;
}

int status(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *, blob_attr *)
{
	published *p = container_of(obj, published, object);
	char path[512];
	snprintf(path, sizeof path, "%s/%s.json", dir, p->name);
	char *text = read_file(path);
	blob_buf_init(&reply, 0);
	if (!text || !blobmsg_add_json_from_string(&reply, text)) {
		blob_buf_init(&reply, 0);
		blobmsg_add_u8(&reply, "up", 0);
	}
	free(text);
	ubus_send_reply(ctx, req, reply.head);
	printf("status %s\n", p->name);
	fflush(stdout);
	return 0;
}

const ubus_method methods[] = {
	UBUS_METHOD_NOARG("status", status),
};

ubus_object_type type = UBUS_OBJECT_TYPE("netifd_iface", methods);

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4 || argc - 3 > static_cast<int>(ARRAY_SIZE(objects)))
		return 2;
	dir = argv[2];
	ubus_object *list[16];
	for (int i = 3; i < argc; i++) {
		published *p = static_cast<published *>(calloc(1, sizeof *p));
		snprintf(p->name, sizeof p->name, "%s", argv[i]);
		snprintf(p->path, sizeof p->path, "network.interface.%s", argv[i]);
		p->object = tltest::bus_object(p->path, &type);
		objects[n_objects] = p;
		list[n_objects++] = &p->object;
	}
	int status = tltest::serve_objects(argv[1], list, static_cast<size_t>(n_objects));
	for (int i = 0; i < n_objects; i++)
		free(objects[i]);
	return status;
}

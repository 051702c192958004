// bus_acl_probe.cpp - test program that tries what a bus ACL decides: publishing a path, calling a method by object id
// Usage: bus-acl-probe SOCKET STEP...
//   publish PATH[:M1,M2,...]  adds an object (methods that answer status 0); prints "publish PATH STATUS"
//   call ID METHOD            invokes the method of object ID (hex); prints "call ID METHOD STATUS"
//   serve                     prints "ready" and serves the published objects until it is ended
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libubus.h>

namespace {

int answer(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
	return 0;
}

struct published {
	ubus_object object;
	ubus_object_type type;
	ubus_method *methods;
	char *path;
};

constexpr int max_objects = 16;
published objects[max_objects];
int n_objects;

bool publish(ubus_context *ctx, const char *spec)
{
	if (n_objects == max_objects)
		return false;
	published *p = &objects[n_objects++];
	p->path = strdup(spec);
	char *list = strchr(p->path, ':');
	int n = 0;
	if (list) {
		*list++ = '\0';
		n = 1;
		for (const char *c = list; *c; c++)
			n += *c == ',';
	}
	p->methods = static_cast<ubus_method *>(calloc(n ? n : 1, sizeof(ubus_method)));
	for (int i = 0; i < n; i++) {
		char *comma = strchr(list, ',');
		if (comma)
			*comma = '\0';
		p->methods[i].name = list;
		p->methods[i].handler = answer;
		list = comma ? comma + 1 : list;
	}
	p->type.name = p->path;
	p->type.methods = p->methods;
	p->type.n_methods = n;
	p->object.name = p->path;
	p->object.type = &p->type;
	p->object.methods = p->methods;
	p->object.n_methods = n;
	int status = ubus_add_object(ctx, &p->object);
	printf("publish %s %d\n", p->path, status);
	return status == 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s SOCKET STEP...\n", argv[0]);
		return 2;
	}
	ubus_context *ctx = ubus_connect(argv[1]);
	if (!ctx) {
		printf("connect failed\n");
		return 1;
	}
	ubus_add_uloop(ctx);
	for (int i = 2; i < argc; i++) {
		if (!strcmp(argv[i], "publish") && i + 1 < argc) {
			publish(ctx, argv[++i]);
		} else if (!strcmp(argv[i], "call") && i + 2 < argc) {
			uint32_t id = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 16));
			int status = ubus_invoke(ctx, id, argv[i + 2], nullptr, nullptr, nullptr, 5000);
			printf("call %s %s %d\n", argv[i + 1], argv[i + 2], status);
			i += 2;
		} else if (!strcmp(argv[i], "serve")) {
			printf("ready\n");
			fflush(stdout);
			uloop_run();
		} else {
			fprintf(stderr, "unknown step %s\n", argv[i]);
			return 2;
		}
		fflush(stdout);
	}
	ubus_free(ctx);
	for (int i = 0; i < n_objects; i++) {
		free(objects[i].methods);
		free(objects[i].path);
	}
	return 0;
}

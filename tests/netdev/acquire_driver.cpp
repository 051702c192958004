// acquire_driver.cpp - runs one acquisition of a collector module for every line on standard input
//
// Usage: acquire-driver MODULE.so
// Loads the module by its path, calls its init hook, and for each input line starts one
// acquisition inside a libubox event loop (no bus, no UCI). Each data object handed over
// is printed as one line of JSON on standard output. Ends at the end of its input.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include "tarnlet-agent.h"

namespace {

tl_module_record *record;
bool running;
uloop_fd input;

void input_cb(uloop_fd *fd, unsigned int)
{
	char buffer[256];
	ssize_t got = read(fd->fd, buffer, sizeof buffer);
	if (got <= 0) {
		uloop_end();
		return;
	}
	for (ssize_t i = 0; i < got; i++) {
		if (buffer[i] != '\n')
			continue;
		if (running) {
			printf("busy\n");
			fflush(stdout);
			continue;
		}
		running = true;
		record->start_acquire_hook(record, nullptr, nullptr);
	}
}

} // namespace

/* The module's hand-over, taken here instead of by the library. */
extern "C" __attribute__((visibility("default"))) int tl_module_finish_acquire_data(tl_module_record *,
										     json_object *data)
{
	printf("%s\n", json_object_to_json_string_ext(data, JSON_C_TO_STRING_PLAIN));
	fflush(stdout);
	json_object_put(data);
	running = false;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: acquire-driver MODULE.so\n");
		return 2;
	}
	void *module = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
	record = module ? static_cast<tl_module_record *>(dlsym(module, "tl_module")) : nullptr;
	if (!record) {
		fprintf(stderr, "acquire-driver: %s\n", dlerror());
		return 1;
	}
	uloop_init();
	if (record->init_hook(record, nullptr, nullptr) != 0)
		return 1;
	input.fd = STDIN_FILENO;
	input.cb = input_cb;
	uloop_fd_add(&input, ULOOP_READ);
	printf("ready\n");
	fflush(stdout);
	uloop_run();
	uloop_fd_delete(&input);
	uloop_done();
	dlclose(module);
	return 0;
}

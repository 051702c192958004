// host_uci.cpp - command-line client of the configuration store, as far as init scripts read it: uci [-q] [-c DIR] get PATH
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <uci.h>

namespace {

void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [<arguments>]\n\n"
		"Commands:\n"
		"\tget     <config>.<section>[.<option>]\n\n"
		"Options:\n"
		"\t-c <path>  set the search path for config files (default: /etc/config)\n"
		"\t-q         quiet mode (don't print error messages)\n\n",
		prog);
}

// An option's value as get prints it: a string as it is, a list's items with a space between.
void print_option(const uci_option *o)
{
	if (o->type == UCI_TYPE_STRING) {
		printf("%s\n", o->v.string);
		return;
	}
	const char *sep = "";
	uci_element *e;
	uci_foreach_element(&o->v.list, e) {
		printf("%s%s", sep, e->name);
		sep = " ";
	}
	printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
	const char *prog = "uci";
	bool quiet = false;
	const char *confdir = nullptr;
	int ch;
	while ((ch = getopt(argc, argv, "c:q")) != -1) {
		switch (ch) {
		case 'c':
			confdir = optarg;
			break;
		case 'q':
			quiet = true;
			break;
		default:
			usage(prog);
			return 255;
		}
	}
	if (argc - optind != 2 || strcmp(argv[optind], "get")) {
		usage(prog);
		return 255;
	}

	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return 1;
	if (confdir)
		uci_set_confdir(ctx, confdir);
	char *path = strdup(argv[optind + 1]);
	uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	int ret = 1;
	if (!path || uci_lookup_ptr(ctx, &ptr, path, true) != UCI_OK) {
		if (!quiet)
			uci_perror(ctx, prog);
	} else if (!(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) || !ptr.last ||
		   (ptr.last->type != UCI_TYPE_SECTION && ptr.last->type != UCI_TYPE_OPTION)) {
		if (!quiet)
			fprintf(stderr, "%s: Entry not found\n", prog);
	} else {
		if (ptr.last->type == UCI_TYPE_SECTION)
			printf("%s\n", ptr.s->type);
		else
			print_option(ptr.o);
		ret = 0;
	}
	free(path);
	uci_free_context(ctx);
	return ret;
}

// host_bus.cpp - command-line client of the bus: call a method, list objects, print replies as JSON
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

// Runs one bus command per process and turns its outcome into an exit status. main parses the
// options, connects, and hands the remaining arguments to cmd_list or cmd_call, whose callbacks
// print what the bus returns. The two flags here are set while arguments are parsed and read later
// by the callbacks and error reporters. Usage errors give 254 and a failed connection 255.
bool simple_output;
bool verbose;

void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		"\n"
		"Commands:\n"
		" - list [-v] [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		"\n",
		prog);
}

const char *arg_type_name(blob_attr *arg)
{
	// The argument's value is itself a blobmsg type number, so it must be a 4-byte integer before
	// it may be read as one.
	if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32 || blobmsg_data_len(arg) != 4)
		return "(unknown)";
	switch (blobmsg_get_u32(arg)) {
	case BLOBMSG_TYPE_STRING:
		return "String";
	case BLOBMSG_TYPE_INT32:
		return "Integer";
	case BLOBMSG_TYPE_BOOL:
		return "Boolean";
	case BLOBMSG_TYPE_ARRAY:
		return "Array";
	case BLOBMSG_TYPE_TABLE:
		return "Table";
	default:
		return "(unknown)";
	}
}

void list_cb(ubus_context *, ubus_object_data *obj, void *)
{
	if (!verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;

	blob_buf b;
	// blob_buf_init reuses whatever buffer the struct already names, so it has to start out
	// zeroed.
	memset(&b, 0, sizeof(b));
	blob_attr *method;
	size_t rem;
	blobmsg_for_each_attr(method, obj->signature, rem) {
		// Restarting the buffer for each method gives it a JSON line of its own, without the
		// methods before it.
		blob_buf_init(&b, 0);
		void *tbl = blobmsg_open_table(&b, blobmsg_name(method));
		blob_attr *arg;
		size_t arem;
		blobmsg_for_each_attr(arg, method, arem)
			blobmsg_add_string(&b, blobmsg_name(arg), arg_type_name(arg));
		blobmsg_close_table(&b, tbl);
		// b.head is the unnamed outer container; its payload starts with the method's table, which
		// is formatted together with its name.
		char *s = blobmsg_format_json(static_cast<blob_attr *>(blob_data(b.head)), false);
		if (s) {
			printf("\t%s\n", s);
			free(s);
		}
	}
	blob_buf_free(&b);
}

void data_cb(ubus_request *, int, blob_attr *msg)
{
	if (!msg)
		return;
	// With -S the indent of -1 keeps the reply on one line; 0 starts indented output at the
	// outermost level.
	char *s = blobmsg_format_json_indent(msg, true, simple_output ? -1 : 0);
	if (!s)
		return;
	printf("%s\n", s);
	// Shows a reply at once even when standard output is a pipe and therefore fully buffered.
	fflush(stdout);
	free(s);
}

// Reports a failed command; the value is the exit status.
int command_failed(int err)
{
	if (!simple_output)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(err));
	return err;
}

// A failed call: scripts (no terminal on standard error) get the command line and 256 - err.
int call_failed(const char *prog, char **args, int nargs, int err)
{
	if (simple_output)
		return err;
	if (isatty(STDERR_FILENO)) {
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(err));
		return err;
	}
	fprintf(stderr, "Command failed: ubus call");
	for (int i = 0; i < nargs; i++)
		fprintf(stderr, " %s", args[i]);
	fprintf(stderr, " (%s)\n", ubus_strerror(err));
	if (err == UBUS_STATUS_INVALID_ARGUMENT)
		usage(prog);
	// An err of 4 becomes 252; the mask keeps the result within the 8 bits of an exit status.
	return (256 - err) & 0xff;
}

int cmd_list(ubus_context *ctx, const char *prog, char **args, int nargs)
{
	// Option parsing in main stops at the command word, so a -v after "list" arrives here as an
	// argument.
	if (nargs > 0 && !strcmp(args[0], "-v")) {
		verbose = true;
		args++;
		nargs--;
	}
	if (nargs > 1) {
		usage(prog);
		return 254;
	}
	// A null path puts no filter on the lookup, so list_cb is run for the objects of the whole
	// bus.
	int ret = ubus_lookup(ctx, nargs ? args[0] : nullptr, list_cb, nullptr);
	return ret ? command_failed(ret) : 0;
}

int cmd_call(ubus_context *ctx, const char *prog, char **args, int nargs, int timeout)
{
	if (nargs < 2 || nargs > 3) {
		usage(prog);
		return 254;
	}
	blob_buf b;
	memset(&b, 0, sizeof(b));
	blob_buf_init(&b, 0);
	int ret;
	// The message is parsed before the lookup, so malformed JSON ends the call without a request
	// being sent. With two arguments the buffer stays an empty message.
	if (nargs == 3 && !blobmsg_add_json_from_string(&b, args[2])) {
		ret = call_failed(prog, args, nargs, UBUS_STATUS_PARSE_ERROR);
	} else {
		uint32_t id = 0;
		// A method is invoked by object id, so the path is resolved first. A failure here is
		// reported without the command line that call_failed can add.
		ret = ubus_lookup_id(ctx, args[0], &id);
		if (ret) {
			ret = command_failed(ret);
		} else {
			// The option counts seconds and libubus milliseconds: the default 30 becomes 30000.
			ret = ubus_invoke(ctx, id, args[1], b.head, data_cb, nullptr, timeout * 1000);
			if (ret)
				ret = call_failed(prog, args, nargs, ret);
		}
	}
	blob_buf_free(&b);
	return ret;
}

} // namespace

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	const char *path = nullptr;
	int timeout = 30;
	int ch;
	// The leading + stops getopt at the first non-option, leaving options after the command to the
	// command.
	while ((ch = getopt(argc, argv, "+s:t:Sv")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 't':
			timeout = atoi(optarg);
			break;
		case 'S':
			simple_output = true;
			break;
		case 'v':
			verbose = true;
			break;
		default:
			usage(prog);
			return 254;
		}
	}
	if (optind >= argc) {
		usage(prog);
		return 254;
	}
	const char *cmd = argv[optind];
	char **args = argv + optind + 1;
	int nargs = argc - optind - 1;

	// With no -s the path is null and libubus takes its default socket.
	ubus_context *ctx = ubus_connect(path);
	if (!ctx) {
		if (!simple_output)
			fprintf(stderr, "Failed to connect to ubus\n");
		return 255;
	}
	int ret;
	if (!strcmp(cmd, "list")) {
		ret = cmd_list(ctx, prog, args, nargs);
	} else if (!strcmp(cmd, "call")) {
		ret = cmd_call(ctx, prog, args, nargs, timeout);
	} else {
		usage(prog);
		ret = 254;
	}
	ubus_free(ctx);
	return ret;
}

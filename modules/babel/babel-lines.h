/* babel-lines.h - the Babel daemon's local protocol, read line by line into the collector's data object */
#ifndef BABEL_LINES_H
#define BABEL_LINES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* Where a conversation stands. The first line decides between the two protocols. */
enum babel_phase {
	BABEL_PHASE_START = 0,	/* nothing read yet */
	BABEL_PHASE_STREAM,	/* "BABEL 0.x" (or no header): the dump comes unasked and ends at "done" */
	BABEL_PHASE_HEADER,	/* "BABEL 1.x" or later: header lines up to the first "ok" */
	BABEL_PHASE_DUMP,	/* "dump" written: dump lines up to the next "ok" */
	BABEL_PHASE_END,	/* nothing more is taken */
};

/* What the caller does after a line. */
enum babel_step {
	BABEL_STEP_MORE = 0,	/* read on */
	BABEL_STEP_DUMP,	/* write "dump\n" to the daemon, then read on */
	BABEL_STEP_END,		/* the conversation is over; data behind the line is not wanted */
	BABEL_STEP_LIMIT,	/* the line would pass a limit (see limit): the conversation ends without it */
};

/* The entries of a data object that one conversation may fill. */
enum babel_limit {
	BABEL_LIMIT_NONE = 0,
	BABEL_LIMIT_NEIGHBOURS,		/* entries of "neighbours" */
	BABEL_LIMIT_EXPORTED_ROUTES,	/* entries of "exported_routes" */
	BABEL_LIMIT_ROUTER_IDS,		/* distinct router ids of the installed routes */
};

/*
 * The powers of two next above 1.5 times what a node far larger than any mesh runs reports
 * (500 neighbours, 1,000 exported routes; its 20,000 learnt routes keep no entry). An entry
 * takes about 1.2 KB, at most some 5 KB (its words are bounded by the length of a line).
 */
#define BABEL_DEFAULT_MAX_NEIGHBOURS 1024
#define BABEL_DEFAULT_MAX_EXPORTED_ROUTES 2048
/*
 * Distinct router ids are counted, not kept: 8 bytes each in a table at most twice as large
 * as their number (256 KiB at this limit), the power of two next above 1.5 times the
 * 20,000 routes of that node, each from a router of its own.
 */
#define BABEL_DEFAULT_MAX_ROUTER_IDS 32768

struct babel_lines {
	struct json_object *result;	/* the data object being filled; borrowed */
	int phase;			/* enum babel_phase */
	int max_neighbours;		/* limits, set by babel_lines_init to their defaults */
	int max_exported_routes;
	int max_router_ids;
	int limit;			/* enum babel_limit: the one that ended the conversation */
	struct json_object *neighbours;	/* the arrays of the result, once made; borrowed */
	struct json_object *exported_routes;
	/* The installed routes of the dump ("installed yes", a metric below 65535) and their distinct router ids. */
	int installed_routes;
	int router_ids;			/* the count of distinct ids in the table */
	uint64_t *router_id_table;	/* open addressing of the ids' hashes (0: free); owned */
	size_t router_id_slots;		/* a power of two, or 0 before the first id */
	bool counts_lost;		/* the table could not grow: the counts are not known */
	bool dump_complete;		/* the dump ended as the daemon ends it ("done", or its "ok") */
};

/*
 * Starts a conversation that fills result (which the caller keeps owning), with the
 * default limits; the caller may set others before the first line.
 */
void babel_lines_init(struct babel_lines *lines, struct json_object *result);

/*
 * Handles one line, given without its "\n" and NUL-terminated; the line is split
 * in place. Returns an enum babel_step.
 */
int babel_lines_handle(struct babel_lines *lines, char *line);

/*
 * Handles the complete lines at the front of data[0, length), stopping after a
 * line whose step is not BABEL_STEP_MORE. Stores in *used the bytes of the lines
 * handled (each with its "\n"); an incomplete last line is left alone. The "\n"
 * of every handled line is overwritten. Returns the step of the last line handled.
 */
int babel_lines_feed(struct babel_lines *lines, char *data, size_t length, size_t *used);

/*
 * After a dump that ended as the daemon ends it, adds to the result the counts of its
 * installed routes ("installed_routes") and of their distinct router ids
 * ("installed_router_ids"), as its last members; after any other ending, nothing.
 */
void babel_lines_add_counts(struct babel_lines *lines);

/* Releases what the conversation holds besides the result (which stays the caller's). */
void babel_lines_release(struct babel_lines *lines);

/* Appends a new empty object to the array member name of the result (created when absent). */
struct json_object *babel_new_entry(struct babel_lines *lines, const char *name);

#ifdef __cplusplus
}
#endif

#endif

/* system-board.h - the board and firmware facts of "ubus call system board", asked without blocking the loop */
#ifndef SYSTEM_BOARD_H
#define SYSTEM_BOARD_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;
struct ubus_context;

/* Called once per request that system_board_ask started: with the reply object, or null. */
typedef void (*system_board_done)(struct json_object *reply);

/*
 * Asks the bus object "system" for "board" and returns true; done follows from the event loop
 * within limit_ms, with the reply (owned by the callee) or null. Returns false, and done
 * is not called, when there is no bus, no "system" object on it or the request cannot be sent.
 * One request at a time.
 */
bool system_board_ask(struct ubus_context *bus, int limit_ms, system_board_done done);

/* Copies the members of the board reply that are reported into target as "board". */
void system_board_add(struct json_object *reply, struct json_object *target);

#ifdef __cplusplus
}
#endif

#endif

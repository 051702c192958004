/* babel-link-local.h - the node's IPv6 link-local addresses, from the kernel's interface list */
#ifndef BABEL_LINK_LOCAL_H
#define BABEL_LINK_LOCAL_H

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/*
 * Appends to the JSON array list the numeric text of every address in fe80::/10
 * of every interface that is up, in the order of the kernel's list.
 * Returns 0, or -1 when the interface list cannot be read (list unchanged).
 */
int babel_link_local_add(struct json_object *list);

#ifdef __cplusplus
}
#endif

#endif

// bus_registry.h - what the bus daemon knows: clients, objects and their types
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bus_client.h"

namespace busd {

struct object_type {
	avl_node node;		// in the registry's types, keyed by id
	uint32_t id;
	unsigned refs;		// objects of this type
	blob_attr *signature;	// copy of the SIGNATURE attribute it was made from
};

struct object {
	avl_node id_node;	// in the registry's objects, keyed by id
	avl_node path_node;	// in the registry's paths when the object has a path
	list_head owner_link;
	uint32_t id;
	char *path;
	object_type *type;	// null: the object holds its path but no lookup shows it
	client *owner;
	bool dead;
};

struct registry {
	avl_tree clients;
	avl_tree objects;
	avl_tree paths;
	avl_tree types;
	list_head dead_clients;
	uloop_timeout reaper;
	blob_buf buf;		// replies of the daemon's own
};

extern registry reg;

void registry_init();
void registry_free();

// A random id of at least 1024 that the tree does not hold yet (bus_ids.cpp).
uint32_t new_id(avl_tree *tree);

client *find_client(uint32_t id);
object *find_object(uint32_t id);
object *find_path(const char *path);
object_type *find_type(uint32_t id);

// A new type from a (valid) signature, with no objects yet. null when out of memory.
object_type *type_create(const blob_attr *signature);

// A new object of cl; path and type may be null. null when out of memory.
object *object_create(client *cl, const char *path, object_type *type);

// Takes the object off the bus. No record of calls in flight is kept: a caller still
// waiting for its owner's answer gets nothing and waits out its own timeout.
void object_retire(object *obj);

// object_retire and release (the object must not be used afterwards).
void object_destroy(object *obj);

} // namespace busd

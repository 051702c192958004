// bus_registry.cpp - what the bus daemon knows: clients, objects and their types
#include "bus_registry.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <ubusmsg.h>
}

namespace busd {

// Holds the daemon's shared state and the lifetime rules of objects and types. The trees index
// elements by keys stored inside the elements themselves or in memory they own, so an element has
// to leave its trees before it is freed. Objects count as references on their type, and the last
// one to go takes the type with it. registry_init has to run before any lookup or creation.
registry reg;

namespace {

int cmp_id(const void *k1, const void *k2, void *)
{
	uint32_t a = *static_cast<const uint32_t *>(k1);
	uint32_t b = *static_cast<const uint32_t *>(k2);
	// Compared rather than subtracted: 1 - 0xffffffff would wrap to 2 and give the wrong order.
	return a < b ? -1 : a > b;
}

void type_put(object_type *type)
{
	if (--type->refs)
		return;
	avl_delete(&reg.types, &type->node);
	free(type->signature);
	free(type);
}

void reaper_cb(uloop_timeout *)
{
	client_reap();
}

} // namespace

void registry_init()
{
	memset(&reg, 0, sizeof(reg));
	avl_init(&reg.clients, cmp_id, false, nullptr);
	avl_init(&reg.objects, cmp_id, false, nullptr);
	avl_init(&reg.paths, avl_strcmp, false, nullptr);
	avl_init(&reg.types, cmp_id, false, nullptr);
	INIT_LIST_HEAD(&reg.dead_clients);
	reg.reaper.cb = reaper_cb;
}

void registry_free()
{
	// Clients go first; cancelling the timer afterwards also undoes an arming made while they were
	// dropped.
	client_drop_all();
	uloop_timeout_cancel(&reg.reaper);
	blob_buf_free(&reg.buf);
}

client *find_client(uint32_t id)
{
	// Serves only as the type for the macro's typeof and is not read; the other lookups do the
	// same.
	client *cl = nullptr;
	return avl_find_element(&reg.clients, &id, cl, node);
}

object *find_object(uint32_t id)
{
	object *obj = nullptr;
	return avl_find_element(&reg.objects, &id, obj, id_node);
}

object *find_path(const char *path)
{
	object *obj = nullptr;
	return avl_find_element(&reg.paths, path, obj, path_node);
}

object_type *find_type(uint32_t id)
{
	object_type *type = nullptr;
	return avl_find_element(&reg.types, &id, type, node);
}

object_type *type_create(const blob_attr *signature)
{
	object_type *type = static_cast<object_type *>(calloc(1, sizeof(*type)));
	if (!type)
		return nullptr;
	size_t len = blob_pad_len(signature);
	type->signature = static_cast<blob_attr *>(malloc(len));
	if (!type->signature) {
		free(type);
		return nullptr;
	}
	memcpy(type->signature, signature, blob_raw_len(signature));
	// The source may end without its padding, so only the raw bytes are copied and the rest is
	// zeroed: raw 13, padded 16, 3 zero bytes.
	memset(reinterpret_cast<char *>(type->signature) + blob_raw_len(signature), 0,
	       len - blob_raw_len(signature));
	type->id = new_id(&reg.types);
	type->node.key = &type->id;
	avl_insert(&reg.types, &type->node);
	return type;
}

object *object_create(client *cl, const char *path, object_type *type)
{
	object *obj = static_cast<object *>(calloc(1, sizeof(*obj)));
	if (!obj)
		return nullptr;
	if (path) {
		obj->path = strdup(path);
		if (!obj->path) {
			free(obj);
			return nullptr;
		}
	}
	obj->owner = cl;
	obj->type = type;
	if (type)
		type->refs++;
	obj->id = new_id(&reg.objects);
	obj->id_node.key = &obj->id;
	avl_insert(&reg.objects, &obj->id_node);
	if (obj->path) {
		// The key is the object's own copy, so the caller's string may go away. reg.paths takes no
		// duplicates, so the path must be free beforehand.
		obj->path_node.key = obj->path;
		avl_insert(&reg.paths, &obj->path_node);
	}
	list_add_tail(&obj->owner_link, &cl->objects);
	return obj;
}

void object_retire(object *obj)
{
	// Makes a second call harmless, so object_destroy also works on an object already retired. The
	// memory and the owner's list entry stay until then.
	if (obj->dead)
		return;
	obj->dead = true;
	avl_delete(&reg.objects, &obj->id_node);
	if (obj->path)
		avl_delete(&reg.paths, &obj->path_node);
	if (obj->type) {
		type_put(obj->type);
		obj->type = nullptr;
	}
}

void object_destroy(object *obj)
{
	object_retire(obj);
	list_del(&obj->owner_link);
	free(obj->path);
	free(obj);
}

} // namespace busd

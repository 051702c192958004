// bus_registry.cpp - what the bus daemon knows: clients, objects, their types and calls in flight
#include "bus_registry.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/avl-cmp.h>
#include <ubusmsg.h>
}

namespace busd {

registry reg;

namespace {

int cmp_id(const void *k1, const void *k2, void *)
{
	uint32_t a = *static_cast<const uint32_t *>(k1);
	uint32_t b = *static_cast<const uint32_t *>(k2);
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
	client_drop_all();
	uloop_timeout_cancel(&reg.reaper);
	blob_buf_free(&reg.buf);
}

client *find_client(uint32_t id)
{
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
	INIT_LIST_HEAD(&obj->calls);
	obj->owner = cl;
	obj->type = type;
	if (type)
		type->refs++;
	obj->id = new_id(&reg.objects);
	obj->id_node.key = &obj->id;
	avl_insert(&reg.objects, &obj->id_node);
	if (obj->path) {
		obj->path_node.key = obj->path;
		avl_insert(&reg.paths, &obj->path_node);
	}
	list_add_tail(&obj->owner_link, &cl->objects);
	return obj;
}

void object_retire(object *obj, int code)
{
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

	// Tell every caller still waiting. Sending may drop a caller, which forgets its own
	// calls, so take the first remaining call afresh each time.
	uint32_t id = obj->id;
	while (!list_empty(&obj->calls)) {
		call *c = list_first_entry(&obj->calls, call, obj_link);
		client *caller = c->caller;
		uint16_t seq = c->seq;
		list_del(&c->obj_link);
		list_del(&c->caller_link);
		caller->n_calls--;
		free(c);

		blob_buf_init(&reg.buf, 0);
		blob_put_int32(&reg.buf, UBUS_ATTR_STATUS, static_cast<uint32_t>(code));
		blob_put_int32(&reg.buf, UBUS_ATTR_OBJID, id);
		client_send(caller, UBUS_MSG_STATUS, seq, id, reg.buf.head, -1);
	}
}

void object_destroy(object *obj, int code)
{
	object_retire(obj, code);
	list_del(&obj->owner_link);
	free(obj->path);
	free(obj);
}

void call_record(object *obj, client *caller, uint16_t seq)
{
	if (caller->n_calls >= max_calls_per_client)
		return;
	call *c = static_cast<call *>(calloc(1, sizeof(*c)));
	if (!c)
		return;
	c->obj = obj;
	c->caller = caller;
	c->seq = seq;
	list_add_tail(&c->obj_link, &obj->calls);
	list_add_tail(&c->caller_link, &caller->calls);
	caller->n_calls++;
}

void call_answered(object *obj, uint32_t caller_id, uint16_t seq)
{
	call *c;
	list_for_each_entry(c, &obj->calls, obj_link) {
		if (c->seq == seq && c->caller->id == caller_id) {
			list_del(&c->obj_link);
			list_del(&c->caller_link);
			c->caller->n_calls--;
			free(c);
			return;
		}
	}
}

void calls_forget(client *caller)
{
	while (!list_empty(&caller->calls)) {
		call *c = list_first_entry(&caller->calls, call, caller_link);
		list_del(&c->obj_link);
		list_del(&c->caller_link);
		free(c);
	}
	caller->n_calls = 0;
}

} // namespace busd

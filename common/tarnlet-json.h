/* tarnlet-json.h - JSON members for modules: values added to objects and arrays under one rule */
#ifndef TARNLET_JSON_H
#define TARNLET_JSON_H

#include <stddef.h>

#include <json-c/json.h>

/*
 * The rule of every function here: the target takes over the caller's reference to value and
 * the result is 0. When value is null (its allocation failed), the target is not an object
 * (an array for tl_json_append) or json-c cannot take the member (no memory), nothing is
 * added, value is released and the result is -1. Either way the caller holds no reference
 * to value afterwards. (A JSON null is added with json-c itself.)
 */
static inline int tl_json_add_how(struct json_object *value, struct json_object *target, const char *name,
				  unsigned how)
{
	if (!value)
		return -1;
	if (!json_object_is_type(target, json_type_object) || !name ||
	    json_object_object_add_ex(target, name, value, how) != 0) {
		json_object_put(value);
		return -1;
	}
	return 0;
}

/* Adds value under a copy of name, replacing a member of that name. */
static inline int tl_json_add(struct json_object *value, struct json_object *target, const char *name)
{
	return tl_json_add_how(value, target, name, 0);
}

/*
 * Adds value under name, a string that lasts as long as the process (a literal of a module,
 * which is never unloaded): the target keeps the pointer instead of a copy.
 */
static inline int tl_json_add_literal(struct json_object *value, struct json_object *target, const char *name)
{
	return tl_json_add_how(value, target, name, JSON_C_OBJECT_KEY_IS_CONSTANT);
}

/* As tl_json_add_literal, for a name that target does not hold yet: it is not looked for first. */
static inline int tl_json_add_new(struct json_object *value, struct json_object *target, const char *name)
{
	return tl_json_add_how(value, target, name, JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT);
}

/* Appends value to the array. */
static inline int tl_json_append(struct json_object *value, struct json_object *array)
{
	if (!value)
		return -1;
	if (!json_object_is_type(array, json_type_array) || json_object_array_add(array, value) != 0) {
		json_object_put(value);
		return -1;
	}
	return 0;
}

/*
 * A new array with room for count elements; json-c's default room is 32 (256 bytes), far more
 * than most of a module's lists hold. Null when there is no memory.
 */
static inline struct json_object *tl_json_new_array(size_t count)
{
#if JSON_C_VERSION_NUM >= 0x000f00
	return json_object_new_array_ext(count ? (int)count : 1);
#else
	(void)count;
	return json_object_new_array();
#endif
}

#endif

// json_refusal.cpp - json-c refusing chosen members, as it does without memory, and what became of the refused values
#include "json_refusal.h"

#include <dlfcn.h>
#include <string.h>

#include <json-c/json.h>

namespace json_refusal {
namespace {

const char *refused_name;
int refused_count;
int released_count;

void on_release(json_object *, void *)
{
	released_count++;
}

// True when this add is refused; the value is then marked to count its release.
bool refuses(const char *name, json_object *value)
{
	if (!refused_name || !value || strcmp(refused_name, name ? name : "[]") != 0)
		return false;
	json_object_set_serializer(value, nullptr, nullptr, nullptr);
	json_object_set_userdata(value, nullptr, on_release);
	refused_count++;
	return true;
}

template <typename F>
F real(const char *symbol)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

Refusal::Refusal(const char *name)
{
	refused_name = name;
	refused_count = released_count = 0;
}

Refusal::~Refusal()
{
	refused_name = nullptr;
}

int refused()
{
	return refused_count;
}

int released()
{
	return released_count;
}

}  // namespace json_refusal

extern "C" {

__attribute__((visibility("default"))) int json_object_object_add_ex(json_object *obj, const char *key, json_object *value,
								     unsigned opts)
{
	using add_ex = int (*)(json_object *, const char *, json_object *, unsigned);
	static add_ex next = json_refusal::real<add_ex>("json_object_object_add_ex");
	if (json_refusal::refuses(key, value))
		return -1;
	return next(obj, key, value, opts);
}

__attribute__((visibility("default"))) int json_object_object_add(json_object *obj, const char *key, json_object *value)
{
	return json_object_object_add_ex(obj, key, value, 0);
}

__attribute__((visibility("default"))) int json_object_array_add(json_object *array, json_object *value)
{
	using add = int (*)(json_object *, json_object *);
	static add next = json_refusal::real<add>("json_object_array_add");
	if (json_refusal::refuses(nullptr, value))
		return -1;
	return next(array, value);
}

}  // extern "C"

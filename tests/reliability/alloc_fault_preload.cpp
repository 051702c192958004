// alloc_fault_preload.cpp - preloaded into the agent: one json-c allocation, made from a chosen module, fails once
//
// TL_ALLOC_FAULT="FUNCTION@MODULE" makes the first call of FUNCTION (json_object_new_object or
// json_tokener_new) whose caller lies in a shared object whose path contains MODULE return null,
// as json-c does when it cannot allocate. Every other call goes through to json-c.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

namespace {

bool spent;

// True, once, for the named function called from the chosen module.
bool fails_now(const char *function, void *caller)
{
	const char *fault = getenv("TL_ALLOC_FAULT");
	const char *at = fault ? strchr(fault, '@') : nullptr;
	if (spent || !at || strncmp(fault, function, (size_t)(at - fault)) != 0 || function[at - fault] != '\0')
		return false;
	Dl_info info;
	if (!dladdr(caller, &info) || !info.dli_fname || !strstr(info.dli_fname, at + 1))
		return false;
	spent = true;
	return true;
}

json_object *(*real_new_object)(void);
json_tokener *(*real_tokener_new)(void);

template <typename F>
F next(F *slot, const char *name)
{
	if (!*slot)
		*slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
	return *slot;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) json_object *json_object_new_object(void)
{
	if (fails_now("json_object_new_object", __builtin_return_address(0)))
		return nullptr;
	return next(&real_new_object, "json_object_new_object")();
}

__attribute__((visibility("default"))) json_tokener *json_tokener_new(void)
{
	if (fails_now("json_tokener_new", __builtin_return_address(0)))
		return nullptr;
	return next(&real_tokener_new, "json_tokener_new")();
}

}  // extern "C"

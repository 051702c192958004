// crafted_module.cpp - a collector for the exporter's tests that hands over whatever JSON its data file holds
//
// Built once per module name (CRAFTED_NAME). Every acquisition reads "/run/tl-crafted/<name>.json"
// and hands its object over as the module's data; a missing or unreadable file gives an empty object.
#include <json-c/json.h>

#include "tarnlet-agent.h"

#ifndef CRAFTED_NAME
#error CRAFTED_NAME must name the module
#endif

namespace {

tl_module_record *self;

int init(tl_module_record *record, struct ubus_context *, struct uci_context *)
{
	self = record;
	return 0;
}

int start(tl_module_record *, struct ubus_context *, struct uci_context *)
{
	json_object *data = json_object_from_file("/run/tl-crafted/" CRAFTED_NAME ".json");
	if (!data || !json_object_is_type(data, json_type_object)) {
		json_object_put(data);
		data = json_object_new_object();
	}
	return tl_module_finish_acquire_data(self, data);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) tl_module_record tl_module = {
	CRAFTED_NAME, "tarnlet tests", 1, init, start, 1, {}, 0, {}, nullptr,
};
}

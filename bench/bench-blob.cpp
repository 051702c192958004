// bench-blob.cpp - module "core.bench.blob" of the bus benchmark: one data object of the size named in "/run/tl-bench/bytes"
//
// The size counts the object's blobmsg form, as get_data sends it (at most that). The first acquisition
// builds the object and hands it over at once; the next comes a day later.
#include <stdio.h>
#include <stdlib.h>

#include <json-c/json.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "tarnlet-agent.h"

namespace {

constexpr const char SIZE_FILE[] = "/run/tl-bench/bytes";

tl_module_record *self;

long wanted_bytes()
{
	long bytes = 1024;
	if (FILE *f = fopen(SIZE_FILE, "r")) {
		if (fscanf(f, "%ld", &bytes) != 1)
			bytes = 1024;
		fclose(f);
	}
	return bytes;
}

// A neighbour entry as the Babel collector makes them.
json_object *entry(int i)
{
	char address[48];
	snprintf(address, sizeof address, "fe80::%x:%x", (i >> 16) + 1, i & 0xffff);
	json_object *e = json_object_new_object();
	json_object_object_add(e, "address", json_object_new_string(address));
	json_object_object_add(e, "interface", json_object_new_string("wlan0"));
	json_object_object_add(e, "reachability", json_object_new_int(65535));
	json_object_object_add(e, "rxcost", json_object_new_int(96));
	json_object_object_add(e, "txcost", json_object_new_int(96));
	json_object_object_add(e, "rtt", json_object_new_int(12034 + i));
	json_object_object_add(e, "rttcost", json_object_new_int(0));
	json_object_object_add(e, "cost", json_object_new_int(96));
	return e;
}

json_object *data_of(int entries)
{
	json_object *data = json_object_new_object();
	json_object_object_add(data, "router_id", json_object_new_string("94:8d:0d:b8:3d:db:6b:f7"));
	json_object *array = json_object_new_array();
	for (int i = 0; i < entries; i++)
		json_object_array_add(array, entry(i));
	json_object_object_add(data, "neighbours", array);
	return data;
}

long blob_size(json_object *data)
{
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_object(&b, data);
	long size = static_cast<long>(blob_len(b.head));
	blob_buf_free(&b);
	return size;
}

int bench_init(tl_module_record *record, ubus_context *, uci_context *)
{
	self = record;
	return 0;
}

int bench_start(tl_module_record *, ubus_context *, uci_context *)
{
	long wanted = wanted_bytes();
	json_object *probe = data_of(0);
	long base = blob_size(probe);
	json_object_put(probe);
	probe = data_of(16);
	long per = (blob_size(probe) - base) / 16;
	json_object_put(probe);
	int entries = wanted > base && per > 0 ? static_cast<int>((wanted - base) / per) : 0;
	// Later entries have longer addresses: at most the size asked for, never more.
	json_object *data = data_of(entries);
	for (long size = blob_size(data); size > wanted && entries > 0; size = blob_size(data)) {
		json_object_put(data);
		entries -= static_cast<int>((size - wanted) / per) + 1;
		data = data_of(entries > 0 ? entries : 0);
	}
	return tl_module_finish_acquire_data(self, data);
}

}  // namespace

TL_MODULE("core.bench.blob", "tarnlet developers", 1, bench_init, bench_start, 86400);

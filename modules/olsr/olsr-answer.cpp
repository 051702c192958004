// olsr-answer.cpp - the OLSR daemon's jsoninfo answer: chunk-wise parsing and the data object built from it
#include "olsr-answer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "tarnlet-json.h"

namespace olsr {
namespace {

// A member of obj, or null when obj is no object or the member is missing or JSON null.
json_object *member(json_object *obj, const char *key)
{
	json_object *value = nullptr;
	if (!json_object_is_type(obj, json_type_object))
		return nullptr;
	if (!json_object_object_get_ex(obj, key, &value))
		return nullptr;
	return value;
}

json_object *typed_member(json_object *obj, const char *key, json_type type)
{
	json_object *value = member(obj, key);
	return json_object_is_type(value, type) ? value : nullptr;
}

// A value's text: a string's characters, the JSON text of any other value.
struct text {
	const char *chars;
	size_t length;
};

text text_of(json_object *value)
{
	const char *chars = json_object_get_string(value);
	if (!chars)
		return {"", 0};
	if (json_object_is_type(value, json_type_string))
		return {chars, static_cast<size_t>(json_object_get_string_len(value))};
	return {chars, strlen(chars)};
}

bool same_text(const text &a, const text &b)
{
	return a.length == b.length && memcmp(a.chars, b.chars, a.length) == 0;
}

// Name and address of one "interfaces" entry. An entry holding an "olsrInterface"
// object lists its name as "name" and its address as that object's "ipAddress";
// any other entry names itself in "nameFromKernel" and has "ipv4Address" or, failing
// that, "ipv6Address". Nothing is taken from the other form. False when either is missing.
bool interface_identity(json_object *entry, text *name, text *address)
{
	json_object *name_value;
	json_object *address_value;
	json_object *olsr_interface = typed_member(entry, "olsrInterface", json_type_object);

	if (olsr_interface) {
		name_value = member(entry, "name");
		address_value = member(olsr_interface, "ipAddress");
	} else {
		name_value = member(entry, "nameFromKernel");
		address_value = member(entry, "ipv4Address");
		if (!address_value)
			address_value = member(entry, "ipv6Address");
	}
	if (!name_value || !address_value)
		return false;
	*name = text_of(name_value);
	*address = text_of(address_value);
	return true;
}

void add_exported_routes(json_object *config, json_object *result)
{
	json_object *routes = json_object_new_array();
	if (!routes)
		return;
	json_object *hna = typed_member(config, "hna", json_type_array);
	size_t count = hna ? json_object_array_length(hna) : 0;
	for (size_t i = 0; i < count; i++) {
		json_object *entry = json_object_array_get_idx(hna, i);
		json_object *destination = member(entry, "destination");
		json_object *genmask = member(entry, "genmask");
		if (!destination || !genmask)
			continue;
		char prefix[OLSR_PREFIX_TEXT_SIZE];
		snprintf(prefix, sizeof prefix, "%s/%d", text_of(destination).chars,
			 json_object_get_int(genmask));
		json_object *route = json_object_new_object();
		if (tl_json_append(route, routes) == 0)
			tl_json_add_literal(json_object_new_string(prefix), route, "dst_prefix");
	}
	tl_json_add_literal(routes, result, "exported_routes");
}

void add_link_local(json_object *interfaces, json_object *result)
{
	json_object *link_local = json_object_new_array();
	if (!link_local)
		return;
	size_t count = interfaces ? json_object_array_length(interfaces) : 0;
	for (size_t i = 0; i < count; i++) {
		text name;
		text address;
		if (!interface_identity(json_object_array_get_idx(interfaces, i), &name, &address))
			continue;
		char line[OLSR_INTERFACE_TEXT_SIZE];
		snprintf(line, sizeof line, "%s%%%s", address.chars, name.chars);
		tl_json_append(json_object_new_string(line), link_local);
	}
	tl_json_add_literal(link_local, result, "link_local");
}

void copy_member(json_object *link, const char *source, json_object *neighbour, const char *key)
{
	json_object *value = member(link, source);
	if (value)
		tl_json_add_literal(json_object_get(value), neighbour, key);
}

// The name of the first interface whose address text equals the link's "localIP" text.
void add_link_interface(json_object *link, json_object *interfaces, json_object *neighbour)
{
	json_object *local_ip = member(link, "localIP");
	if (!interfaces || !local_ip)
		return;
	text local = text_of(local_ip);
	size_t count = json_object_array_length(interfaces);
	for (size_t i = 0; i < count; i++) {
		text name;
		text address;
		if (!interface_identity(json_object_array_get_idx(interfaces, i), &name, &address))
			continue;
		if (!same_text(address, local))
			continue;
		tl_json_add_literal(json_object_new_string_len(name.chars, static_cast<int>(name.length)), neighbour,
				    "interface");
		return;
	}
}

// Name and address of a usable "interfaces" entry, and its place there.
struct identity {
	text name;
	text address;
	size_t place;
};

int compare_text(const text &a, const text &b)
{
	int c = memcmp(a.chars, b.chars, a.length < b.length ? a.length : b.length);
	if (c != 0)
		return c;
	return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

int compare_identity(const void *a, const void *b)
{
	const identity *x = static_cast<const identity *>(a);
	const identity *y = static_cast<const identity *>(b);
	int c = compare_text(x->address, y->address);
	if (c != 0)
		return c;
	return x->place < y->place ? -1 : x->place > y->place ? 1 : 0;
}

// The usable interfaces sorted by address text, those of equal text in their order in
// "interfaces", so that each link finds its first interface without walking them all.
struct interface_index {
	identity *entries = nullptr;
	size_t count = 0;

	~interface_index() { free(entries); }
	interface_index() = default;
	interface_index(const interface_index &) = delete;
	interface_index &operator=(const interface_index &) = delete;

	// False when there is no room for it; the links then walk the interfaces.
	bool build(json_object *interfaces)
	{
		size_t total = json_object_array_length(interfaces);
		entries = static_cast<identity *>(malloc((total ? total : 1) * sizeof(identity)));
		if (!entries)
			return false;
		for (size_t i = 0; i < total; i++) {
			identity &e = entries[count];
			if (interface_identity(json_object_array_get_idx(interfaces, i), &e.name, &e.address)) {
				e.place = i;
				count++;
			}
		}
		qsort(entries, count, sizeof(identity), compare_identity);
		return true;
	}

	const identity *first_with(const text &address) const
	{
		size_t low = 0, high = count;
		while (low < high) {
			size_t middle = low + (high - low) / 2;
			if (compare_text(entries[middle].address, address) < 0)
				low = middle + 1;
			else
				high = middle;
		}
		return low < count && same_text(entries[low].address, address) ? &entries[low] : nullptr;
	}
};

void add_indexed_interface(json_object *link, const interface_index &index, json_object *neighbour)
{
	json_object *local_ip = member(link, "localIP");
	if (!local_ip)
		return;
	const identity *found = index.first_with(text_of(local_ip));
	if (found)
		tl_json_add_literal(json_object_new_string_len(found->name.chars, static_cast<int>(found->name.length)),
				    neighbour, "interface");
}

void add_neighbours(json_object *links, json_object *interfaces, json_object *result)
{
	json_object *neighbours = json_object_new_array();
	if (tl_json_add_literal(neighbours, result, "neighbours") != 0)
		return;
	size_t count = links ? json_object_array_length(links) : 0;
	interface_index index;
	bool indexed = interfaces && count > 0 && index.build(interfaces);
	for (size_t i = 0; i < count; i++) {
		json_object *link = json_object_array_get_idx(links, i);
		if (!json_object_is_type(link, json_type_object))
			continue;
		json_object *neighbour = json_object_new_object();
		if (tl_json_append(neighbour, neighbours) != 0)
			continue;
		copy_member(link, "remoteIP", neighbour, "address");
		copy_member(link, "linkQuality", neighbour, "lq");
		copy_member(link, "neighborLinkQuality", neighbour, "ilq");
		copy_member(link, "linkCost", neighbour, "cost");
		if (indexed)
			add_indexed_interface(link, index, neighbour);
		else
			add_link_interface(link, interfaces, neighbour);
	}
}

// The member key of obj replaced by a copy of its own value (a number keeps the text it was
// parsed from); it stays as it is when the copy fails. The member keeps its place and key.
void own_member(json_object *obj, const char *key)
{
	json_object *value = nullptr;
	json_object *copy = nullptr;
	if (!json_object_object_get_ex(obj, key, &value) || !value || json_object_deep_copy(value, &copy, nullptr) != 0)
		return;
	tl_json_add_literal(copy, obj, key);
}

// The members of a neighbour that olsr_build_data takes over from the link unchanged.
constexpr const char *NEIGHBOUR_SHARED_KEYS[] = {"address", "lq", "ilq", "cost"};

// The values that olsr_build_data shares with the answer, copied: each of them would keep the
// pages around it once the rest of the answer is freed, and the allocator could give none of
// those back until the next acquisition.
void own_shared_values(json_object *result)
{
	own_member(result, "router_id");
	json_object *neighbours = typed_member(result, "neighbours", json_type_array);
	size_t count = neighbours ? json_object_array_length(neighbours) : 0;
	for (size_t i = 0; i < count; i++) {
		json_object *neighbour = json_object_array_get_idx(neighbours, i);
		for (const char *key : NEIGHBOUR_SHARED_KEYS)
			own_member(neighbour, key);
	}
}

}  // namespace

void olsr_build_data(json_object *answer, json_object *result)
{
	json_object *config = typed_member(answer, "config", json_type_object);
	json_object *interfaces = typed_member(answer, "interfaces", json_type_array);
	json_object *links = typed_member(answer, "links", json_type_array);

	if (config) {
		json_object *router_id = member(config, "mainIpAddress");
		if (!router_id)
			router_id = member(config, "mainIp");
		if (router_id)
			tl_json_add_literal(json_object_get(router_id), result, "router_id");
		add_exported_routes(config, result);
	}
	add_link_local(interfaces, result);
	add_neighbours(links, interfaces, result);
}

olsr_limit olsr_tally_chunk(olsr_tally *tally, const olsr_limits &limits, const char *chunk, size_t length)
{
	// Every value inside the answer is either the first of its object or array, behind the
	// opening bracket, or follows a comma. Such bytes inside strings count as well, which
	// only ever counts more values than there are.
	size_t values = 0;
	for (size_t i = 0; i < length; i++) {
		char c = chunk[i];
		values += c == ',' ? 1 : c == '{' || c == '[' ? OLSR_CONTAINER_VALUES : 0;
	}
	tally->bytes += length;
	tally->values += values;
	if (tally->bytes > limits.answer_bytes)
		return OLSR_OVER_BYTES;
	if (tally->values > limits.answer_values)
		return OLSR_OVER_VALUES;
	return OLSR_WITHIN_LIMITS;
}

olsr_feed olsr_feed_answer(json_tokener *tokener, const char *chunk, int length, json_object *result)
{
	json_object *answer = json_tokener_parse_ex(tokener, chunk, length);
	if (!answer) {
		// A JSON null parses to no object as well, with a success code: not an answer.
		if (json_tokener_get_error(tokener) == json_tokener_continue)
			return OLSR_FEED_MORE;
		return OLSR_FEED_INVALID;
	}
	// Any other value than an object (a bare number in front of a header, say) is no answer.
	if (!json_object_is_type(answer, json_type_object)) {
		json_object_put(answer);
		return OLSR_FEED_INVALID;
	}
	olsr_build_data(answer, result);
	own_shared_values(result);
	json_object_put(answer);
	return OLSR_FEED_COMPLETE;
}

}  // namespace olsr

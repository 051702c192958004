// status.cpp - the agent's status of each module and the exporter's build, written as families after the same rules as the modules' own
#include "status.h"

#include "blobmsg-reader.h"
#include "families.h"
#include "samples.h"

#ifndef TARNLET_VERSION
#define TARNLET_VERSION "unknown"
#endif

namespace tl::exporter {

namespace {

// What a member of a module's table gives: a whole number, or nothing.
bool whole_member(const blob_attr *table, std::string_view name, int64_t *value)
{
	bool found = false;
	blobmsg::for_each_child(table, [&](const blob_attr *a, bool valid) {
		std::string_view n;
		if (!valid || !blobmsg::name_of(a, &n) || n != name)
			return true;
		if (blobmsg_type(a) == BLOBMSG_TYPE_INT64 && blobmsg_data_len(a) >= 8) {
			*value = static_cast<int64_t>(blobmsg_get_u64(const_cast<blob_attr *>(a)));
			found = true;
		} else if (blobmsg_type(a) == BLOBMSG_TYPE_INT32 && blobmsg_data_len(a) >= 4) {
			*value = static_cast<int32_t>(blobmsg_get_u32(const_cast<blob_attr *>(a)));
			found = true;
		}
		return false;
	});
	return found;
}

// One family over every module of the reply: member, and the factor its number is divided by
// (1: a whole number).
void write_family(textbuf *out, const blob_attr *modules, size_t len, const selection *sel, const family &f,
		  double divisor)
{
	family_writer w = start_family(out, f);
	textbuf set;
	textbuf_init(&set, 1u << 16);
	textbuf_guard guard{&set};
	blobmsg::for_each_attr(modules, len, true, [&](const blob_attr *m, bool valid) {
		std::string_view module;
		int64_t v;
		if (!valid || !blobmsg::is_table(m) || !blobmsg::name_of(m, &module) || module.empty() ||
		    (sel->count && !selection_has(sel, module)) || !whole_member(m, f.member, &v))
			return true;
		textbuf_clear(&set);
		label l{"module", module};
		append_label_set(&set, &l, 1);
		if (set.failed) {
			out->failed = true;
			return false;
		}
		write_sample(&w, textbuf_view(&set), divisor == 1 ? whole_number(v) : double_number(static_cast<double>(v) / divisor));
		return !out->failed;
	});
}

} // namespace

void expose_status(textbuf *out, const blob_attr *status, const selection *sel)
{
	family_writer w = start_family(out, FAMILY_EXPORTER_BUILD_INFO);
	textbuf set;
	textbuf_init(&set, 256);
	textbuf_guard guard{&set};
	label l{"version", TARNLET_VERSION};
	append_label_set(&set, &l, 1);
	write_sample(&w, textbuf_view(&set), whole_number(1));
	const blob_attr *modules;
	size_t len;
	if (!status || !blobmsg::payload_of(status, &modules, &len))
		return;
	write_family(out, modules, len, sel, FAMILY_MODULE_LAST_FINISH, 1000);
	write_family(out, modules, len, sel, FAMILY_MODULE_LAST_DURATION, 1e6);
	write_family(out, modules, len, sel, FAMILY_MODULE_ACQUISITIONS, 1);
	write_family(out, modules, len, sel, FAMILY_MODULE_INTERVAL, 1);
}

} // namespace tl::exporter

// exposition.cpp - the agent's get_data reply as Prometheus text format 0.0.4
#include "exposition.h"

#include <stdint.h>
#include <stdlib.h>

#include "entries.h"
#include "families.h"
#include "generic.h"
#include "groups.h"
#include "members.h"
#include "repeats.h"
#include "samples.h"

namespace tl::exporter {

namespace {

// One module of the reply, and the arrays of its data whose every number its families took:
// taken[first, end) of the reply.
struct reply_module {
	const blob_attr *data;
	std::string_view name;
	const module_families *mf;
	size_t first, end;
};

// The modules of a reply to be written (tables with a name that does not begin with "_", each
// name once, those of the selection when there is one, at most EXPOSITION_MODULES_MAX), and
// the modules left out: those its "_omitted" names (of the selection) and those past the limit.
struct reply_modules {
	reply_module modules[EXPOSITION_MODULES_MAX];
	size_t count;
	size_t omitted;
	size_t past_limit;
	const blob_attr **taken;
	size_t n_taken, taken_cap;
};

// Keeps the arrays whose every number a group took; false when memory ran out.
bool keep_taken(reply_modules *r, const source_entries &entries)
{
	if (r->n_taken + entries.n_arrays > r->taken_cap) {
		size_t want = r->taken_cap ? r->taken_cap : 16;
		while (want < r->n_taken + entries.n_arrays)
			want *= 2;
		const blob_attr **grown = static_cast<const blob_attr **>(realloc(r->taken, want * sizeof *grown));
		if (!grown)
			return false;
		r->taken = grown;
		r->taken_cap = want;
	}
	for (size_t i = 0; i < entries.n_arrays; i++)
		r->taken[r->n_taken++] = entries.arrays[i];
	return true;
}

int compare_addresses(const void *a, const void *b)
{
	uintptr_t x = reinterpret_cast<uintptr_t>(*static_cast<const blob_attr *const *>(a));
	uintptr_t y = reinterpret_cast<uintptr_t>(*static_cast<const blob_attr *const *>(b));
	return x < y ? -1 : x > y;
}

bool selected(const selection *sel, std::string_view name)
{
	return !sel || sel->count == 0 || selection_has(sel, name);
}

// Reads the modules of a reply; false when memory ran out.
bool read_modules(const blob_attr *reply, const selection *sel, reply_modules *r)
{
	r->count = 0;
	r->omitted = 0;
	r->past_limit = 0;
	if (!reply || blob_len(reply) == 0)
		return true;
	// A module appears once: one whose name is written as an earlier one's is its repeat.
	repeat_set names;
	repeat_set_init(&names);
	textbuf a, b;
	textbuf_init(&a, 1u << 20);
	textbuf_init(&b, 1u << 20);
	auto same = [&](uintptr_t x, uintptr_t y) {
		return label_text(&a, name_of(reinterpret_cast<const blob_attr *>(x))) ==
		       label_text(&b, name_of(reinterpret_cast<const blob_attr *>(y)));
	};
	bool ok = true;
	for_each_member(reply, [&](const blob_attr *child) {
		if (!blob_is_extended(child))
			return true;
		std::string_view name = name_of(child);
		if (name == FAMILY_OMITTED_MODULES.member && blobmsg_type(child) == BLOBMSG_TYPE_ARRAY) {
			r->omitted = 0;
			for_each_member(child, [&](const blob_attr *m) {
				std::string_view s;
				if (string_of(m, &s) && selected(sel, s))
					r->omitted++;
				return true;
			});
			return true;
		}
		if (name.empty() || name.front() == '_' || blobmsg_type(child) != BLOBMSG_TYPE_TABLE || !selected(sel, name))
			return true;
		uint64_t hash = text_hash(label_text(&a, name));
		ok = !a.failed && repeat_set_reserve(&names);
		if (!ok)
			return false;
		if (!repeat_set_add(&names, hash, reinterpret_cast<uintptr_t>(child), same))
			return true;
		if (r->count == EXPOSITION_MODULES_MAX)
			r->past_limit++;
		else
			r->modules[r->count++] = reply_module{child, name, find_module_families(name), 0, 0};
		return true;
	});
	ok = ok && !a.failed && !b.failed;
	textbuf_free(&a);
	textbuf_free(&b);
	repeat_set_free(&names);
	return ok;
}

// The families of the agent as a whole: up or not, and (when it answered) the modules it left out.
void write_agent_up(textbuf *out, bool up)
{
	family_writer w = start_family(out, FAMILY_AGENT_UP);
	write_sample(&w, {}, whole_number(up ? 1 : 0));
}

void write_omitted(textbuf *out, size_t omitted)
{
	family_writer w = start_family(out, FAMILY_OMITTED_MODULES);
	write_sample(&w, {}, whole_number(static_cast<int64_t>(omitted)));
}

void write_versions(textbuf *out, const reply_modules &r)
{
	family_writer w = start_family(out, FAMILY_MODULE_VERSION);
	textbuf set;
	textbuf_init(&set, 1u << 20);
	textbuf_guard guard{&set};
	for (size_t i = 0; i < r.count; i++) {
		number v;
		if (!number_of(find_member(find_member(r.modules[i].data, "_meta"), FAMILY_MODULE_VERSION.member), &v))
			continue;
		label l{"module", r.modules[i].name};
		textbuf_clear(&set);
		append_label_set(&set, &l, 1);
		if (set.failed) {
			out->failed = true;
			return;
		}
		write_sample(&w, textbuf_view(&set), v);
	}
}

} // namespace

void expose_agent_down(textbuf *out)
{
	write_agent_up(out, false);
}

void expose_without_data(textbuf *out, bool answered, size_t omitted)
{
	write_agent_up(out, answered);
	if (answered)
		write_omitted(out, omitted);
}

void expose_reply(textbuf *out, const blob_attr *reply, const selection *sel, const exposition_options *options)
{
	reply_modules *r = static_cast<reply_modules *>(malloc(sizeof *r));
	if (!r) {
		out->failed = true;
		return;
	}
	if (!read_modules(reply, sel, r)) {
		out->failed = true;
		free(r);
		return;
	}
	write_agent_up(out, true);
	write_omitted(out, r->omitted + r->past_limit);
	write_versions(out, *r);

	// The groups of one source, one after the other in a module's table, read its entries once.
	r->taken = nullptr;
	r->n_taken = r->taken_cap = 0;
	source_entries entries;
	source_entries_init(&entries);
	for (size_t i = 0; i < r->count && !out->failed; i++) {
		reply_module &m = r->modules[i];
		m.first = r->n_taken;
		bool read = false;
		for (const family_group &g : m.mf ? m.mf->groups : std::span<const family_group>()) {
			if (g.per_station && !options->stations)
				continue;
			if (!read || !same_source(entries.source, g.source))
				read = read_entries(&entries, m.data, g.source);
			if (!read || (expose_group(out, entries, g, options) && !keep_taken(r, entries))) {
				out->failed = true;
				break;
			}
		}
		m.end = r->n_taken;
		// In address order, for the generic rule to look them up.
		if (m.end > m.first)
			qsort(r->taken + m.first, m.end - m.first, sizeof *r->taken, compare_addresses);
	}
	source_entries_free(&entries);

	family_writer w = start_family(out, FAMILY_MODULE_VALUE);
	for (size_t i = 0; i < r->count && !out->failed; i++) {
		const reply_module &m = r->modules[i];
		expose_generic(&w, generic_module{m.data, m.name, m.mf, std::span(r->taken + m.first, m.end - m.first),
						  options->stations});
	}
	free(r->taken);
	free(r);
}

} // namespace tl::exporter

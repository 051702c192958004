// exposition.h - the agent's get_data reply as Prometheus text format 0.0.4
#ifndef TARNLET_EXPORTER_EXPOSITION_H
#define TARNLET_EXPORTER_EXPOSITION_H

#include "exposition-limits.h"
#include "keyed_hash.h"
#include "target.h"
#include "textbuf.h"

struct blob_attr;

namespace tl::exporter {

constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4";

struct exposition_options {
	bool stations;		// the per-station families
	bool station_hash = false;	// their "station" label: a keyed hash of the MAC address
	keyed_hash_key station_key{};
};

// Appends the exposition of a reply: reply is the reply's data attribute, whose children are
// the modules' tables (null or empty: no modules). sel, when it names modules, keeps only those.
void expose_reply(textbuf *out, const struct blob_attr *reply, const selection *sel,
		  const exposition_options *options);
// Appends the exposition of a scrape whose get_data call found no agent.
void expose_agent_down(textbuf *out);
// Appends the exposition of a get_data call that brought no data: the agent down (answered
// false), or an answer without modules, omitted of them left out for their size.
void expose_without_data(textbuf *out, bool answered, size_t omitted);

} // namespace tl::exporter

#endif

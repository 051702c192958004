// exposition.h - the agent's get_data reply as Prometheus text format 0.0.4
#ifndef TARNLET_EXPORTER_EXPOSITION_H
#define TARNLET_EXPORTER_EXPOSITION_H

#include "target.h"
#include "textbuf.h"

struct blob_attr;

namespace tl::exporter {

constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4";
// Modules of one reply written; a reply from the agent holds far fewer. Those past it count
// as omitted.
constexpr size_t EXPOSITION_MODULES_MAX = 256;
// Depth and JSON Pointer length up to which the generic rule follows nested members.
constexpr unsigned EXPOSITION_DEPTH_MAX = 16;
constexpr size_t EXPOSITION_PATH_MAX = 256;
// Label sets of one group's entries, written once for all of its families.
constexpr size_t EXPOSITION_LABEL_SETS_MAX = 4u << 20;

struct exposition_options {
	bool stations;		// the per-station families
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

// target.h - the request target of a scrape: the path, and the modules that ?module= selects
#ifndef TARNLET_EXPORTER_TARGET_H
#define TARNLET_EXPORTER_TARGET_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "request.h"

namespace tl::exporter {

constexpr std::string_view METRICS_PATH = "/metrics";
// Distinct module names one scrape may select.
constexpr size_t SELECTION_MAX = 16;

// The modules of ?module=NAME&module=NAME..., decoded, each NUL-terminated; none: all modules.
struct selection {
	uint8_t count;
	uint16_t start[SELECTION_MAX];
	char text[REQUEST_LINE_MAX + 1];
};

inline const char *selection_name(const selection *s, size_t i) { return s->text + s->start[i]; }
bool selection_has(const selection *s, std::string_view name);

enum class target_result : uint8_t { metrics, not_found, bad };

// The path must be exactly /metrics; in the query (form encoding: %XX, + for space) every
// "module" parameter adds a module, other parameters are passed over. Bad: a broken %XX,
// an empty or NUL-holding module name, more than SELECTION_MAX distinct names.
target_result parse_target(std::string_view target, selection *out);

} // namespace tl::exporter

#endif

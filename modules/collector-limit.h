// collector-limit.h - a collector's limit from its option of the agent section, read once at start-up
#ifndef COLLECTOR_LIMIT_H
#define COLLECTOR_LIMIT_H

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include "tarnlet-agent.h"

// The value of "tarnlet.@agent[0].<name>": a whole number from 1 to INT_MAX. The fallback
// when the option is absent, or when it holds anything else, which is logged once as
// "<tag>Invalid value '...' of option <name>; the limit stays <fallback>.".
inline int collector_limit(struct uci_context *uci, const char *tag, const char *name, int fallback)
{
	char path[96];
	snprintf(path, sizeof path, "tarnlet.@agent[0].%s", name);
	char *text = uci ? tl_uci_get_string(uci, path) : nullptr;
	if (!text)
		return fallback;
	char *end = text;
	unsigned long value = 0;
	if (*text >= '0' && *text <= '9') {
		errno = 0;
		value = strtoul(text, &end, 10);
		if (errno != 0 || value > INT_MAX)
			value = 0;
	}
	if (value == 0 || *end != '\0') {
		syslog(LOG_WARNING, "%sInvalid value '%s' of option %s; the limit stays %d.", tag, text, name, fallback);
		value = static_cast<unsigned long>(fallback);
	}
	free(text);
	return static_cast<int>(value);
}

#endif

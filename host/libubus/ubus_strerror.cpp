// ubus_strerror.cpp - texts of the bus status codes
#include "ubus_internal.h"

#include <stdio.h>

namespace {

// Maps a bus status code to its text. Codes within the table return a constant string, which stays
// valid for good.
constexpr const char *status_texts[__UBUS_STATUS_LAST] = {
	"Success",
	"Invalid command",
	"Invalid argument",
	"Method not found",
	"Not found",
	"No response",
	"Permission denied",
	"Request timed out",
	"Operation not supported",
	"Unknown error",
	"Connection failed",
	"Out of memory",
	"Parsing message data failed",
	"System error",
};

char unknown_text[32];

} // namespace

extern "C" UBUS_API const char *ubus_strerror(int error)
{
	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return status_texts[error];
	// One buffer serves every unknown code, so this text lasts until the next one.
	snprintf(unknown_text, sizeof(unknown_text), "Unknown error: %d", error);
	return unknown_text;
}

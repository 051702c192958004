// Marks the functions and globals of the host libubox that callers link against
#pragma once

#define UBOX_API __attribute__((visibility("default")))

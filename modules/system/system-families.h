// system-families.h - the metric families of core.system: names, types, units, help texts, sources
#ifndef TL_SYSTEM_FAMILIES_H
#define TL_SYSTEM_FAMILIES_H

#include "metric-family.h"

namespace tl::families::system {

using namespace tl::metrics::words;

// Constant tables that map the data object built in system-collector.cpp to metrics. Each entry of
// system_groups joins a place in that object, a set of labels and a list of families, and FAMILIES
// ties the groups to the module name. The member names here must match those the collector and
// system-board.cpp write, as nothing in these tables checks them.
constexpr family system_node[] = {
	f("tarnlet_system_uptime_seconds", gauge, number, "uptime_seconds", "seconds",
	  "Time since the node started."),
	f("tarnlet_system_load1", gauge, number, "load_1m", "",
	  "Run-queue length averaged over 1 minute."),
	f("tarnlet_system_load5", gauge, number, "load_5m", "",
	  "Run-queue length averaged over 5 minutes."),
	f("tarnlet_system_load15", gauge, number, "load_15m", "",
	  "Run-queue length averaged over 15 minutes."),
	f("tarnlet_system_processes", gauge, number, "processes", "processes",
	  "Processes running on the node."),
};
// The first argument is the label, the rest the path to its value, so "firmware" comes from
// board.release.version. Members under board can be missing: only strings are copied from the
// reply, and empty objects are dropped.
constexpr label_source system_info_labels[] = {
	from("hostname", "hostname"),
	from("kernel_release", "kernel_release"),
	from_path("model", "board", "model"),
	from_path("board_name", "board", "board_name"),
	from_path("distribution", "board", "release", "distribution"),
	from_path("firmware", "board", "release", "version"),
	from_path("revision", "board", "release", "revision"),
	from_path("target", "board", "release", "target"),
};
constexpr family system_info[] = {
	f("tarnlet_system_info", gauge, info, "hostname", "1",
	  "The node's host name, kernel, board and firmware."),
};
// Names in system_memory are relative to this member, so "free_bytes" there means
// memory.free_bytes.
constexpr source_step system_memory_source[] = {member("memory")};
constexpr family system_memory[] = {
	f("tarnlet_system_memory_total_bytes", gauge, number, "total_bytes", "bytes", "Memory the kernel manages."),
	f("tarnlet_system_memory_free_bytes", gauge, number, "free_bytes", "bytes", "Memory not in use at all."),
	f("tarnlet_system_memory_available_bytes", gauge, number, "available_bytes", "bytes",
	  "Memory available to new work without swapping."),
	f("tarnlet_system_memory_buffers_bytes", gauge, number, "buffers_bytes", "bytes", "Memory in block device buffers."),
	f("tarnlet_system_memory_cached_bytes", gauge, number, "cached_bytes", "bytes", "Memory in the page cache."),
};
// The collector writes filesystems as an object keyed "root" and "overlay", not as an array. The
// name exists only as the key, hence key_of for the label.
constexpr source_step system_fs_source[] = {member("filesystems"), EACH};
constexpr label_source system_fs_labels[] = {key_of("filesystem")};
// Used and available need not add up to size: with 100 blocks, 30 free and 25 open to unprivileged
// writers, used is 70 and available 25.
constexpr family system_fs[] = {
	f("tarnlet_system_filesystem_size_bytes", gauge, number, "size_bytes", "bytes", "Size of the file system."),
	f("tarnlet_system_filesystem_used_bytes", gauge, number, "used_bytes", "bytes", "Space in use."),
	f("tarnlet_system_filesystem_available_bytes", gauge, number, "available_bytes", "bytes",
	  "Space an unprivileged writer may still use."),
};
constexpr family_group system_groups[] = {
	{{}, {}, system_node, false},
	{{}, system_info_labels, system_info, false},
	{system_memory_source, {}, system_memory, false},
	{system_fs_source, system_fs_labels, system_fs, false},
};

// The same name as in the collector's TL_MODULE line; change both together.
constexpr module_families FAMILIES{"core.system", system_groups};

} // namespace tl::families::system

#endif

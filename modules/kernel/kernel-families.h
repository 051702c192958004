// kernel-families.h - the metric families of core.kernel: names, types, units, help texts, sources
#ifndef TL_KERNEL_FAMILIES_H
#define TL_KERNEL_FAMILIES_H

#include "metric-family.h"

namespace tl::families::kernel {

using namespace tl::metrics::words;

// The member names here ("cpus", "forks" and so on) must match those add_counters writes in the
// collector. "cpus" is an array, so its family uses length where the others use number.
constexpr family kernel_node[] = {
	f("tarnlet_kernel_cpus", gauge, length, "cpus", "CPUs", "CPUs the kernel has online."),
	f("tarnlet_kernel_context_switches_total", counter, number, "context_switches", "switches",
	  "Context switches of all CPUs."),
	f("tarnlet_kernel_interrupts_total", counter, number, "interrupts", "interrupts", "Interrupts serviced."),
	f("tarnlet_kernel_forks_total", counter, number, "forks", "processes", "Processes and threads created."),
	f("tarnlet_kernel_processes_running", gauge, number, "processes_running", "processes",
	  "Processes running or ready to run."),
	f("tarnlet_kernel_processes_blocked", gauge, number, "processes_blocked", "processes",
	  "Processes waiting for input or output to finish."),
};
// Both figures sit one level down, in the "conntrack" object of the result.
constexpr source_step kernel_conntrack_source[] = {member("conntrack")};
// The collector adds each of the two only if its own file could be read, so one may be there
// without the other.
constexpr family kernel_conntrack[] = {
	f("tarnlet_kernel_conntrack_entries", gauge, number, "entries", "entries",
	  "Entries of the connection tracking table."),
	f("tarnlet_kernel_conntrack_entries_limit", gauge, number, "limit", "entries",
	  "Size of the connection tracking table: new connections are dropped once it is full."),
};
// Steps into the "cpus" array and then to each of its objects, one per CPU.
constexpr source_step kernel_cpu_source[] = {member("cpus"), EACH};
// The label's value is the object's "name", such as "cpu0".
constexpr label_source kernel_cpu_labels[] = {from("cpu", "name")};
// The modes, as /proc/stat names them, in its order.
constexpr std::string_view kernel_cpu_modes[] = {
	"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal",
};
// The collector reports milliseconds, so the divisor 1000 yields seconds: 123450 becomes 123.45.
// The mode names double as member names and must stay equal to the collector's MODE_NAMES.
constexpr family kernel_cpu[] = {
	per_member(divided("tarnlet_kernel_cpu_seconds_total", counter, "", 1000, "seconds",
			   "Time each CPU spent in each mode (user and nice include guests)."),
		   "mode", kernel_cpu_modes),
};
// The first group has an empty source because its members lie directly in the result.
constexpr family_group kernel_groups[] = {
	{{}, {}, kernel_node, false},
	{kernel_conntrack_source, {}, kernel_conntrack, false},
	{kernel_cpu_source, kernel_cpu_labels, kernel_cpu, false},
};

// The name is the one the collector registers with TL_MODULE.
constexpr module_families FAMILIES{"core.kernel", kernel_groups};

} // namespace tl::families::kernel

#endif

// scheduler.cpp - per-module timers on the event loop: first run at once, later ones an interval (the configured period or the module's own) after each finish or failed start
#include <limits.h>

#include "tarnlet-agent.h"

#include "status.h"

namespace tl {
namespace {

// No operation assigns this status, but the scheduler refuses it like SCHEDULED.
constexpr int MODULE_STATUS_UNUSED = 2;

void on_module_timer(struct uloop_timeout *timer)
{
	tl_module_record *record = container_of(timer, tl_module_record, timer);
	tl_module_start_acquire_data(record);
}

// schedule_interval in milliseconds, held within what the timer can take.
int interval_ms(int seconds)
{
	long long ms = static_cast<long long>(seconds) * 1000;
	if (ms > INT_MAX)
		return INT_MAX;
	if (ms < INT_MIN)
		return INT_MIN;
	return static_cast<int>(ms);
}

}  // namespace
}  // namespace tl

int tl_scheduler_init(void)
{
	return 0;
}

int tl_scheduler_schedule_module(tl_module_record *record)
{
	if (record->status == TL_MODULE_STATUS_SCHEDULED || record->status == tl::MODULE_STATUS_UNUSED)
		return -1;

	int delay = 0;
	if (record->status != TL_MODULE_STATUS_INITIALIZING)
		delay = tl::interval_ms(tl::module_interval(record));

	uloop_timeout_cancel(&record->timer);
	record->timer.cb = tl::on_module_timer;
	uloop_timeout_set(&record->timer, delay);

	record->status = TL_MODULE_STATUS_SCHEDULED;
	return 0;
}

int tl_scheduler_retry_module(tl_module_record *record)
{
	if (record->status != TL_MODULE_STATUS_SCHEDULED || record->timer.pending)
		return -1;
	record->timer.cb = tl::on_module_timer;
	uloop_timeout_set(&record->timer, tl::interval_ms(tl::module_interval(record)));
	return 0;
}

#pragma once
// The date arithmetic of the scheduler: the due window, next run dates and the
// resets after a run or a crossed time. Local time with its daylight-saving
// changes: "plus one day" keeps the wall-clock time.
#include <QDateTime>

#include "common/ScheduleItem.h"

namespace cx::scheduler {

// Whole days / minutes from a to b, truncated towards zero.
qint64 wholeDaysBetween(const QDateTime& a, const QDateTime& b);

// From the schedule time until 16 minutes later for hourly items, 61 for others.
bool isInDueWindow(const CaldrixScheduleItem& item, const QDateTime& now);

// Hourly: whole hour steps until after now; monthly: the next selected day of
// the month (an empty month list means every month); anything else: the next
// selected weekday at the item's time strictly after now (or the first
// candidate plus 7 days when no day matches).
QDateTime nextScheduleDateForSelectedDays(const CaldrixScheduleItem& item, const QDateTime& now);

// Status and time after a run or a skip.
int statusAfterRun(const CaldrixScheduleItem& item);
QDateTime scheduleTimeAfterRun(const CaldrixScheduleItem& item, const QDateTime& now);

// A waiting item whose time passed without a run: its new time; none when a
// once-only item is to be dropped.
std::optional<QDateTime> crossedScheduleTime(const CaldrixScheduleItem& item, const QDateTime& now);

}  // namespace cx::scheduler

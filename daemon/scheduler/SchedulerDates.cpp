#include "daemon/scheduler/SchedulerDates.h"

#include <algorithm>

#include "daemon/foundation/TvUtility+Formatting.h"

namespace cx::scheduler {
namespace {

QDateTime atTimeOf(const QDate& day, const QDateTime& time) {
    const QTime t = time.time();
    return QDateTime(day, QTime(t.hour(), t.minute(), t.second()));
}

QDateTime wholeSecond(const QDateTime& t) { return atTimeOf(t.date(), t); }

}  // namespace

qint64 wholeDaysBetween(const QDateTime& a, const QDateTime& b) {
    qint64 d = a.date().daysTo(b.date());
    if (d > 0 && a.addDays(d) > b) --d;
    if (d < 0 && a.addDays(d) < b) ++d;
    return d;
}

bool isInDueWindow(const CaldrixScheduleItem& item, const QDateTime& now) {
    if (!item.scheduleTime.isValid()) return false;
    const qint64 seconds = item.scheduleTime.secsTo(now);
    const qint64 limitMinutes = item.frequency == CaldrixScheduleItem::EHourly ? 15 : 60;
    return seconds >= 0 && seconds / 60 <= limitMinutes;
}

QDateTime nextScheduleDateForSelectedDays(const CaldrixScheduleItem& item, const QDateTime& now) {
    const QDateTime t = item.scheduleTime;
    if (!t.isValid()) return {};
    if (item.frequency == CaldrixScheduleItem::EHourly) {
        const qint64 step = (item.selectHourTime >= 2 ? item.selectHourTime : 1) * 3600;
        const qint64 passed = t.secsTo(now);
        if (passed < 0) return t;
        // Whole steps until after now: a step smaller than the time missed never lands in the past.
        return t.addSecs((passed / step + 1) * step);
    }
    if (item.frequency == CaldrixScheduleItem::EMonthly) {
        QStringList months;
        for (const QVariant& m : item.selectedMonthsForSchedule)
            months.append(m.typeId() == QMetaType::QString ? m.toString() : QString::number(m.toLongLong()));
        // The months are never archived: an empty list means every month.
        if (months.isEmpty())
            for (int m = 1; m <= 12; ++m) months.append(QString::number(m));
        QDateTime next = TvUtility::nextScheduleDateForSelectedDaysdaysArraymonthsArray(t, item.dayTexts(), months);
        if (!next.isValid()) {
            // Past the year's last selected day: the first selected day of next January.
            int first = 32;
            for (int d : item.dayNumbers())
                if (d >= 1 && d <= 31) first = std::min(first, d);
            if (item.dayTexts().contains(QStringLiteral("LAST"))) first = std::min(first, 31);
            if (first <= 31) next = atTimeOf(QDate(now.date().year() + 1, 1, first), t);
        }
        return next;
    }
    const qint64 days = wholeDaysBetween(t, now);
    QDateTime c = days <= 0 ? t.addDays(1) : atTimeOf(now.date(), t);
    const QList<int> wanted = item.dayNumbers();
    for (int pass = 0; pass < 7; ++pass) {
        const int dow = c.date().dayOfWeek() % 7;  // 0 Sunday .. 6 Saturday
        // Strictly after now, so a run that just ended is never repeated.
        if (wanted.contains(dow) && c > now) return c;
        c = c.addDays(1);
    }
    return c;
}

int statusAfterRun(const CaldrixScheduleItem& item) {
    return item.frequency == CaldrixScheduleItem::EOnce || item.frequency == CaldrixScheduleItem::ENone
               ? CaldrixScheduleItem::ECompleted
               : CaldrixScheduleItem::EWaiting;
}

QDateTime scheduleTimeAfterRun(const CaldrixScheduleItem& item, const QDateTime& now) {
    if (!item.scheduleTime.isValid()) return item.scheduleTime;
    const QDateTime b = wholeSecond(item.scheduleTime);
    switch (item.frequency) {
    case CaldrixScheduleItem::EDaily: {
        QDateTime next = b.addDays(1);
        // Whole days at once, so an item years behind needs no long loop.
        const qint64 behind = wholeDaysBetween(next, now);
        if (behind > 0) next = next.addDays(behind);
        while (next <= now) next = next.addDays(1);
        return next;
    }
    case CaldrixScheduleItem::EHourly:
    case CaldrixScheduleItem::EMonthly:
    case CaldrixScheduleItem::EWeekdays: {
        const QDateTime next = nextScheduleDateForSelectedDays(item, now);
        return next.isValid() ? next : b;
    }
    default:
        return b;
    }
}

std::optional<QDateTime> crossedScheduleTime(const CaldrixScheduleItem& item, const QDateTime& now) {
    switch (item.frequency) {
    case CaldrixScheduleItem::EOnce:
        return std::nullopt;
    case CaldrixScheduleItem::EDaily: {
        const QDateTime today = atTimeOf(now.date(), item.scheduleTime);
        return today >= now ? today : today.addDays(1);
    }
    case CaldrixScheduleItem::EHourly:
    case CaldrixScheduleItem::EMonthly:
    case CaldrixScheduleItem::EWeekdays: {
        const QDateTime next = nextScheduleDateForSelectedDays(item, now);
        return next.isValid() ? next : item.scheduleTime;
    }
    default:
        return item.scheduleTime;
    }
}

}  // namespace cx::scheduler

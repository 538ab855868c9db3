#pragma once
// The schedule archive after an older-path job ends: the job's record leaves
// the in-progress status, a recurring record gets its next run time (an hourly
// record stays hourly), finished or cancelled one-time records go, the
// scheduler-state and logout-state files are reset, and the dashboard's
// scheduler view is asked to refresh. All archive changes happen in one
// read-modify-write under the archive's lock, with the owner's file identity.
#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "common/ScheduleItem.h"

namespace cx::execution {

// What the ended job leaves for the update.
struct OlderJobEnd {
    bool scheduled = false;  // nothing happens for a job the scheduler did not start
    bool cancelled = false;
    bool underMaintenance = false;
    // The scheduler started the job after its time; the time it was due.
    bool scheduleTimePassed = false;
    QDateTime oldScheduleTime;
    // An account found invalid: its waiting records move on as well.
    bool validUser = true;
    QString invalidAccount;
    // A scheduled backup cancelled because its set changed: the record to put back.
    bool cancelledForBackupSetChange = false;
    int accountKind = 0;
    std::optional<CaldrixScheduleItem> resetItem;
    QString user;  // the job's account
};

struct OlderScheduleOwner {
    QString profile;  // the local user whose archive it is
    QString home;
    QString archivePath;
};

struct OlderScheduleHooks {
    QString schedulerStatePath;  // gets "0"
    QString logoutStatePath;     // "BackupProgressState" entries go to NO
    // Next run of a selected-days record; none: the record keeps its time.
    std::function<QDateTime(const CaldrixScheduleItem&)> nextForSelectedDays;
    // A continuous backup still running holds the update back (asked up to 21 times, 3 s apart).
    std::function<bool()> continuousBackupRunning;
    std::function<void(int ms)> wait;
    // The dashboard's scheduler refresh, handed over 5 s after the update.
    std::function<void(const QVariantMap& request)> updateScheduler;
};

struct OlderScheduleUpdateResult {
    bool ran = false;
    bool archiveWritten = false;
    QDateTime nextScheduleTime;  // of the last record moved on
    QVariantMap dashboardRequest;
    QString error;
};

// Next run time of the job's record as the update computes it.
QDateTime olderNextRunTime(const CaldrixScheduleItem& item, const QDateTime& now, const OlderJobEnd& job,
                           const std::function<QDateTime(const CaldrixScheduleItem&)>& nextForSelectedDays);

OlderScheduleUpdateResult postScheduleSettings(const OlderScheduleOwner& owner, const OlderJobEnd& job,
                                               const OlderScheduleHooks& hooks);

}  // namespace cx::execution

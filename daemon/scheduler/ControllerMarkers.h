#pragma once
// The controller's small markers and schedule queries: the run-status plists,
// the older engines' cancel flag, the magic marker, the "www." account test,
// the next and the immediate schedule item, and an account's stored quota.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "common/ScheduleItem.h"

namespace cx::scheduler {

// Removes "Schedule" from the run-status plist and "CDP" from "CDPbkpstat.plist"
// beside it; files that are missing or lack the key are left untouched.
void clearSchedulerBackupStatus(const QString& statusPlistPath);
// Some process of that user runs a program of that name (counter: name, user -> count).
bool isApplicationRunningForLogoff(const QString& processName, const QString& userName,
                                   const std::function<int(const QString&, const QString&)>& counter);
bool isMagicFileExists(const QString& path);
// The account's entry of the last-login plist begins with "www.".
bool isW2Account(const QVariantMap& lastUserLogin, const QString& account);
// The cancel flag of the older rsync engines: "" (may run) or "3" (stop).
bool startRSyncOperation(const QString& flagPath);
bool stopRSyncOperation(const QString& flagPath);

// The account's item (frequency not 0) nearest in minutes, a passed one first; the first in order on a tie.
std::optional<CaldrixScheduleItem> nextScheduledItem(const QList<CaldrixScheduleItem>& items, const QString& account,
                                                     const QString& profile, const QDateTime& now);
std::optional<CaldrixScheduleItem> getImmediateScheduledItem(const QList<CaldrixScheduleItem>& items);
// {"TOTALQUOTASIZE", "USEDQUOTASIZE"} as doubles from the user-details plist (0 when absent, used never below 0).
QVariantMap getQuotaDetailsForUser(const QVariantMap& userDetails);

}  // namespace cx::scheduler

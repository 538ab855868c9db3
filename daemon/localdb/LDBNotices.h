#pragma once
// Pending-update notices of the older file databases (background file
// "BGFilePath": accounts in the order noted, each worked off by the lifecycle)
// and the account's quota plist ("UserDetailsPath") that notifications read.
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace cx::localdb {

// Notes `account` with `opCode`; "bckp"/"dscn" also keep the backup set. An
// account already listed keeps its first notice.
void notifyDaemonWithOpCode(const QString& account, const QString& opCode, const QStringList& backupSet);
// The first noted account ("" when none) and its entry.
QString firstPendingAccount(QVariantMap* entry = nullptr);
// Drops the account from the list and its entry (after the lifecycle processed it).
void removePendingAccount(const QString& account);
bool shouldContinueAutoSyncForUser(const QString& account);

// {"TOTALQUOTASIZE", "USEDQUOTASIZE"} as numbers (0 for what is missing).
QVariantMap getQuotaDetailsForUser(const QString& account);
void updateQuotaDetailsforUser(const QVariantMap& details, const QString& account);
// Recomputes the used quota from the account's older database (pending journals applied).
void updateLDBforSize(const QString& account);
// Size in KiB and file count of a database-form folder in the account's older database.
double getRemoteFolderSizeFromLDBcountUser(const QString& dbFolder, qint64* count, const QString& account);

}  // namespace cx::localdb

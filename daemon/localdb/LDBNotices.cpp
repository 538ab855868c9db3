#include "daemon/localdb/LDBNotices.h"

#include <QFileInfo>

#include <cmath>
#include <mutex>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/localdb/CxDatabaseWrapper.h"
#include "daemon/localdb/LDBMerges.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {

// Every read-modify-write of the background file holds it.
std::mutex gBackgroundFileLock;

QString backgroundFile() { return cx::operations::tablePath(QStringLiteral("BGFilePath")); }

bool noticeKeepsSet(const QString& code) { return code == QLatin1String("bckp") || code == QLatin1String("dscn"); }

QVariantMap readBackground(const QString& path) {
    bool ok = false;
    const QVariantMap d = cx::platform::Plist::readDictionary(path, &ok);
    if (!ok && QFileInfo::exists(path)) daemonTrace(QStringLiteral("Background file %1 unreadable; taken as empty").arg(path));
    return d;
}

double storedNumber(const QVariant& v) {
    if (!v.isValid()) return 0;
    if (v.typeId() == QMetaType::QString) return tarvexExtension::decryptedString(v.toString()).toDouble();
    return v.toDouble();
}

QString scrambledNumber(double v) { return tarvexExtension::encryptedString(QString::asprintf("%lf", v)); }

}  // namespace

void notifyDaemonWithOpCode(const QString& account, const QString& opCode, const QStringList& backupSet) {
    const QString path = backgroundFile();
    if (path.isEmpty() || !cx::isSafePathComponent(account)) return;
    std::lock_guard<std::mutex> g(gBackgroundFileLock);
    QVariantMap d = readBackground(path);
    QStringList users = d.value(QStringLiteral("Users")).toStringList();
    if (users.contains(account)) return;
    users << account;
    d.insert(QStringLiteral("Users"), users);
    if (noticeKeepsSet(opCode))
        d.insert(account, QVariantMap{{QStringLiteral("OpCode"), opCode}, {QStringLiteral("backupset"), backupSet}});
    if (!makeFolder(QFileInfo(path).absolutePath()) || !cx::platform::Plist::writeFile(path, d, cx::platform::PlistFormat::Xml, 0644))
        daemonTrace(QStringLiteral("Background file %1 not written").arg(path));
}

QString firstPendingAccount(QVariantMap* entry) {
    const QString path = backgroundFile();
    if (path.isEmpty()) return {};
    std::lock_guard<std::mutex> g(gBackgroundFileLock);
    const QVariantMap d = readBackground(path);
    const QStringList users = d.value(QStringLiteral("Users")).toStringList();
    if (users.isEmpty()) return {};
    if (entry) *entry = d.value(users.first()).toMap();
    return users.first();
}

void removePendingAccount(const QString& account) {
    const QString path = backgroundFile();
    if (path.isEmpty()) return;
    std::lock_guard<std::mutex> g(gBackgroundFileLock);
    QVariantMap d = readBackground(path);
    QStringList users = d.value(QStringLiteral("Users")).toStringList();
    users.removeAll(account);
    d.insert(QStringLiteral("Users"), users);
    d.remove(account);
    if (!cx::platform::Plist::writeFile(path, d, cx::platform::PlistFormat::Xml, 0644))
        daemonTrace(QStringLiteral("Background file %1 not written").arg(path));
}

bool shouldContinueAutoSyncForUser(const QString& account) {
    const QString path = backgroundFile();
    QVariantMap entry;
    {
        std::lock_guard<std::mutex> g(gBackgroundFileLock);
        entry = readBackground(path).value(account).toMap();
    }
    if (!noticeKeepsSet(entry.value(QStringLiteral("OpCode")).toString())) return false;
    return TvUtility::isTimeMachineFolderPresentLocallyAndInBackupSet(entry.value(QStringLiteral("backupset")).toStringList());
}

QVariantMap getQuotaDetailsForUser(const QString& account) {
    const QString path = cx::operations::tablePath(QStringLiteral("UserDetailsPath"), {account});
    bool ok = false;
    QVariantMap d = path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path, &ok);
    if (!ok) return {{QStringLiteral("TOTALQUOTASIZE"), 0.0}, {QStringLiteral("USEDQUOTASIZE"), 0.0}};
    d.insert(QStringLiteral("TOTALQUOTASIZE"), storedNumber(d.value(QStringLiteral("TOTALQUOTASIZE"))));
    d.insert(QStringLiteral("USEDQUOTASIZE"), std::max(0.0, storedNumber(d.value(QStringLiteral("USEDQUOTASIZE")))));
    return d;
}

void updateQuotaDetailsforUser(const QVariantMap& details, const QString& account) {
    const QString path = cx::operations::tablePath(QStringLiteral("UserDetailsPath"), {account});
    if (path.isEmpty()) return;
    bool ok = false;
    QVariantMap d = cx::platform::Plist::readDictionary(path, &ok);
    if (ok) {
        const QVariant total = details.value(QStringLiteral("TOTALQUOTASIZE"));
        const bool number = total.typeId() == QMetaType::Double || total.typeId() == QMetaType::Int ||
                            total.typeId() == QMetaType::LongLong || total.typeId() == QMetaType::Float;
        d.insert(QStringLiteral("TOTALQUOTASIZE"), number ? QVariant(scrambledNumber(total.toDouble())) : total);
    } else {
        d = details;
    }
    const double used = details.value(QStringLiteral("USEDQUOTASIZE")).toDouble();
    d.insert(QStringLiteral("USEDQUOTASIZE"), scrambledNumber(used > 0 ? used : 0));
    if (!makeFolder(QFileInfo(path).absolutePath()) || !cx::platform::Plist::writeFile(path, d, cx::platform::PlistFormat::Xml, 0644))
        daemonTrace(QStringLiteral("Quota details of %1 not written").arg(account));
}

void updateLDBforSize(const QString& account) {
    if (!cx::isSafePathComponent(account)) return;
    const QString ldbFolder = cx::operations::tablePath(QStringLiteral("LDBFolder"), {account});
    if (ldbFolder.isEmpty() || !QFileInfo(CxDatabaseWrapper::mainDatabasePath(ldbFolder, account)).isFile()) return;
    const QVariantMap quota = getQuotaDetailsForUser(account);
    const QString mergeFolder = cx::operations::tablePath(QStringLiteral("LDBTempFolderPath"), {account});
    const bool merged = !mergeFolder.isEmpty() && doLocalMerge(ldbFolder, mergeFolder, account);
    CxDatabaseWrapper w;
    const double total = w.usedQuotaForUsermasterDBPathmainDBNamerootPathshouldEncrypterror(
        account, merged ? mergeFolder : ldbFolder, account, QString(), false);
    if (merged) removeLocalMergeFiles(mergeFolder);
    const double used = (total + quota.value(QStringLiteral("USEDQUOTASIZE")).toDouble()) * std::ldexp(1.0, -20);
    updateQuotaDetailsforUser({{QStringLiteral("TOTALQUOTASIZE"), quota.value(QStringLiteral("TOTALQUOTASIZE"))},
                               {QStringLiteral("USEDQUOTASIZE"), used}},
                              account);
}

double getRemoteFolderSizeFromLDBcountUser(const QString& dbFolder, qint64* count, const QString& account) {
    const QString ldbFolder = cx::operations::tablePath(QStringLiteral("LDBFolder"), {account});
    if (ldbFolder.isEmpty()) return 0;
    CxDatabaseWrapper w;
    return double(w.getFolderSizefolderPathfilesCountmainDBNameshouldEncrypterror(ldbFolder, dbFolder, count, account, false)) / 1024.0;
}

}  // namespace cx::localdb

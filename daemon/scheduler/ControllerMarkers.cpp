#include "daemon/scheduler/ControllerMarkers.h"

#include <QFileInfo>

#include "common/platform/AtomicFile.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"

namespace cx::scheduler {

namespace {

void removeKey(const QString& path, const QString& key) {
    bool ok = false;
    if (!QFileInfo::exists(path)) return;
    QVariantMap m = cx::platform::Plist::readDictionary(path, &ok);
    if (!ok || !m.contains(key)) return;
    m.remove(key);
    cx::platform::Plist::writeFile(path, m);
}

bool writeFlag(const QString& path, const QByteArray& text) {
    if (path.isEmpty()) return false;
    return cx::platform::writeFileAtomically(path, text, 0644);
}

double quotaValue(const QVariant& v) {
    if (!v.isValid()) return 0;
    if (v.typeId() == QMetaType::QString) return tarvexExtension::decryptedString(v.toString()).trimmed().toDouble();
    return v.toDouble();
}

}  // namespace

void clearSchedulerBackupStatus(const QString& statusPlistPath) {
    if (statusPlistPath.isEmpty()) return;
    removeKey(statusPlistPath, QStringLiteral("Schedule"));
    removeKey(QFileInfo(statusPlistPath).absolutePath() + QStringLiteral("/CDPbkpstat.plist"), QStringLiteral("CDP"));
}

bool isApplicationRunningForLogoff(const QString& processName, const QString& userName,
                                   const std::function<int(const QString&, const QString&)>& counter) {
    if (userName.isEmpty() || processName.isEmpty() || !counter) return false;
    return counter(processName, userName) > 0;
}

bool isMagicFileExists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

bool isW2Account(const QVariantMap& lastUserLogin, const QString& account) {
    return !account.isEmpty() && lastUserLogin.value(account).toString().startsWith(QLatin1String("www."));
}

bool startRSyncOperation(const QString& flagPath) { return writeFlag(flagPath, QByteArray()); }
bool stopRSyncOperation(const QString& flagPath) { return writeFlag(flagPath, QByteArrayLiteral("3")); }

std::optional<CaldrixScheduleItem> nextScheduledItem(const QList<CaldrixScheduleItem>& items, const QString& account,
                                                     const QString& profile, const QDateTime& now) {
    std::optional<CaldrixScheduleItem> best;
    qint64 bestMinutes = 0;
    for (const CaldrixScheduleItem& i : items) {
        if (i.frequency == 0 || i.profileName != profile || i.caldrixUserName != account) continue;
        // Whole minutes, towards zero, as a calendar's minute difference counts them.
        const qint64 minutes = now.secsTo(i.scheduleTime) / 60;
        if (!best || minutes < bestMinutes) {
            best = i;
            bestMinutes = minutes;
        }
    }
    return best;
}

std::optional<CaldrixScheduleItem> getImmediateScheduledItem(const QList<CaldrixScheduleItem>& items) {
    for (const CaldrixScheduleItem& i : items)
        if (i.frequency == 0) return i;
    return std::nullopt;
}

QVariantMap getQuotaDetailsForUser(const QVariantMap& userDetails) {
    const double total = quotaValue(userDetails.value("TOTALQUOTASIZE"));
    const double used = quotaValue(userDetails.value("USEDQUOTASIZE"));
    return {{"TOTALQUOTASIZE", total}, {"USEDQUOTASIZE", used > 0 ? used : 0.0}};
}

}  // namespace cx::scheduler

#include "daemon/scheduler/VerifySelection.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/platform/UserFileReader.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::scheduler {

namespace {

QString fill(const char* key, const QString& home) {
    const QString tmpl = TvLocalizedString(QLatin1String(key));
    if (home.isEmpty() || tmpl.isEmpty() || tmpl == QLatin1String(key)) return {};
    return cx::PathRules::fillStandardized(tmpl, {home});
}

QDateTime wholeSeconds(const QDateTime& t) {
    return QDateTime(t.date(), QTime(t.time().hour(), t.time().minute(), t.time().second()));
}

}  // namespace

QString VerifySelection::settingsPath(const QString& home) { return fill("EnumerationVerifySelectionSettings", home); }
QString VerifySelection::lastLoginPath(const QString& home) { return fill("LastUserLoginDetailsFilePath", home); }

std::optional<QDateTime> VerifySelection::nextVerification(const QVariantMap& entry) {
    const QDateTime at = entry.value("EnumerationTime").toDateTime();
    const QDateTime lastRaw = entry.value("LastEnumeratedTime").toDateTime();
    if (!at.isValid() || !lastRaw.isValid()) return std::nullopt;
    const QDateTime last = wholeSeconds(lastRaw.toLocalTime());
    const qint64 n = entry.value("VerifySelection").toLongLong();
    const QString rule = entry.value("EnumerationFrequency").toString();
    if (rule == QLatin1String("Days")) {
        const QTime t = at.toLocalTime().time();
        const QDateTime candidate(last.date(), QTime(t.hour(), t.minute(), t.second()));
        return wholeSeconds(candidate.addDays(candidate > last ? n - 1 : n));
    }
    qint64 unit = 0;
    if (rule == QLatin1String("Minutes")) unit = 60;
    if (rule == QLatin1String("Hours")) unit = 3600;
    // Another rule would be due on every tick: it is not scheduled.
    if (!unit) return std::nullopt;
    return last.addSecs(std::max<qint64>(n, 1) * unit);
}

bool VerifySelection::isAnyBackupRinning(const QString& account) const {
    const QVariant jobs = host_.runningJobs ? host_.runningJobs().value(account) : QVariant();
    if (jobs.typeId() != QMetaType::QVariantList) return false;
    for (const QVariant& j : jobs.toList()) {
        const QVariant d = j.toMap().value("operationDetailedType");
        bool ok = false;
        if (d.toInt(&ok) == 0 && ok) return true;
    }
    return false;
}

void VerifySelection::recordLastEnumeratedTime(const QString& path, const QString& profile, const QString& account) {
    QVariantMap settings = cx::platform::readUserPlist(path, profile).toMap();
    QVariantMap entry = settings.value(account).toMap();
    entry.insert("LastEnumeratedTime", host_.now());
    settings.insert(account, entry);
    cx::platform::writeUserPlist(path, profile, settings, 0644);
}

void VerifySelection::checkForEnumeration() {
    if (!host_.profiles) return;
    const QDateTime now = host_.now();
    for (const auto& u : host_.profiles()) {
        const QString login = loginOf(u.home), path = settingsOf(u.home);
        if (login.isEmpty() || path.isEmpty() || !QFileInfo::exists(login) || !QFileInfo::exists(path)) continue;
        if (cx::platform::readUserPlist(login, u.name).toMap().value("Username").toString().isEmpty()) continue;
        const QVariantMap settings = cx::platform::readUserPlist(path, u.name).toMap();
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            const QString account = it.key();
            const QVariantMap entry = it.value().toMap();
            if (entry.isEmpty() || !host_.isDedupServer(account)) continue;
            const auto next = nextVerification(entry);
            if (!next || next->secsTo(now) < 0) continue;
            const bool daily = entry.value("EnumerationFrequency").toString() == QLatin1String("Days");
            const bool online = isAnyBackupRinning(account);
            const bool scheduled = host_.isOnlineScheduleBackupRunning(account, u.name);
            host_.scheduleTrace(QString(daily ? "Scheduled enumeration isAnyOnlineBackupRunning:%1 isAnyOnlineScheduleBackupRunning:%2"
                                              : "Scheduled Enumeration isAnyBackupRunning:%1 isAnyOnlineScheduleBackupRunning:%2")
                                    .arg(int(online))
                                    .arg(int(scheduled)));
            if (!online && !scheduled && host_.checksumState(account, u.name) == 2) {
                const int kind = host_.accountKind(account);
                if (kind == 1 || kind == 2) host_.copyMainDBToCacheDB(account, u.name);
                QVariantMap request{{"Username", account}, {"Profile", u.name}, {"BackupsetType", "Online"}};
                if (daily) request.insert("IsCallFromTimer", "YES");
                host_.startEnumeration(request);
            }
            recordLastEnumeratedTime(path, u.name, account);
        }
    }
}

void VerifySelection::enumerationNowFromSettinginProfile(const QString& account, const QString& profile) {
    const int kind = host_.accountKind(account);
    if (host_.checksumState(account, profile) == 2 && (kind == 1 || kind == 2)) host_.copyMainDBToCacheDB(account, profile);
    if (host_.setVerifyNowPressed) host_.setVerifyNowPressed();
    QString home;
    for (const auto& u : host_.profiles())
        if (u.name == profile) home = u.home;
    const QString login = loginOf(home), path = settingsOf(home);
    if (login.isEmpty() || path.isEmpty() || !QFileInfo::exists(path)) return;
    if (cx::platform::readUserPlist(login, profile).toMap().value("Username").toString().isEmpty()) return;
    const bool changed = host_.isDedupStateChanged && host_.isDedupStateChanged();
    host_.stopBackupAndRestartEnumerationAndBackup({{"userName", account}, {"profileName", profile}, {"cancelType", changed ? 9 : 3}});
    recordLastEnumeratedTime(path, profile, account);
}

void VerifySelection::stopLocalBackupAndStartOnlineBackup(const QString& account, const QString& profile) {
    const QVariantMap jobs = host_.runningJobs ? host_.runningJobs() : QVariantMap();
    host_.dedupTrace(QStringLiteral("stopLocalBackupAndStartOnlineBackup  \n"));
    host_.dedupTrace(QStringLiteral("jobDic %1  \n").arg(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(jobs)).toJson(QJsonDocument::Compact))));
    const QVariant entry = jobs.value(account);
    if (entry.typeId() == QMetaType::QVariantMap && entry.toMap().value("IntLocalBackup").toString() == profile) {
        const QVariantMap stop{{"JobType", "IntLocalBackup"}, {"Profile", profile}, {"State", "Stop"}, {"UserName", account}};
        host_.dedupTrace(QStringLiteral("checkForBackup %1  \n").arg(account));
        host_.checkForBackup(stop);
    }
    // The pipeline's local backup of the account gives way too.
    if (host_.stopPipelineLocalBackup) host_.stopPipelineLocalBackup(account, profile);
    const QVariantMap start{{"JobType", "IntBackup"}, {"Profile", profile}, {"State", "Start"},
                            {"RestartBackUp", "IntBackup"}, {"UserName", account}};
    host_.later(20000, [check = host_.checkForBackup, start] { check(start); });
}

}  // namespace cx::scheduler

#include "daemon/transfer/ZebOperationManager.h"

#include <QFileInfo>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include <algorithm>
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::transfer {

namespace {
QString tablePath(const char* key, const QString& user) {
    const QString t = TvLocalizedString(QString::fromLatin1(key));
    return t.isEmpty() ? QString() : cx::PathRules::fillStandardized(t, {user});
}
}  // namespace

bool OlderOperationManager::commonSettings(OlderRunSettings& s, QString* error) const {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // Every per-account path below is made from the account name: one plain component only.
    if (!cx::isSafePathComponent(account_.user)) return fail(QStringLiteral("the account name is not valid"));
    if (executor_.isEmpty()) return fail(QStringLiteral("the transfer utility is not configured"));
    s.profile = account_.profile;
    s.executable = executor_;
    s.workFolder = tablePath("ScheduleBackupFolderPath", account_.user);
    const QString listKey = TvLocalizedString(QStringLiteral("ScheduleBackupProgressFilePath"));
    s.listTemplate = cx::PathRules::fill(listKey, {account_.user});
    s.sourceFiles = {tablePath("SchedulerSourceAFilePath", account_.user), tablePath("SchedulerSourceBFilePath", account_.user)};
    s.errorFiles = {tablePath("SchedulerEngine1ErrorPath", account_.user), tablePath("SchedulerEngine2ErrorPath", account_.user)};
    for (const QString& p : {s.workFolder, s.listTemplate, s.sourceFiles[0], s.sourceFiles[1], s.errorFiles[0], s.errorFiles[1]})
        if (p.isEmpty() || !QFileInfo(p).isAbsolute())
            return fail(QStringLiteral("the path table lacks the older engines' paths"));
    if (isLocalBackup()) {
        // A local job may run beside the account's online one: its lists, sources
        // and error files live in a folder of their own.
        s.workFolder += QStringLiteral("Local");
        auto inside = [&](const QString& p) { return s.workFolder + QLatin1Char('/') + QFileInfo(p).fileName(); };
        s.listTemplate = inside(s.listTemplate);
        s.sourceFiles = {inside(s.sourceFiles[0]), inside(s.sourceFiles[1])};
        s.errorFiles = {inside(s.errorFiles[0]), inside(s.errorFiles[1])};
    }
    // Per-run control files stay inside the account's own root-only folder.
    s.bandwidthFiles = {s.workFolder + QStringLiteral("/CxThrottleA.txt"), s.workFolder + QStringLiteral("/CxThrottleB.txt")};
    s.cancelFile = s.workFolder + QStringLiteral("/intCancel");
    const QString root = tablePath("RootUserFolder", account_.user);
    s.tempFolder = root.isEmpty() ? s.workFolder : root + QLatin1Char('/');
    s.serverName = account_.serverName;
    s.serverIP = account_.serverIP;
    s.accountPort = account_.port;
    s.throttleValue = throttle_;
    s.exclusions = exclusions_;
    return true;
}

bool OlderOperationManager::startBackup(QString* error) {
    if (run_) {
        if (error) *error = QStringLiteral("the backup has already been started");
        return false;
    }
    OlderRunSettings s;
    if (!settings(s, error)) return false;
    run_ = std::make_unique<OlderEngineRun>(std::move(s), delegate_);
    run_->start(set_);
    return true;
}

bool ZebOperationManager::settings(OlderRunSettings& s, QString* error) const {
    if (!commonSettings(s, error)) return false;
    if (isLocalBackup()) {
        s.fatDestination = isFat_;
        // Nothing goes to the server: the utility stores the files on the drive.
        s.destination = QStringLiteral("%1@%2::tarvex%3").arg(account_.user.toLower(), account_.serverName, localDestination_);
        s.options << QStringLiteral("--encode") << QStringLiteral("--portable") << QStringLiteral("--portable-dest=") + localDestination_;
        if (!account_.privateKey.isEmpty()) s.keyArgument = QStringLiteral("--pvt-key=") + account_.privateKey;
        return true;
    }
    QString target = QStringLiteral("%1@%2::tarvex/").arg(account_.user.toLower(), account_.serverName);
    const bool dedup = account_.userType == 1 || account_.userType == 2;
    if (!dedup && !destination_.isEmpty()) target += destination_ + QLatin1Char('/');
    s.destination = target;
    s.options << QStringLiteral("--encode") << QStringLiteral("--port=") + account_.port;
    if (!account_.encodedPassword.isEmpty()) s.passwordArgument = QStringLiteral("--password-file=") + account_.encodedPassword;
    if (!account_.privateKey.isEmpty()) s.keyArgument = QStringLiteral("--pvt-key=") + account_.privateKey;
    if (dedup) {
        s.afterDestination << QStringLiteral("--nick-name=") + destination_;
        if (!account_.deviceId.isEmpty()) s.afterDestination << QStringLiteral("--device-id=") + account_.deviceId;
    }
    return true;
}

bool RsyncOperationManager::settings(OlderRunSettings& s, QString* error) const {
    if (!commonSettings(s, error)) return false;
    s.rsyncForm = true;
    QString target = QStringLiteral("%1@%2::tarvex").arg(account_.user.toLower(), account_.serverName);
    if (!destination_.isEmpty()) target += QLatin1Char('/') + destination_;
    s.destination = target;
    s.options << QStringLiteral("--port=") + account_.port;
    if (!account_.password.isEmpty()) s.passwordArgument = QStringLiteral("--password-file=") + account_.password;
    if (!account_.isBusinessAccount) {
        // Free quota in MiB from the account's details (total 5120 when not known).
        const QVariantMap details = cx::platform::Plist::readDictionary(tablePath("UserDetailsPath", account_.user));
        bool totalOk = false, usedOk = false;
        double total = details.value(QStringLiteral("TOTALQUOTASIZE")).toString().toDouble(&totalOk);
        double used = details.value(QStringLiteral("USEDQUOTASIZE")).toString().toDouble(&usedOk);
        if (!totalOk) total = 5120;
        if (!usedOk) used = 0;
        s.freeQuotaMiB = std::max(0.0, total - used);
        s.requestLists = {tablePath("ScheduleBackupRequestListA", account_.user), tablePath("ScheduleBackupRequestListB", account_.user)};
        s.incrementLists = {tablePath("ScheduleBackupRequestIncrementListA", account_.user),
                            tablePath("ScheduleBackupRequestIncrementListB", account_.user)};
        s.sizeFiles = {tablePath("ScheduleBackupRequestSizeA", account_.user), tablePath("ScheduleBackupRequestSizeB", account_.user)};
        for (const auto* files : {&s.requestLists, &s.incrementLists, &s.sizeFiles})
            for (const QString& f : *files)
                if (f.isEmpty()) s.freeQuotaMiB = -1;  // the path table lacks them: no check
    }
    return true;
}

}  // namespace cx::transfer

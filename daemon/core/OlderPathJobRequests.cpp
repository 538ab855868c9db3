#include "daemon/core/OlderPathJobRequests.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <sys/stat.h>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/AccountOwners.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/DashboardProgressItems.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Hashes.h"

namespace cx::core {

namespace {

QString key(const QString& user, const QString& jobType) { return user + QLatin1Char('\n') + jobType; }
QString text(const QVariantMap& m, const char* k) { return m.value(QLatin1String(k)).toString(); }
void dedupTrace(const QString& t) { TvBackupProgressLogger::progressLogger()->logDedupTraceflush(t, true); }

}  // namespace

OlderPathJobRequests::OlderPathJobRequests(CaldrixDaemonController& controller, DashboardProgress& dashboard,
                                           IOlderPathControllers* controllers)
    : controller_(controller), dashboard_(dashboard), controllers_(controllers ? controllers : &none_) {}

std::shared_ptr<IOlderPathJob> OlderPathJobRequests::job(const QString& user, const QString& jobType) const {
    std::lock_guard lock(mutex_);
    return jobs_.value(key(user, jobType));
}

bool OlderPathJobRequests::hasJob(const QString& user, const QString& jobType) const { return job(user, jobType) != nullptr; }

void OlderPathJobRequests::jobFinished(const QString& user, const QString& jobType, const QString& profile) {
    {
        std::lock_guard lock(mutex_);
        jobs_.remove(key(user, jobType));
    }
    controller_.OperationFinishedForUserofTypeatProfile(user, jobType, profile);
}

void OlderPathJobRequests::refuseStart(const QString& jobType, const QString& user, const QString& profile,
                                       const QString& why) {
    daemonTrace(QStringLiteral("checkForBackup: %1 for %2 on %3 not started: %4").arg(jobType, user, profile, why));
    controller_.sendDatatagtoProfileforUser(
        QJsonObject{{"type", "Progress"},
                    {"operation", jobType},
                    {"State", "FailWithError"},
                    {"UserName", user},
                    {"data", QJsonObject{{"ErrorString", why}, {"Profile", profile}}}},
        100, std::nullopt, user);
}

void OlderPathJobRequests::checkForBackup(const QVariantMap& request) {
    const QString jobType = text(request, "JobType");
    const QString state = text(request, "State");
    const QString user = text(request, "UserName");
    const QString profile = text(request, "Profile");
    if (jobType == QLatin1String("IntRestore") || jobType == QLatin1String("LocalIntRestore") ||
        jobType == QLatin1String("VersionRestore")) {
        const QString registered = jobType == QLatin1String("VersionRestore") ? QStringLiteral("IntRestore") : jobType;
        if (state == QLatin1String("Start") && !hasJob(user, registered)) startRestore(jobType, registered, request);
        const auto j = job(user, registered);
        if (!j) return;
        if (state == QLatin1String("Stop")) j->stopProcess();
        // A restore cannot pause: the request is traced and the restore goes on.
        else if (state == QLatin1String("Pause") || state == QLatin1String("Resume"))
            daemonTrace(QStringLiteral("checkForBackup: \"%1\" ignored for the restore of %2").arg(state, user));
        return;
    }
    if (jobType == QLatin1String("IntBackup") || jobType == QLatin1String("IntLocalBackup")) {
        auto& flags = controller_.coreFlags();
        if (request.contains(QStringLiteral("ResetBackupFlag"))) {
            flags.backupWillRestart = false;
            dedupTrace(QStringLiteral("ResetBackupFlag as restarting the backup"));
        }
        if (state == QLatin1String("Start") && !hasJob(user, QStringLiteral("IntBackup")) &&
            !hasJob(user, QStringLiteral("IntLocalBackup")) && !controllers_->isAnyBackupRinningandProfileName(user, profile))
            startBackup(jobType, request);
        const auto j = job(user, jobType);
        if (!j) return;
        if (state == QLatin1String("Stop")) {
            if (jobType == QLatin1String("IntLocalBackup") && request.contains(QStringLiteral("isDiskEjectedWhileBackupIsInProgress")))
                j->setFlag(QStringLiteral("DiskEjected"), true);
            if (jobType == QLatin1String("IntBackup") && request.contains(QStringLiteral("BackupSetChanged"))) {
                j->setFlag(QStringLiteral("BackupSetChange"), true);
                if (flags.isVerifyNowButtonPressed.exchange(false)) j->setFlag(QStringLiteral("VerifyNow"), true);
                else if (request.contains(QStringLiteral("excludeSettingsModified"))) {
                    j->setFlag(QStringLiteral("ExcludeModified"), true);
                    flags.isExcludeSettingsModified = false;
                }
            }
            if (jobType == QLatin1String("IntLocalBackup") && request.value(QStringLiteral("isBackupStoppedDueToTimer")).toBool())
                j->setFlag(QStringLiteral("BackupStoppedDueToTimer"), true);
            j->stopProcess();
        } else if (state == QLatin1String("Pause")) {
            j->pauseProcess();
        } else if (state == QLatin1String("Resume")) {
            j->resumeProcess();
        } else if (state == QLatin1String("BandwidthChanged")) {
            j->bandwidthThrottleChange(request.value(QStringLiteral("Bandwidthvalue")));
        }
        return;
    }
    daemonTrace(QStringLiteral("checkForBackup: unknown job type \"%1\"; nothing done").arg(jobType));
}

void OlderPathJobRequests::startRestore(const QString& jobType, const QString& registered, const QVariantMap& request) {
    const QString user = text(request, "UserName");
    const QString profile = text(request, "Profile");
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) {
        refuseStart(jobType, user, profile, QStringLiteral("the account or profile name is not valid"));
        return;
    }
    controller_.writeDaemonJobforUserofTypeofprofile(user, registered, profile);
    auto j = controllers_->startRestore(jobType, request);
    if (!j) {
        controller_.OperationFinishedForUserofTypeatProfile(user, registered, profile);
        refuseStart(jobType, user, profile, QStringLiteral("this job type is not available in this daemon"));
        return;
    }
    std::lock_guard lock(mutex_);
    jobs_.insert(key(user, registered), std::move(j));
}

void OlderPathJobRequests::startBackup(const QString& jobType, const QVariantMap& request) {
    const QString user = text(request, "UserName");
    const QString profile = text(request, "Profile");
    auto& flags = controller_.coreFlags();
    if (flags.backupWillRestart && !request.contains(QStringLiteral("ResetBackupFlag"))) {
        controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(QJsonObject{{"type", "BackupWillRestart"}, {"data", ""}},
                                                                               100, profile, user);
        dedupTrace(QStringLiteral("Skipping backup as backup is about to restart"));
        return;
    }
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) {
        refuseStart(jobType, user, profile, QStringLiteral("the account or profile name is not valid"));
        return;
    }
    if (jobType == QLatin1String("IntLocalBackup")) {
        const QString drive = text(request, "DriveName");
        if (!cx::isSafePathComponent(drive)) {
            refuseStart(jobType, user, profile, QStringLiteral("the drive name \"%1\" is not a volume name").arg(drive));
            return;
        }
        const QString home = cx::platform::UserDatabase::homeDirectory(profile);
        const QString permissions =
            home.isEmpty() ? QString()
                           : cx::PathRules::joinToHome(home, TvLocalizedString(QStringLiteral("ApplicationSupportFolderPath"))) +
                                 QStringLiteral("/localDrivesPermissions.plist");
        const QVariantMap allowed = permissions.isEmpty() ? QVariantMap() : cx::platform::readUserPlist(permissions, profile).toMap();
        // Checked before the job is recorded, so a refused drive leaves no running job behind.
        if (allowed.contains(drive) && allowed.value(drive).toInt() == 0) {
            daemonTrace(QStringLiteral("checkForBackup: backups to \"%1\" are not permitted for %2").arg(drive, profile));
            dashboard_.stopProgressChannel({}, QStringLiteral("Backup"), QStringLiteral("2"), profile, user);
            return;
        }
    }
    controller_.writeDaemonJobforUserofTypeofprofile(user, jobType, profile);
    if (jobType == QLatin1String("IntBackup")) flags.isBackupSetModified = false;
    auto j = controllers_->startBackup(jobType, request);
    if (!j) {
        controller_.OperationFinishedForUserofTypeatProfile(user, jobType, profile);
        refuseStart(jobType, user, profile, QStringLiteral("this job type is not available in this daemon"));
        return;
    }
    if (request.contains(QStringLiteral("isTimerBackup"))) {
        j->setFlag(QStringLiteral("TimerBackup"), true);
        j->setFlag(QStringLiteral("BackupSetChange"), true);
    }
    std::lock_guard lock(mutex_);
    jobs_.insert(key(user, jobType), std::move(j));
}

// ---------------------------------------------------------------- key checksums

void OlderPathJobRequests::createTempCheckSums(const QString& user) {
    if (!cx::isSafePathComponent(user)) return;
    const QString keyFolder = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("EncKeyPath")), {user});
    const QString userFolder = cx::PathRules::fill(TvLocalizedString(QStringLiteral("RootUserFolder")), {user});
    if (!keyFolder.isEmpty())
        cx::platform::writeFileAtomically(keyFolder + QStringLiteral("ENCLTEMP.chk"),
                                          TvUtility::md5HashOfFilePath(keyFolder + QStringLiteral("ENCL")).toUtf8(), 0600);
    if (!userFolder.isEmpty())
        cx::platform::writeFileAtomically(userFolder + QLatin1Char('/') + user + QStringLiteral("temp.chk"),
                                          TvUtility::md5HashOfString(user).toUtf8(), 0600);
}

bool OlderPathJobRequests::validateCheckSums(const QString& user) {
    if (!cx::isSafePathComponent(user)) return false;
    const QString keyFolder = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("EncKeyPath")), {user});
    const QString userFolder = cx::PathRules::fill(TvLocalizedString(QStringLiteral("RootUserFolder")), {user});
    if (keyFolder.isEmpty() || userFolder.isEmpty()) return false;
    // A missing or unreadable file never equals.
    auto read = [](const QString& p) -> std::optional<QByteArray> {
        QFile f(p);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return f.read(256).trimmed();
    };
    const auto k1 = read(keyFolder + QStringLiteral("ENCL.chk"));
    const auto k2 = read(keyFolder + QStringLiteral("ENCLTEMP.chk"));
    if (!k1 || !k2 || *k1 != *k2) return false;
    // The application's own file is in the folder of the local user the account
    // is bound to, read with that user's rights.
    const QString root = controller_.pathForApplicationFile(2);
    const auto uid = AccountOwners(root.isEmpty() ? QString() : root + QStringLiteral("/AccountOwners.plist")).ownerOf(user);
    const auto owner = uid ? cx::platform::UserDatabase::byUid(*uid) : std::nullopt;
    if (!owner) return false;
    const QString own = accountUserFilesFolder(user, owner->uid);
    if (own.isEmpty()) return false;
    const auto u1 = cx::platform::readUserFile(own + QLatin1Char('/') + user + QStringLiteral(".chk"), owner->name, 256);
    const auto u2 = read(userFolder + QLatin1Char('/') + user + QStringLiteral("temp.chk"));
    return u1.ok && u2 && u1.bytes.trimmed() == *u2;
}

// ---------------------------------------------------------------- backup notices

void OlderPathJobRequests::notifyDaemonWithOpCodeforbackupsetforUserinProfile(const QString& opCode,
                                                                             const std::optional<QStringList>& backupSet,
                                                                             const QString& user, const QString& profile) {
    const QString path = controller_.pathForApplicationFile(82);
    if (path.isEmpty() || user.isEmpty()) return;
    QVariantMap record = cx::platform::Plist::readDictionary(path);
    QStringList users = record.value(QStringLiteral("Users")).toStringList();
    if (users.contains(user)) return;
    users << user;
    record.insert(QStringLiteral("Users"), users);
    if (opCode == QLatin1String("bckp") || opCode == QLatin1String("dscn")) {
        QStringList set;
        if (backupSet) {
            set = *backupSet;
        } else if (cx::isSafePathComponent(profile) && cx::isSafePathComponent(user)) {
            const QString home = cx::platform::UserDatabase::homeDirectory(profile);
            if (!home.isEmpty())
                set = cx::platform::readUserPlist(
                          cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("BackupsetPath")), {home, user}), profile)
                          .toStringList();
        }
        record.insert(user, QVariantMap{{QStringLiteral("OpCode"), opCode}, {QStringLiteral("backupset"), set}});
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!cx::platform::Plist::writeFile(path, record, cx::platform::PlistFormat::Xml, 0644))
        daemonTrace(QStringLiteral("Could not write the backup notice record %1").arg(path));
}

}  // namespace cx::core

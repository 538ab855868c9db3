#include "daemon/operations/ZebOperationController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "common/ActivityLog.h"
#include "common/SafeNames.h"
#include "common/platform/Bundle.h"
#include "common/platform/Clock.h"
#include "common/platform/NotificationCenter.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/Volumes.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/foundation/TvUtility+Volumes.h"

namespace cx::operations {

namespace {

const QString kOperation = QStringLiteral("IntBackup");
const QString kConnectionFailed = QStringLiteral("Connection Failed. Unable to connect to the server. Try later");

template <typename F>
auto asProfileUser(const QString& profile, F&& f) {
    // The session logs and day files are in the profile's home: its user's rights.
    cx::core::ScopedUserFileAccess scope(profile);
    cx::core::FsIdentityGuard identity;
    return f();
}

QString nowText() { return cx::platform::Clock::instance().now().toString(QStringLiteral("MM-dd-yyyy HH:mm:ss")); }

}  // namespace

ZebOperationController::ZebOperationController(const QVariantMap& request, Host host)
    : ZebOperationController(request, std::move(host), false) {}

ZebOperationController::ZebOperationController(const QVariantMap& request, Host host, bool local)
    : user_(request.value(QStringLiteral("UserName")).toString()),
      profile_(request.value(QStringLiteral("Profile")).toString()),
      local_(local),
      isWifiDevice_(local && request.value(QStringLiteral("isWifiDevice")).toBool()),
      operation_(local ? QStringLiteral("IntLocalBackup") : QStringLiteral("IntBackup")),
      drive_(request.value(QStringLiteral("DriveName")).toString()),
      requestMpc_(request.value(QStringLiteral("mpcName")).toString()),
      hasRequestMpc_(!request.value(QStringLiteral("mpcName")).toString().isEmpty()),
      isRemoteStart_(request.value(QStringLiteral("isRemoteStart")).toBool()),
      host_(std::move(host)) {}

ZebOperationController::~ZebOperationController() {
    // The run's callbacks reach this object: it goes first.
    manager_.reset();
}

QString ZebOperationController::home() const { return cx::platform::UserDatabase::homeDirectory(profile_); }

void ZebOperationController::start() {
    const QString h = home();
    if (h.isEmpty() || !cx::isSafePathComponent(user_)) {
        failBeforeStart(QStringLiteral("The account or its local user is not known"));
        return;
    }
    auto path = [&](const char* key) { return cx::PathRules::fillStandardized(TvLocalizedString(QString::fromLatin1(key)), {h, user_}); };
    bool ok = false;
    const QVariantMap login = cx::platform::readUserPlist(path("LoginDetailsFilePath"), profile_, &ok).toMap();
    cx::transfer::OlderAccount account;
    account.user = user_;
    account.profile = profile_;
    const bool storage = ok && (!login.contains(QStringLiteral("isZeb")) || login.value(QStringLiteral("isZeb")).toBool());
    account.isStorageAccount = storage;
    if (ok && !login.value(QStringLiteral("Username")).toString().isEmpty() &&
        login.value(QStringLiteral("Username")).toString().compare(user_, Qt::CaseInsensitive) == 0)
        account.user = login.value(QStringLiteral("Username")).toString();
    account.serverName = login.value(QStringLiteral("serverName")).toString();
    account.serverIP = login.value(QStringLiteral("serverIP")).toString();
    account.port = login.value(QStringLiteral("ZebSrvPort"), QStringLiteral("443")).toString();
    if (host_.credential) {
        account.password = host_.credential(0);
        account.encodedPassword = host_.credential(1);
        if (account.encodedPassword.isEmpty()) account.encodedPassword = account.password;
        if (login.value(QStringLiteral("EncType")).toString() != QLatin1String("DEFAULT")) account.privateKey = host_.credential(2);
    }
    account.userType = storage ? 0 : 3;
    account_ = account;
    // Computer folder: the multiple-machine name, else the machine's own.
    QString mpc;
    const QString multi = TvLocalizedString(QStringLiteral("MultiplePCStateFilePath"));
    if (!multi.isEmpty() && QFileInfo::exists(multi))
        mpc = cx::platform::Plist::readDictionary(multi).value(user_).toMap().value(QStringLiteral("MultipleMacFolderName")).toString();
    if (mpc.isEmpty()) mpc = TvUtility::machineName();
    if (local_) mpc = requestMpc_;
    account.mpcName = mpc;

    QString computerFolder;
    if (local_) {
        QString why;
        if (!localDestination(computerFolder, &why)) {
            failBeforeStart(why);
            return;
        }
    }
    // Local jobs always store through the storage-kind manager (portable layout).
    if (storage || local_) manager_ = std::make_unique<cx::transfer::ZebOperationManager>();
    else manager_ = std::make_unique<cx::transfer::RsyncOperationManager>();
    if (local_) {
        manager_->setLocalBackupDestination(computerFolder);
        manager_->setIsFatFS(TvUtility::isFATFileSystem(driveMount_));
    }
    account_.mpcName = mpc;
    manager_->setDelegate(this);
    manager_->setUserobject(account);
    executable_ = TvLocalizedString(QStringLiteral("ExecuterPathZeb"));
    manager_->setExecutorPath(executable_);
    manager_->setDestinationPath(mpc);
    if (storage && !local_ && !TvUtility::shouldDisableThumbnailBackup()) {
        // Images the run sends get thumbnails beside them, through the account's queue.
        ThumbnailAccount t;
        t.userName = account.user;
        t.encodedPwd = account.encodedPassword;
        t.zebServerIP = account.serverName;
        t.serverIP = account.serverIP;
        t.port = account.port;
        t.privateKey = account.privateKey;
        t.isDefaultKey = account.privateKey.isEmpty();
        t.accountKind = account.userType;
        t.localUser = profile_;
        thumbnails_ = ThumbnailOperationManager::thumbnailCtrlForUser(t);
        thumbnails_->setMDestinationPath(mpc);
    }
    // Throttle in force: the account's entry of the daemon preferences, else the whole plist.
    const QVariantMap prefsAll = cx::platform::Plist::readDictionary(TvLocalizedString(QStringLiteral("DeamonPreferencePath")));
    const QVariantMap prefs = prefsAll.contains(user_) ? prefsAll.value(user_).toMap() : prefsAll;
    QString key = QStringLiteral("BandwidthThrottleKey");
    if (prefs.value(QStringLiteral("EnableBandwidthThrottleKey")).toBool()) key = QStringLiteral("BandwidthThrottleForIdleKey");
    manager_->setThrottle(prefs.value(key, QStringLiteral("100")).toString(), key);
    manager_->initBandwidthThrottle();

    QStringList set;
    for (const QVariant& v : cx::platform::readUserPlist(path(local_ ? "LocalBackupsetPath" : "BackupsetPath"), profile_).toList()) {
        const QString p = v.toString();
        if (!p.isEmpty() && !set.contains(p)) set << p;
    }
    if (set.isEmpty()) {
        // Nothing to run: the job says so and leaves the registry, never stays behind.
        failBeforeStart(QStringLiteral("Unable to perform the Backup operation. Reason : There are no files to backup"));
        return;
    }
    const QString logs = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("SessionLogsNewFolderPath")), {h});
    sessionPath_ = logs + QStringLiteral("/Backup/") + TvUtility::getLogTime();
    startTime_ = nowText();
    started_ = cx::platform::Clock::instance().now();
    manager_->setFileFolderSetForOperation(set);
    header_.appName = TvLocalizedString(QStringLiteral("ApplicationName"));
    header_.version = cx::platform::Plist::readDictionary(
                          cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("Info"), QStringLiteral("plist")))
                          .value(QStringLiteral("CFBundleVersion"))
                          .toString();
    header_.user = user_;
    header_.backupSet = set;
    header_.throttlePrefs = prefs;
    header_.location = mpc;
    if (local_) {
        const cx::platform::UserFileRead drive = cx::platform::readUserFile(path("DestinationDrivePath"), profile_, 64 * 1024);
        header_.location = drive.ok ? QString::fromUtf8(drive.bytes).trimmed() : QString();
    }
    {
        // The account's exclusion rules from the application defaults.
        const QString defaults = cx::PathRules::fill(TvLocalizedString(QStringLiteral("ApplicationUserDefault")), {h});
        const QVariantMap all = cx::platform::readUserPlist(defaults, profile_).toMap();
        manager_->setExclusionRules(cx::transfer::OlderExclusionRules(all.value(user_).toMap()));
    }
    if (host_.engineRecords) host_.engineRecords->begin({local_, driveMount_, user_, mpc});
    QString why;
    if (!manager_->startBackup(&why)) failBeforeStart(QStringLiteral("Unexpected error: ") + why);
}

void ZebOperationController::failBeforeStart(const QString& why) {
    cx::core::daemonTrace(QStringLiteral("IntBackup of %1 on %2 not started: %3").arg(user_, profile_, why));
    stopped_ = true;
    sendProgress(QStringLiteral("FailWithError"), QJsonObject{{"ErrorString", why}, {"Profile", profile_}});
    postStatus(QStringLiteral("1"), why);
    scheduleFinish();
}

void ZebOperationController::scheduleFinish() {
    if (finishing_) return;
    finishing_ = true;
    // After the callbacks that got here have unwound: the registry drops this object.
    QTimer::singleShot(0, QCoreApplication::instance(), [f = host_.finished] {
        if (f) f();
    });
}

void ZebOperationController::sendProgress(const QString& state, const QJsonValue& data, bool toProfileOnly) {
    if (!host_.send) return;
    host_.send(QJsonObject{{"type", "Progress"}, {"operation", operation_}, {"State", state}, {"data", data}, {"UserName", user_}},
               100, toProfileOnly ? std::optional<QString>(profile_) : std::nullopt);
}

QJsonObject ZebOperationController::resultDictionary() const {
    QJsonObject r{{"TotalBackedupSize", QString::number(manager_ ? manager_->mTotalBackedupSize() : 0)},
                  {"filesConsideredForBackup", QString::number(manager_ ? manager_->filesConsideredForBackup() : 0)},
                  {"incSuccessFileCount", QString::number(manager_ ? manager_->incSuccessFileCount() : 0)},
                  {"succesFileCount", QString::number(manager_ ? manager_->succesFileCount() : 0)},
                  {"failureFileCount", QString::number(manager_ ? manager_->failureFileCount() : 0)},
                  {"StartTime", startTime_},
                  {"Profile", profile_},
                  {"isRemoteStart", isRemoteStart_ ? "1" : "0"}};
    if (isBackupSetChange_) r.insert(QStringLiteral("IsBackupSetChange"), QStringLiteral("Progress"));
    return r;
}

QStringList ZebOperationController::sessionHeaderLines(const SessionHeader& h) {
    QStringList lines{QStringLiteral("%1 Version: %2").arg(h.appName, h.version), QStringLiteral("Username: %1").arg(h.user),
                      QStringLiteral("Start Time: %1").arg(h.startTime.toUpper()), QStringLiteral("Backup location: '%1'").arg(h.location),
                      QStringLiteral("\nBackup set content:\n") + h.backupSet.join(u'\n')};
    if (h.throttlePrefs.value(QStringLiteral("EnableBandwidthThrottleKey")).toBool())
        lines << QStringLiteral("\nThrottle Value: [Mac in use: %1] [Mac not in use: %2]\n")
                     .arg(h.throttlePrefs.value(QStringLiteral("BandwidthThrottleAutoPauseKey")).toString(),
                          h.throttlePrefs.value(QStringLiteral("BandwidthThrottleForIdleKey")).toString());
    lines << QStringLiteral("\nCurrent bandwidth throttle value: %1\n").arg(h.currentThrottle);
    return lines;
}

void ZebOperationController::sessionLine(const QString& text, bool toInfo) {
    if (sessionPath_.isEmpty()) return;
    const QString target = toInfo ? sessionPath_ + QStringLiteral("_info") : sessionPath_;
    QString error;
    const bool ok = asProfileUser(profile_, [&] {
        return cx::activitylog::appendToFile(target, (text + u'\n').toUtf8(), {}, &error);
    });
    if (!ok) cx::core::daemonTrace(QStringLiteral("Session log %1 not written: %2").arg(target, error));
}

// ---------------------------------------------------------------- job control

void ZebOperationController::stopProcess() {
    if (manager_ && manager_->isRunning()) manager_->CancelBackupProcess();
}

void ZebOperationController::pauseProcess() {
    if (!manager_ || paused_) return;
    paused_ = true;
    manager_->pause(true);
}

void ZebOperationController::resumeProcess() {
    if (!manager_ || !paused_) return;
    paused_ = false;
    manager_->pause(false);
    sendProgress(QStringLiteral("Resume"), QString());
}

void ZebOperationController::setFlag(const QString& name, bool on) {
    if (name == QLatin1String("BackupSetChange")) isBackupSetChange_ = on;
    else if (name == QLatin1String("TimerBackup")) isTimerBackup_ = on;
}

// ---------------------------------------------------------------- manager callbacks

void ZebOperationController::operationDidStart() {
    stopped_ = false;
    showPercentage_ = false;
    lastProgressMs_ = cx::platform::Clock::instance().nowMs();
    sendProgress(QStringLiteral("Start"), QString());
    // The session log begins; its companion always exists.
    header_.startTime = startTime_;
    header_.currentThrottle = manager_ ? manager_->getBandwidthThrottleVale() : QString();
    for (const QString& line : sessionHeaderLines(header_)) sessionLine(line);
    sessionLine(QString(), true);
}

void ZebOperationController::backupsetSizeCalculationDidFinishSuccessfully() {
    showPercentage_ = true;
    sendProgress(QStringLiteral("SizeCalculated"), QString());
}

void ZebOperationController::operationDidReceiveData(const QVariantMap& record) {
    QVariantMap r = record;
    const qint64 now = cx::platform::Clock::instance().nowMs();
    if (r.contains(QStringLiteral("filename"))) totalFileCount_ = r.value(QStringLiteral("totalFileCount")).toLongLong();
    const bool done = r.value(QStringLiteral("fileTransferedStatus")).toString() == QLatin1String("Done");
    if (done && r.value(QStringLiteral("tansferMode")).toString() != QLatin1String("[Sync File]"))
        sessionLine(QStringLiteral("%1 File: %2 File size: %3")
                        .arg(r.value(QStringLiteral("tansferMode")).toString(), r.value(QStringLiteral("filename")).toString(),
                             TvUtility::formatedFileSizeAsString(r.value(QStringLiteral("filesize")))));
    if (thumbnails_ && done && r.value(QStringLiteral("tansferMode")).toString() != QLatin1String("[Sync File]")) {
        // The utility names a sent file relative to "/" (the runs are relative).
        QString sent = r.value(QStringLiteral("filename")).toString();
        if (!sent.startsWith(u'/')) sent.prepend(u'/');
        thumbnails_->addToCraeteThumbnail(sent);
    }
    if (now - lastProgressMs_ <= 250 || stopped_) return;
    if (showPercentage_) r.insert(QStringLiteral("showPercentage"), QStringLiteral("Yes"));
    r.insert(QStringLiteral("UserName"), user_);
    lastProgressMs_ = now;
    sendProgress(QStringLiteral("InProgress"), QJsonObject::fromVariantMap(r), true);
}

void ZebOperationController::engineDidCompleteFile(const QVariantMap& record, int engine) {
    if (!host_.engineRecords) return;
    QVariantMap r = record;
    // The utility reports no folder id or encrypted name: kept empty.
    r.insert(QStringLiteral("mpcName"), account_.mpcName);
    r.insert(QStringLiteral("folderID"), QString());
    r.insert(QStringLiteral("encFilename"), QString());
    host_.engineRecords->record(r, engine, false);
}

void ZebOperationController::engineDidEnd(int engine) {
    if (host_.engineRecords) host_.engineRecords->record({}, engine, true);
}

void ZebOperationController::bandwidthThrottleValueDidChanged(const QString& value, const QString& key) {
    sendProgress(QStringLiteral("BandwidthChanged"), QJsonArray{key, value});
}

void ZebOperationController::operationStartedRetrying() { sendProgress(QStringLiteral("Retry"), QString()); }

void ZebOperationController::operationDidReceiveErrors(const QString& text) {
    const bool missing = text.contains(QLatin1String("Reason: No such file or directory")) ||
                         text.contains(QLatin1String("Reason: Path not Found"));
    sessionLine(text, missing);
}

int ZebOperationController::failureThreshold() const {
    const QString h = home();
    if (h.isEmpty()) return 5;
    const QString path = cx::PathRules::fill(TvLocalizedString(QStringLiteral("ApplicationUserDefault")), {h});
    bool ok = false;
    const QVariantMap all = cx::platform::readUserPlist(path, profile_, &ok).toMap();
    const QVariant v = all.value(user_).toMap().value(QStringLiteral("NotifyFaiulreValue"));
    bool isInt = false;
    const int t = v.toString().toInt(&isInt);
    return isInt ? t : 5;
}

QString ZebOperationController::toleranceStatus(qint64 succeeded, qint64 failed, int threshold, const QString& error) {
    if (failed <= 0 || error.contains(kConnectionFailed, Qt::CaseInsensitive)) return QStringLiteral("Failure");
    const double p = double(failed) * 100.0 / double(succeeded + failed);
    return p > 0 && threshold >= p ? QStringLiteral("Success*") : QStringLiteral("Failure");
}

void ZebOperationController::operationDidFinishSuccessfully() {
    if (stopped_) return;
    stopped_ = true;
    sendProgress(QStringLiteral("Success"), resultDictionary());
    const qint64 considered = manager_->filesConsideredForBackup();
    endWith(totalFileCount_ != 0 || considered != 0 ? QStringLiteral("Success") : QStringLiteral("--"), {}, {}, {});
    if (local_) localSuccessFiles();
    residualThumbnails();
    postStatus(QStringLiteral("0"), {});
    scheduleFinish();
}

void ZebOperationController::operationDidFailWithError(const QString& error) {
    if (stopped_) return;
    stopped_ = true;
    QJsonObject result = resultDictionary();
    result.insert(QStringLiteral("ErrorString"), error);
    sendProgress(QStringLiteral("FailWithError"), result);
    // Local jobs know no failure tolerance.
    const QString status = local_ ? QStringLiteral("Failure")
                                  : toleranceStatus(manager_->succesFileCount(), manager_->failureFileCount(),
                                                    failureThreshold(), error);
    const QString alert = error.size() < 6 ? QStringLiteral("Some files / folders could not be backed up due to an unexpected error")
                                           : error;
    endWith(status, {}, error, alert);
    residualThumbnails();
    if (status == QLatin1String("Success*")) postStatus(QStringLiteral("0"), {});
    else postStatus(QStringLiteral("1"), error.size() < 6 ? QStringLiteral("\nUnable to continue the operation.")
                                                          : QStringLiteral("\nUnable to continue the operation. \nReason: %1.").arg(error));
    scheduleFinish();
}

void ZebOperationController::operationDidCancel() {
    if (stopped_) return;
    stopped_ = true;
    sendProgress(QStringLiteral("Cancel"), resultDictionary());
    endWith(QStringLiteral("Cancelled"), {}, QStringLiteral("Backup operation canceled by the user"), {});
    postStatus(QStringLiteral("2"), {});
    scheduleFinish();
}

void ZebOperationController::operationDidFailWithOverQuota(const QString& error) {
    if (stopped_) return;
    stopped_ = true;
    QJsonObject d{{"ErrorString", error}, {"Profile", profile_}, {"isRemoteStart", isRemoteStart_ ? "1" : "0"}};
    if (isBackupSetChange_) d.insert(QStringLiteral("IsBackupSetChange"), 1);
    if (isTimerBackup_) d.insert(QStringLiteral("isTimerBackup"), 1);
    sendProgress(QStringLiteral("FailWithOverQuota"), d);
    overQuota_ = true;
    endWith(QStringLiteral("Failure"), {}, error, QStringLiteral("Backup operation failed with over quota"));
    residualThumbnails();
    scheduleFinish();
}

// ---------------------------------------------------------------- end of the job

void ZebOperationController::residualThumbnails() {
    // A cancelled run leaves its images queued for the user's next backup.
    if (auto t = std::move(thumbnails_)) t->creatAndUploadResidualThumbnail();
    // The same ends send the side files of the set's backup-store folders.
    if (!local_ && account_.isStorageAccount && host_.backupXattributes && !header_.backupSet.isEmpty())
        host_.backupXattributes(header_.backupSet, account_, executable_);
}

void ZebOperationController::endWith(const QString& status, const QString&, const QString& error, const QString& alert) {
    // What the engines completed is in the local databases before the job is reported over.
    if (host_.engineRecords) {
        host_.engineRecords->record({}, 1, true);
        host_.engineRecords->record({}, 2, true);
    }
    const QString endTime = nowText();
    if (!error.isEmpty()) sessionLine(QStringLiteral("\n") + error);
    sessionLine(QStringLiteral("\nEnd Time: %1").arg(endTime));
    writeSummary(status, error);
    writeActivityRecord(status, alert, endTime);
    if (host_.send)
        host_.send(QJsonObject{{"type", "InProgressLog"},
                               {"data", QJsonObject{{"opType", local_ ? "Local Backup" : "Backup"},
                                                    {"Status", status},
                                                    {"TotalFileCount", QString::number(manager_->filesConsideredForBackup())},
                                                    {"SyncFileCount", QString::number(manager_->incSuccessFileCount())},
                                                    {"logFilePath", sessionPath_},
                                                    {"StartTime", startTime_},
                                                    {"username", user_}}}},
                   10, std::nullopt);
    if (host_.report) {
        OlderJobReport r;
        r.user = user_;
        r.profile = profile_;
        r.status = status;
        r.opType = local_ ? QStringLiteral("Local Backup") : QStringLiteral("Backup");
        r.computerFolder = account_.mpcName;
        r.startTime = startTime_;
        r.sessionFile = sessionPath_;
        r.considered = manager_->filesConsideredForBackup();
        r.present = manager_->incSuccessFileCount();
        r.succeeded = manager_->succesFileCount();
        r.failed = manager_->failureFileCount();
        r.bytes = manager_->mTotalBackedupSize();
        r.storageAccount = account_.isStorageAccount;
        r.overQuota = overQuota_;
        r.userType = account_.userType;
        r.password = account_.password;
        r.encodedPassword = account_.encodedPassword;
        r.privateKey = account_.privateKey;
        r.serverName = account_.serverName;
        r.serverIP = account_.serverIP;
        r.port = account_.port;
        r.executable = executable_;
        r.pushStatus = status == QLatin1String("Cancelled") ? 2 : status == QLatin1String("Failure") ? 1 : 0;
        host_.report(r);
    }
}

void ZebOperationController::writeSummary(const QString& status, const QString& error) {
    if (sessionPath_.isEmpty()) return;
    QString text = QStringLiteral("Status: %1\nFiles considered for backup: %2\nFiles backed up: %3\nFiles already present: %4\n"
                                  "Files failed: %5\nSize backed up: %6\n")
                       .arg(status)
                       .arg(manager_->filesConsideredForBackup())
                       .arg(manager_->succesFileCount())
                       .arg(manager_->incSuccessFileCount())
                       .arg(manager_->failureFileCount())
                       .arg(manager_->mTotalBackedupSize());
    if (!error.isEmpty()) text += QStringLiteral("Reason: %1\n").arg(error);
    QString why;
    const bool ok = asProfileUser(profile_, [&] {
        return cx::activitylog::replaceFile(sessionPath_ + QStringLiteral(".summary"), text.toUtf8(), {}, &why);
    });
    if (!ok) cx::core::daemonTrace(QStringLiteral("Session summary not written: %1").arg(why));
}

void ZebOperationController::writeActivityRecord(const QString& status, const QString& alert, const QString& endTime) {
    const QString h = home();
    if (h.isEmpty() || sessionPath_.isEmpty()) return;
    const QString logs = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("SessionLogsNewFolderPath")), {h});
    const QDateTime now = cx::platform::Clock::instance().now();
    cx::activitylog::Record r;
    r.append(QStringLiteral("datetime"), QLocale::c().toString(started_, QStringLiteral("MMM dd, yyyy hh:mm:ss AP")));
    r.append(QStringLiteral("uname"), user_);
    r.append(QStringLiteral("status"), status);
    r.append(QStringLiteral("duration"), TvUtility::getSessionDurationWithStartDateandEndDate(startTime_, endTime));
    r.append(QStringLiteral("files"), QString::number(manager_->filesConsideredForBackup()));
    r.append(QStringLiteral("filesinsync"), QString::number(manager_->incSuccessFileCount()));
    r.append(QStringLiteral("content"),
             QStringLiteral("%1 of %2 on %3").arg(local_ ? QStringLiteral("Local Backup") : QStringLiteral("Backup"), user_,
                                                  TvUtility::machineName()),
             true);
    r.append(QStringLiteral("optype"), local_ ? QStringLiteral("13") : QStringLiteral("1"));
    r.append(QStringLiteral("logfile"), sessionPath_);
    r.append(QStringLiteral("logname"), QFileInfo(sessionPath_).fileName());
    r.append(QStringLiteral("size"), QString::number(manager_->mTotalBackedupSize()));
    if (!alert.isEmpty()) r.append(QStringLiteral("alert"), alert);
    r.append(QStringLiteral("backedupfiles"),
             QString::number(manager_->incSuccessFileCount() + manager_->succesFileCount()));
    const QString day = logs + QStringLiteral("/LOGXML/") + cx::activitylog::dayFileName(now.date(), cx::activitylog::DayKind::Operations);
    const auto result = asProfileUser(profile_, [&] { return cx::activitylog::appendRecord(day, r); });
    if (!result.ok) cx::core::daemonTrace(QStringLiteral("Activity record not written to %1: %2").arg(day, result.error));
}

void ZebOperationController::postStatus(const QString& code, const QString& alert) {
    QVariantMap data{{QStringLiteral("Status"), code + (local_ ? QStringLiteral("_1") : QStringLiteral("_0"))}};
    if (!alert.isEmpty() && code == QLatin1String("1")) data.insert(QStringLiteral("AlertString"), alert);
    cx::core::daemonTrace(QStringLiteral("logOperationStatus %1 BackupStatus %2").arg(user_, data.value(QStringLiteral("Status")).toString()));
    cx::platform::NotificationCenter::defaultCenter().postNotification(
        QStringLiteral("logOperationStatus"), {},
        QVariantMap{{QStringLiteral("UserName"), user_},
                    {QStringLiteral("ProfileName"), profile_},
                    {QStringLiteral("Type"), QStringLiteral("BackupStatus")},
                    {QStringLiteral("Data"), data}});
}

// ---------------------------------------------------------------- local and Wi-Fi device jobs

bool ZebOperationController::localDestination(QString& computerFolder, QString* why) {
    const QString head = QStringLiteral("Unable to perform the Backup operation. Reason : ");
    if (!cx::isSafePathComponent(drive_)) {
        *why = head + QStringLiteral("the destination drive \"%1\" is not a volume name").arg(drive_);
        return false;
    }
    if (hasRequestMpc_ && !cx::isSafePathComponent(requestMpc_)) {
        *why = head + QStringLiteral("the computer folder \"%1\" is not a folder name").arg(requestMpc_);
        return false;
    }
    // Only a volume mounted inside the volumes roots is a destination.
    driveMount_ = cx::platform::Volumes::mountPointForVolumeName(drive_);
    if (driveMount_.isEmpty()) {
        *why = head + QStringLiteral("the destination drive \"%1\" is not connected").arg(drive_);
        return false;
    }
    QStringList parts{TvLocalizedString(QStringLiteral("ApplicationName")) + QStringLiteral("Local"), user_};
    if (hasRequestMpc_) parts << requestMpc_;
    // The folders are the profile user's and no link on the drive is followed on the way.
    const bool made = asProfileUser(profile_, [&] {
        int fd = ::open(QFile::encodeName(driveMount_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const QString& part : parts) {
            if (fd < 0) return false;
            const QByteArray name = QFile::encodeName(part);
            if (::mkdirat(fd, name.constData(), 0755) != 0 && errno != EEXIST) {
                ::close(fd);
                return false;
            }
            const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd < 0) return false;
        ::close(fd);
        return true;
    });
    if (!made) {
        *why = head + QStringLiteral("the destination folder cannot be created on \"%1\"").arg(drive_);
        return false;
    }
    computerFolder = driveMount_ + QLatin1Char('/') + parts.join(QLatin1Char('/')) + (hasRequestMpc_ ? QString() : QStringLiteral("/"));
    return true;
}

void ZebOperationController::localSuccessFiles() {
    const QString h = home();
    if (h.isEmpty()) return;
    const QString userFolder = cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("UserFolder")), {h, user_});
    asProfileUser(profile_, [&] {
        QString why;
        if (!userFolder.isEmpty() && !cx::activitylog::replaceFile(userFolder + QStringLiteral("/localBackup"), {}, {}, &why))
            cx::core::daemonTrace(QStringLiteral("Local backup marker not written: %1").arg(why));
        if (!isWifiDevice_ || driveMount_.isEmpty()) return 0;
        // Finished database files on the device get their ".tvt" back; those still
        // in progress are listed for the local-database update.
        const QString ldb =
            cx::PathRules::fillStandardized(TvLocalizedString(QStringLiteral("LDBLocalFolder")), {driveMount_, user_});
        if (ldb.isEmpty()) return 0;
        const QStringList inProgress = renameWifiDatabaseFiles(ldb, QString());
        if (!inProgress.isEmpty() &&
            !cx::activitylog::replaceFile(ldb + QStringLiteral("/wifiTvt"), cx::platform::Plist::toData(inProgress), {}, &why))
            cx::core::daemonTrace(QStringLiteral("List of database files in progress not written: %1").arg(why));
        return 0;
    });
}

namespace {
void sweepWifiNames(int dirFd, const QString& path, const QString& part, QStringList& inProgress, int depth) {
    if (depth > 32) return;
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    QList<QByteArray> names;
    while (dirent* e = ::readdir(d)) {
        const QByteArray n(e->d_name);
        if (n != "." && n != "..") names << n;
    }
    const int fd = ::dirfd(d);
    for (const QByteArray& n : names) {
        const QString name = QFile::decodeName(n);
        const QString full = path + QLatin1Char('/') + name;
        struct stat st;
        if (::fstatat(fd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (name.contains(part)) {
            if (name.contains(QLatin1String("progress"))) {
                inProgress << full;
            } else if (name.lastIndexOf(u'.') > 0) {
                const QByteArray to = QFile::encodeName(name.left(name.lastIndexOf(u'.')));
                // The entry itself is renamed, never what a link points to.
                ::renameat(fd, n.constData(), fd, to.constData());
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) sweepWifiNames(sub, full, part, inProgress, depth + 1);
        }
    }
    ::closedir(d);
}
}  // namespace

QStringList renameWifiDatabaseFiles(const QString& root, const QString& index) {
    QStringList inProgress;
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return inProgress;
    sweepWifiNames(fd, QDir::cleanPath(root), QStringLiteral("wifi_") + index, inProgress, 0);
    return inProgress;
}

// ---------------------------------------------------------------- the maker

OlderPathControllers::OlderPathControllers(Sender send, std::function<QString(const QString&, const QString&, int)> credential)
    : send_(std::move(send)), credential_(std::move(credential)) {}

std::shared_ptr<cx::core::IOlderPathJob> OlderPathControllers::startBackup(const QString& jobType, const QVariantMap& request) {
    if (jobType != kOperation && jobType != QLatin1String("IntLocalBackup")) return nullptr;
    const QString user = request.value(QStringLiteral("UserName")).toString();
    const QString profile = request.value(QStringLiteral("Profile")).toString();
    ZebOperationController::Host host;
    host.send = [send = send_, user](const QJsonObject& m, int tag, const std::optional<QString>& p) {
        if (send) send(m, tag, p, user);
    };
    host.finished = [f = finished_, user, jobType, profile] {
        if (f) f(user, jobType, profile);
    };
    host.credential = [c = credential_, user, profile](int kind) { return c ? c(user, profile, kind) : QString(); };
    host.report = reporter_;
    if (engineRecords_) host.engineRecords = engineRecords_();
    host.backupXattributes = xattrs_;
    std::shared_ptr<ZebOperationController> job;
    if (jobType == kOperation) job = std::make_shared<ZebOperationController>(request, std::move(host));
    else job = std::make_shared<ZebLocalOperationController>(request, std::move(host));
    job->start();
    return job;
}

}  // namespace cx::operations

#include "daemon/execution/OlderJobStart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cmath>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"

namespace cx::execution {

namespace {

QJsonObject progressStart(const QString& op, const QString& profile) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("Progress")},
                       {QStringLiteral("data"), QString()},
                       {QStringLiteral("operation"), op},
                       {QStringLiteral("State"), QStringLiteral("Start")},
                       {QStringLiteral("UserName"), profile}};
}

QJsonObject typed(const char* type, const QString& message) {
    return QJsonObject{{QStringLiteral("type"), QLatin1StringView(type)},
                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("message"), message}}}};
}

QVariantMap entryOf(const QVariantMap& plist, const QString& user) { return plist.value(user).toMap(); }

}  // namespace

OlderJobStart::OlderJobStart(OlderJobFiles files, OlderJobHost host, QObject* parent)
    : QObject(parent), files_(std::move(files)), host_(std::move(host)) {}

OlderJobStart::~OlderJobStart() { waitForListWriter(); }

void OlderJobStart::waitForListWriter() {
    if (writer_.joinable()) writer_.join();
}

void OlderJobStart::trace(const QString& t) const {
    if (host_.trace) host_.trace(t);
}

void OlderJobStart::send(const QJsonObject& m, int tag, bool alsoUser) {
    if (!host_.send) return;
    if (alsoUser && !shouldSendScheduleProgress_ && host_.consoleUserInJobProfile && host_.consoleUserInJobProfile())
        shouldSendScheduleProgress_ = true;
    host_.send(m, tag, alsoUser && shouldSendScheduleProgress_);
}

void OlderJobStart::sendStart() { send(progressStart(scheduleOpType_, job_.profile), 100, true); }

void OlderJobStart::sendStatusAndToolTip(bool restore) {
    send(typed("ScheduledBackupStatus", QStringLiteral("Start")), 4, false);
    send(typed("SetToolTip", restore ? QStringLiteral("Scheduled Restore is in progress. Click the %1 icon for details.").arg(files_.applicationName)
                                     : QStringLiteral("Scheduled Backup is in progress.")),
         2, false);
}

QString OlderJobStart::readText(const QString& path) const {
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(64 * 1024)).trimmed();
}

void OlderJobStart::loadBackupDefaults() {
    backupRunning_ = false;
    const QVariantMap prefs = cx::platform::Plist::readDictionary(files_.daemonPreferences);
    const QVariantMap mine = entryOf(prefs, job_.accountUser);
    if (!mine.isEmpty()) {
        const bool idle = mine.value(QStringLiteral("EnableBandwidthThrottleKey")).toBool();
        throttleValue_ = mine.value(idle ? QStringLiteral("BandwidthThrottleForIdleKey") : QStringLiteral("BandwidthThrottleKey")).toString();
    }
    if (!job_.accountUser.isEmpty() && !throttleValue_.isEmpty() && host_.writeThrottleValue) host_.writeThrottleValue(throttleValue_);
    // One throttle timer per job: a second call replaces the first.
    if (throttleTimer_) {
        throttleTimer_->stop();
        delete throttleTimer_;
    }
    throttleTimer_ = new QTimer(this);
    throttleTimer_->setInterval(3000);
    connect(throttleTimer_, &QTimer::timeout, this, [this] {
        if (host_.updateBandwidthThrottleInfo) host_.updateBandwidthThrottleInfo();
    });
    throttleTimer_->start();
}

void OlderJobStart::failEmptyBackupSet() {
    trace(QStringLiteral("ExecuteBackup : Backupset empty"));
    if (host_.sessionLog)
        host_.sessionLog(QStringLiteral("Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please check the contents of the Backup set."));
    if (host_.daemonSessionLog)
        host_.daemonSessionLog(QStringLiteral("Unable to perform the Backup operation, Reason : There are no items found in the Backup set . Please check the contents of the Backup set."));
    isBackupSetNil_ = true;
    if (host_.countFailure) host_.countFailure(QStringLiteral("Reason : There are no items found in the Backup set. Check the contents of the Backup set."));
    if (host_.postScheduleSettings) host_.postScheduleSettings();
    if (host_.sendNotificationReports)
        host_.sendNotificationReports(job_.local ? QStringLiteral("Unable to perform the local Backup operation, as there are no items found in the Backup set. Check the contents of the Backup set.")
                                                 : QStringLiteral("Unable to perform the Backup operation, as there are no items found in the Backup set. Check the contents of the Backup set."));
    trace(QStringLiteral("ExecuteBackup : sendNotificationReports, return"));
    if (host_.clearSchedulerStatus) host_.clearSchedulerStatus();
}

void OlderJobStart::ExecuteBackup() {
    // Made before the resets, so a running job keeps its state.
    if (isJobsInProgress()) {
        trace(QStringLiteral("ExecuteBackup : Job already in progress, return"));
        return;
    }
    waitForListWriter();
    trace(QStringLiteral("ExecuteBackup : Schedule start"));
    const bool wifi = host_.isWifiDisk && host_.isWifiDisk();
    filesEnumerationDone_ = false;
    shouldStartEngineTwo_ = true;
    shouldSendScheduleProgress_ = false;
    isFatFS_ = false;
    const QString drivePath = job_.local ? readText(files_.destinationDrive) : QString();
    if (job_.local && host_.isFATFileSystem) isFatFS_ = host_.isFATFileSystem(drivePath);
    isRestore_ = false;
    loadBackupDefaults();
    scheduleOpType_ = job_.continuous ? QString() : job_.local ? QStringLiteral("SchLocalBackup") : QStringLiteral("SchOnlineBackup");
    if (host_.setSchedulerBackupStatus) host_.setSchedulerBackupStatus();
    trace(QStringLiteral("ExecuteBackup : Reset of Flags/Logs completed"));

    // Destination folder: the multiple-Mac folder when the account has it on.
    destinationPath_ = QStringLiteral("/");
    const QString owner = job_.continuous || !job_.schedule ? job_.accountUser : job_.schedule->caldrixUserName;
    QVariantMap multi = cx::platform::Plist::readDictionary(files_.multiplePCState);
    QVariantMap entry = entryOf(multi, owner);
    if (entry.value(QStringLiteral("EnableMultipleMacBackupKey")).toString() == u"1") {
        if (entry.value(QStringLiteral("MultipleMacFolderName")).toString().isEmpty()) {
            entry.insert(QStringLiteral("MultipleMacFolderName"), QStringLiteral("MYMAC_MAC"));
            multi.insert(owner, entry);
            if (!cx::platform::Plist::writeFile(files_.multiplePCState, multi, cx::platform::PlistFormat::Xml, 0644))
                trace(QStringLiteral("ExecuteBackup : multiple-PC state not written"));
        }
        destinationPath_ = entry.value(QStringLiteral("MultipleMacFolderName")).toString();
    }
    if (thumbnails_) thumbnails_->setMDestinationPath(destinationPath_);

    if (job_.local && wifi && !(host_.isOwnWifiDevice && host_.isOwnWifiDevice())) {
        trace(QStringLiteral("Will not start Engine Two for Local backup"));
        shouldStartEngineTwo_ = false;
    }
    isBackupSetNil_ = false;
    cutoffBackup_ = false;
    // Quota in MiB, never below 0.
    usedQuota_ = std::max(0.0, quotaUsed_);
    totalAvailableQuota_ = std::max(0.0, std::round(quotaTotal_ - quotaUsed_));
    {
        std::lock_guard<std::mutex> g(enumLock_);
        engineChecked_[0] = engineChecked_[1] = false;
    }

    if (job_.selectedFilePaths.isEmpty()) {
        failEmptyBackupSet();
        return;
    }
    const QVariantMap notification = cx::platform::Plist::readDictionary(files_.notificationDetails);
    const QDateTime startCut = notification.value(job_.local ? QStringLiteral("LocalCutoffTimeKey") : QStringLiteral("CutoffTimeKey")).toDateTime();
    if (job_.schedule && startCut.isValid() && job_.schedule->scheduleTime.isValid() &&
        job_.schedule->scheduleTime.secsTo(startCut) == 0) {
        trace(QStringLiteral("ExecuteBackup : Cutoff time before start, return"));
        if (host_.postScheduleSettings) host_.postScheduleSettings();
        if (host_.clearSchedulerStatus) host_.clearSchedulerStatus();
        return;
    }
    trace(QStringLiteral("ExecuteBackup : killPrevious Tarvex Rsync Executables"));
    const QVariantMap prefs = cx::platform::Plist::readDictionary(files_.daemonPreferences);
    useSSL_ = prefs.value(QStringLiteral("SKeyL"), true).toBool();
    if (thumbnails_) thumbnails_->setMUser(job_.thumbnailAccount);
    loadBackupDefaults();
    if (!job_.continuous) sendStart();
    if (!job_.continuous && QFileInfo::exists(files_.logoutState)) sendStart();
    if (job_.local && host_.startSizeCalculation) host_.startSizeCalculation();
    const QVariantMap me = entryOf(cx::platform::Plist::readDictionary(files_.multiplePCState), job_.accountUser);
    multipleMac_ = me.contains(QStringLiteral("EnableMultipleMacBackupKey")) &&
                   me.value(QStringLiteral("EnableMultipleMacBackupKey")).toString() == u"1";
    if (!job_.continuous) sendStatusAndToolTip(false);

    if (job_.local) {
        // Each part of the drive folder is one plain name; the drive path is absolute.
        const QString last = job_.dedup ? job_.serverRoot : destinationPath_;
        if (job_.dedup && job_.serverRoot.isEmpty()) {
            trace(QStringLiteral("ExecuteBackup : No diskid %1, return").arg(job_.serverRoot));
            return;
        }
        if (!drivePath.startsWith(u'/') || QDir::cleanPath(drivePath) != drivePath || !cx::isSafePathComponent(job_.accountUser) ||
            (last != u"/" && !cx::isSafePathComponent(last))) {
            trace(QStringLiteral("ExecuteBackup : local destination refused (drive \"%1\", folder \"%2\"), return").arg(drivePath, last));
            if (host_.clearSchedulerStatus) host_.clearSchedulerStatus();
            return;
        }
        destinationPath_ = QDir::cleanPath(QStringLiteral("%1/%2Local/%3/%4").arg(drivePath, files_.applicationName, job_.accountUser, last));
    }
    trace(QStringLiteral("ExecuteBackup : writeBackupsetObjectsToFile backupsetCount %1").arg(job_.selectedFilePaths.size()));
    backupRunning_ = true;
    // The writer is joined by the next start and by the destructor, never left behind.
    writer_ = std::thread([this, set = job_.selectedFilePaths, destination = destinationPath_] {
        if (host_.writeBackupsetObjectsToFile) host_.writeBackupsetObjectsToFile(set, destination);
    });
    enableCutoff_ = notification.value(job_.local ? QStringLiteral("LocalEnableCutoffTimeKey") : QStringLiteral("EnableCutoffTimeKey")).toBool();
    cutOffTime_ = notification.value(job_.local ? QStringLiteral("LocalCutoffTimeKey") : QStringLiteral("CutoffTimeKey")).toDateTime();
}

void OlderJobStart::failRestore(const QString& sessionText, const QString& daemonText, const QString& notification) {
    trace(QStringLiteral("Exit of saveRestoreset  "));
    if (host_.sessionLog) host_.sessionLog(sessionText);
    if (host_.daemonSessionLog) host_.daemonSessionLog(daemonText);
    isRestore_ = false;
    if (host_.postScheduleSettings) host_.postScheduleSettings();
    if (host_.sendNotificationReports) host_.sendNotificationReports(notification);
    trace(QStringLiteral("sendNotificationReports 6"));
    if (host_.clearSchedulerStatus) host_.clearSchedulerStatus();
}

void OlderJobStart::ExecuteRestore() {
    if (isJobsInProgress()) {
        trace(QStringLiteral("ExecuteRestore : Job already in progress, return"));
        return;
    }
    scheduleOpType_ = QStringLiteral("SchRestore");
    shouldStartEngineTwo_ = true;
    shouldSendScheduleProgress_ = false;
    if (host_.setSchedulerBackupStatus) host_.setSchedulerBackupStatus();
    trace(QStringLiteral("Start of ExecuteRestore CaldrixDaemonController"));
    destinationPath_ = QStringLiteral("/");
    isBackupSetNil_ = false;
    {
        std::lock_guard<std::mutex> g(enumLock_);
        engineChecked_[0] = engineChecked_[1] = false;
    }
    isRestore_ = true;
    const QString location = readText(files_.restorePath);
    if (location.isEmpty() || !QFileInfo::exists(location)) {
        failRestore(QStringLiteral("Unable to perform the Restore operation, Reason: Restore location does not exist."),
                    QStringLiteral("Unable to perform the Restore operation, Reason: Restore location does not exist."),
                    QStringLiteral("Unable to perform the Restore operation. Reason : Restore location does not exist."));
        return;
    }
    if (!host_.isWritableForProfile || !host_.isWritableForProfile(location)) {
        failRestore(QStringLiteral("Unable to perform the Restore operation, Reason : Restore location does not have write permissions."),
                    QStringLiteral("Unable to perform the Restore operation, Reason : Restore location does not have write permissions."),
                    QStringLiteral("Unable to perform the Restore operation. Reason :  Restore location does not have write permissions."));
        return;
    }
    trace(QStringLiteral(" BSC2:%1 ").arg(job_.selectedRestoreFilePaths.size()));
    if (job_.selectedRestoreFilePaths.isEmpty()) {
        isBackupSetNil_ = true;
        failRestore(QStringLiteral("Unable to perform the Restore operation, Reason : There are no items found in the Restore set. Please check the contents of the Restore set."),
                    QStringLiteral("Unable to perform the Restore operation, Reason : There are no items found in the Restore set . Please check the contents of the Restore set."),
                    QStringLiteral("Unable to perform the Restore operation, as there are no items found in the Restore set. Check the contents of the Restore set."));
        return;
    }
    useSSL_ = cx::platform::Plist::readDictionary(files_.daemonPreferences).value(QStringLiteral("SKeyL"), true).toBool();
    loadBackupDefaults();
    sendStart();
    if (!job_.continuous) sendStatusAndToolTip(true);
    const int lists = host_.writeRestoreSetObjectsToFile ? host_.writeRestoreSetObjectsToFile(job_.selectedRestoreFilePaths) : 0;
    enableCutoff_ = false;
    cutOffTime_ = entryOf(cx::platform::Plist::readDictionary(files_.applicationPreference), job_.accountUser)
                      .value(QStringLiteral("CutoffTimeKey"))
                      .toDateTime();
    trace(QStringLiteral("Exit of ExecuteRestore  "));
    if (lists == 0) {
        // Nothing to restore: the job ends here.
        isRestore_ = false;
        trace(QStringLiteral("Close Progress window.7"));
        if (host_.postScheduleSettings) host_.postScheduleSettings();
        if (host_.sendNotificationReports) host_.sendNotificationReports(QStringLiteral(" "));
        trace(QStringLiteral("sendNotificationReports 9"));
        if (host_.clearSchedulerStatus) host_.clearSchedulerStatus();
    }
}

void OlderJobStart::stopBackupDueToCutoff() {
    if (!job_.schedule || isRestore_) {
        cutoffBackup_ = false;
        return;
    }
    trace(QStringLiteral("Start of stopBackupDueToCutoff  "));
    if (host_.daemonSessionLog) host_.daemonSessionLog(QStringLiteral("Backup stopped due to cut off"));
    cutoffBackup_ = true;
    filesEnumerationDone_ = true;  // the list writer adds no further batch
    if (host_.stopEngines) host_.stopEngines();
    // The schedule's failure count says why the job stopped.
    if (host_.countFailure) host_.countFailure(QStringLiteral("Backup stopped due to cut off"));
    trace(QStringLiteral("End of stopBackupDueToCutoff  "));
    if (throttleTimer_) throttleTimer_->stop();
}

void OlderJobStart::setEnumerationChecked(int engine, bool checked) {
    if (engine < 0 || engine > 1) return;
    std::lock_guard<std::mutex> g(enumLock_);
    engineChecked_[engine] = checked;
    enumWake_.notify_all();
}

void OlderJobStart::sleepUntilNextBackup() {
    std::unique_lock<std::mutex> g(enumLock_);
    enumWake_.wait(g, [&] { return !engineChecked_[0] || !engineChecked_[1]; });
}

}  // namespace cx::execution

#include "daemon/core/NotificationReports.h"

#include <QFile>
#include <QLocale>
#include <QUrl>

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/Bundle.h"
#include "common/platform/Clock.h"
#include "common/platform/KeyedArchive.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/Plist.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/foundation/CxAppLocalization.h"
#include "daemon/foundation/FoundationValues.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvLogger.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/foundation/TvUtility+Formatting.h"

#include <sys/stat.h>

using cx::platform::Plist;

namespace cx::core {

namespace {
const QString kSpacer = QStringLiteral("        \n");
const QString kTimeFormat = QStringLiteral("MM/dd/yyyy hh:mm:ss AP");

// Fills "%@", "%d", "%ld" in order.
QString fill(const QString& format, const QStringList& args) {
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && next < args.size()) {
            for (const char* p : {"%@", "%ld", "%d"}) {
                const QLatin1StringView t(p);
                if (QStringView(format).mid(i).startsWith(t)) {
                    out += args[next++];
                    i += t.size() - 1;
                    goto filled;
                }
            }
        }
        out += format[i];
    filled:;
    }
    return out;
}
QString num(qint64 v) { return QString::number(v); }
QString timeText(const QDateTime& t) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(t, kTimeFormat); }
QString enc(const QString& v) { return tarvexExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }
QString path(const QString& key, const QStringList& args) {
    for (const QString& a : args)
        if (!a.startsWith(u'/') && !cx::isSafePathComponent(a)) return {};
    const QString p = cx::PathRules::fillStandardized(TvLocalizedString(key), args);
    return p.startsWith(u'/') ? p : QString();
}
}  // namespace

NotificationReports::NotificationReports() : NotificationReports(Host{}) {}

NotificationReports::NotificationReports(Host host) : host_(std::move(host)) {
    if (!host_.web) host_.web = [] { return &serviceOrNone<IWebRequestServices>(nullptr); };
    if (!host_.notificationDetails)
        host_.notificationDetails = [this](const QString& scheduleUser) {
            // The settings in the home of the job's profile (the console user's when it has none).
            QString owner = state_.gCurrentSchedule.profileName;
            if (owner.isEmpty()) owner = host_.consoleUser();
            const QString name = scheduleUser.section(QStringLiteral(": "), 0, 0);
            const QString home = cx::platform::UserDatabase::homeDirectory(owner);
            const QString file = home.isEmpty() ? QString() : path(QStringLiteral("NotificationDetailsFilePath"), {home, name});
            bool ok = false;
            const QVariant v = file.isEmpty() ? QVariant() : cx::platform::readUserPlist(file, owner, &ok);
            return ok ? v.toMap() : QVariantMap();
        };
    if (!host_.translate) host_.translate = [](const QString& e) { return loadLanguageString(e); };
    if (!host_.consoleUser) host_.consoleUser = [] { return cx::platform::ConsoleUser::current(); };
    if (!host_.now) host_.now = [] { return cx::platform::Clock::instance().now(); };
    if (!host_.desktopNotificationDetails)
        host_.desktopNotificationDetails = [](const QString& u) { return QJsonObject{{"Username", u}}; };
    if (!host_.batteryButtonStatus)
        host_.batteryButtonStatus = [](const QString& u) {
            const QString root = TvLocalizedString(QStringLiteral("ApplicationRootFolderPath"));
            if (!root.startsWith(u'/')) return 0;
            return Plist::readDictionary(root + QStringLiteral("/BatteryStatus.plist")).value(u).toMap().value("batteryButtonStatus").toInt();
        };
    if (!host_.errorLogContent) host_.errorLogContent = [] { return TvLogger::getErrorLogContentForScheduledBackup(); };
    if (!host_.logDaemonSession)
        host_.logDaemonSession = [](const QString& t) { TvBackupProgressLogger::progressLogger()->logDaemonSessionflush(t, true); };
    if (!host_.writeSessionLog)
        host_.writeSessionLog = [](const QString& t, const QString& f) {
            TvBackupProgressLogger::progressLogger()->writeSessionLogToFileflush(t, f, true);
        };
    if (!host_.powerOffAfterScheduledJob)
        host_.powerOffAfterScheduledJob = [this](const QString& user) {
            QString owner = state_.gCurrentSchedule.profileName;
            if (owner.isEmpty()) owner = host_.consoleUser();
            const QString home = cx::platform::UserDatabase::homeDirectory(owner);
            const QString file = home.isEmpty() ? QString() : path(QStringLiteral("ApplicationUserDefault"), {home});
            bool ok = false;
            const QVariant v = file.isEmpty() ? QVariant() : cx::platform::readUserPlist(file, owner, &ok);
            return ok && cx::foundation::boolValue(v.toMap().value(user).toMap().value("PowerAfterScheduledJob "));
        };
    if (!host_.nextScheduledItemText)
        host_.nextScheduledItemText = [this](const QString& user, const QString& profile) {
            const QString file = TvLocalizedString(QStringLiteral("SchedulerSettingsFile"));
            const auto archive = file.startsWith(u'/') ? cx::platform::KeyedArchive::readFile(file, {QStringLiteral("CaldrixScheduleItem")})
                                                       : std::nullopt;
            if (!archive) return QString();
            const QDateTime now = host_.now();
            std::optional<qint64> best;
            QDateTime at;
            for (const QVariant& v : archive->value("Schedules").toList()) {
                const QVariantMap i = v.toMap();
                const QDateTime t = i.value("scheduleTime").toDateTime();
                if (i.value("frequency").toLongLong() == 0 || !t.isValid() || i.value("profileName").toString() != profile ||
                    i.value("caldrixUserName").toString() != user)
                    continue;
                if (const qint64 m = now.secsTo(t) / 60; !best || m < *best) {
                    best = m;
                    at = t;
                }
            }
            if (!best) return QString();
            return QLocale(QLocale::English, QLocale::UnitedStates)
                .toString(at.toLocalTime(), TvUtility::is24HourFormatEnabledRoot() ? QStringLiteral("MM/dd/yyyy HH:mm")
                                                                                   : QStringLiteral("MM/dd/yyyy hh:mm AP"));
        };
}

NotificationReports::~NotificationReports() { waitForBackgroundWork(); }

void NotificationReports::waitForBackgroundWork() {
    std::vector<std::thread> done;
    {
        std::lock_guard g(threadsMutex_);
        done.swap(threads_);
    }
    for (std::thread& t : done) t.join();
}

IWebRequestServices& NotificationReports::web() const {
    IWebRequestServices* w = host_.web();
    return w ? *w : serviceOrNone<IWebRequestServices>(nullptr);
}

void NotificationReports::trace(const QString& text) const {
    TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true);
}

QString NotificationReports::replcaeSpecialCharacters(const QString& text) {
    QString s = text;
    return s.replace(u'&', QStringLiteral("%26")).replace(u'=', QStringLiteral("%3D"));
}

QString NotificationReports::kindKey(const char* online, const char* local, const char* restore) const {
    return QLatin1String(state_.isRestore ? restore : state_.mIsLocalBackup ? local : online);
}

bool NotificationReports::lowBatteryStop() const {
    const NotificationScheduleItem& i = state_.gCurrentSchedule;
    return (i.frequency == 2 || i.frequency == 5) && (i.backupType == 0 || i.backupType == 1) && state_.isBatteryBackupStopped &&
           host_.batteryButtonStatus(i.caldrixUserName) == 1;
}

// ------------------------------------------------------------------ sequence

void NotificationReports::sendNotificationReports(const QString& given) {
    NotificationJobState& s = state_;
    QString status = given;
    if (host_.isDedupServer && host_.isDedupServer(s.signedInUser) && host_.performCDPOperation)
        host_.performCDPOperation(s.currentOperationProfile, s.signedInUser);
    const NotificationScheduleItem& item = s.gCurrentSchedule;
    if ((item.frequency == 2 || item.frequency == 5) && (item.backupType == 0 || item.backupType == 1) &&
        status == u" The scheduled backup has been cancelled." && s.isBatteryBackupStopped)
        status = QStringLiteral("Backup operation has been cancelled due to low battery");
    if (status == u"  " || s.isCleanUpCalledOnce)
        s.backupStatus.clear();
    else if (host_.uploadSessionLog)
        host_.uploadSessionLog(status);
    trace(fill(QStringLiteral("SendNotificationReports status : %@ CleanUpCalledOnce %d"), {status, num(s.isCleanUpCalledOnce)}));
    if (s.isRestore && !s.mSentOnce) {
        // The thread gets its own copies: the job state goes on changing here.
        const NotificationScheduleItem item = s.gCurrentSchedule;
        const QDateTime start = s.scheduleStartTime;
        s.mAllSelectedPaths.clear();
        std::lock_guard g(threadsMutex_);
        threads_.emplace_back([this, item, start] { giveRestoredItems(item, start); });
    }
    for (const char* end : {"Backup completed successfully*.", "Backup failed.", "Restore completed successfully*.", "Restore failed."})
        if (status == QLatin1String(end)) return;
    if (s.mSentOnce) return;

    s.mSentOnce = true;
    trace(fill(QStringLiteral("Details of Scheduled data: Scheduled Date and time : %@ Scheduled frequency : %@"),
               {s.userScheduledDate, s.userFrequency}));
    s.scheduleFinishTime = host_.now();
    trace(QStringLiteral("Start of sendNotificationReports CaldrixDaemonController"));
    settings_ = host_.notificationDetails ? host_.notificationDetails(item.username) : QVariantMap();
    s.gCurrentSchedule.desktopNotification =
        cx::foundation::boolValue(settings_.value(kindKey("desktopNotfnState", "desktopNotfnState", "desktopNotfnStateOfRestore")));
    sendDesktopNotification(status);
    if (s.mFailureCount != 0)
        trace(fill(QStringLiteral("Failure Count: %d, Message: %d"), {num(s.mFailureCount), num(s.isFailureMessage)}));
    sendEmailReport(status);
    s.isEmailNotificationSentForSchBackup = true;
    s.mIsScheduleJobFinished = true;
    s.scheduleFinishTime = QDateTime();
    if (s.isRestore && host_.restoreExtendedAttributes) host_.restoreExtendedAttributes();
    if (s.mIsZebUser && !s.mIsLocalBackup && !s.isRestore && host_.uploadResidualThumbnails) host_.uploadResidualThumbnails();
    trace(QStringLiteral("Exit of sendNotificationReports CaldrixDaemonController"));
}

// ------------------------------------------------------------------ desktop notification

QJsonObject NotificationReports::desktopNotificationDetails(const QString& status, bool* send) {
    const NotificationJobState& s = state_;
    const CxAppLocalization& loc = *CxAppLocalization::sharedInstance();
    *send = true;
    QJsonObject d = host_.desktopNotificationDetails(s.signedInUser);
    d.insert("ScheduledType", s.isRestore ? "Restore" : "Backup");
    if (!s.isRestore) d.insert("isLocalBackup", s.mIsLocalBackup);
    auto error = [&](const QString& text) { d.insert("ErrorMessage", text); };
    auto byKind = [&](const QString& restore, const QString& local, const QString& backup) {
        return s.isRestore ? restore : s.mIsLocalBackup ? local : backup;
    };
    auto counts = [&](qint64 sync) {
        d.insert("SuccessCount", num(s.mSuccessCount));
        if (s.mFailureCount > 0) d.insert("FailureCount", num(s.mFailureCount));
        d.insert("SyncFileCount", num(sync));
        d.insert("TotalCount", num(s.mTotalFileCount));
    };
    const bool cancelledRestore = s.isRestore && s.mIsBackupCancel;
    const bool cancelledBackup = !s.isRestore && s.mIsBackupCancel;
    const QString lowBattery = state_.gCurrentSchedule.backupType == 1 ? loc.getLocalBackupCancelledLowBattery()
                                                                        : loc.getBackupCancelledLowBattery();
    const QString cancelledText = s.mIsLocalBackup ? (s.mIsDiskEjectedWhileBackupIsInprogress ? loc.getDiskEjected()
                                                                                              : loc.getLocalBackupCancelled())
                                                   : QStringLiteral("Unable to perform the backup operation. Reason: Operation has been cancelled.");
    const QString cutOff = fill(loc.getBackupStoppedCutoff(), {s.cutOffTime.isValid() ? QLocale(QLocale::English, QLocale::UnitedStates).toString(s.cutOffTime, "hh:mm:ss AP") : QString()});
    const QString maintenance = byKind(loc.getRestoreMaintenance(), loc.getLocalBackupMaintenance(), loc.getBackupMaintenance());
    const QString blocked = loc.getScheduledBackupFailedBlocked();

    if (s.bNoBackup2GBLimit) {
        if (cancelledRestore) error(loc.getRestoreCancelled());
        else if (cancelledBackup && lowBatteryStop()) error(lowBattery);
        else if (cancelledBackup) error(cancelledText);
        else if (s.mDestinationNotFound) error(loc.getRestoreLocationMissing());
        else if (s.mAccountUnderMaintananceErrFlag) error(maintenance);
        else if (s.mIsCutoffBackup) {
            d.insert("StatusMessage", cutOff);
            counts(s.mFileInSyncCount);
            d.insert("SessionLogPath", s.mSessionFilePath);
        } else if (s.mIsUnauthorizedUser) error(loc.getBackupUnexpectedError());
        else *send = false;
        return d;
    }
    const QString account = s.signedInUser;
    if (cancelledRestore) error(loc.getRestoreCancelled());
    else if (cancelledBackup && lowBatteryStop()) error(lowBattery);
    else if (cancelledBackup && status == blocked) error(status);
    else if (cancelledBackup) error(cancelledText);
    else if (s.mDestinationNotFound) error(loc.getRestoreLocationMissing());
    else if (status == blocked) error(status);
    else if (s.mAccountUnderMaintananceErrFlag) error(maintenance);
    else if (s.mIsCutoffBackup) error(cutOff);
    else if (s.isBackupSetNil) error(byKind(loc.getRestoreNoItems(), loc.getLocalBackupNoItems(), loc.getBackupNoItems()));
    else if (status.contains(QLatin1String("Password mismatch.")))
        error(byKind(QStringLiteral("Unable to perform the restore operation. Reason: Password mismatch"),
                     QStringLiteral("Unable to perform the local backup operation. Reason: Password mismatch"),
                     QStringLiteral("Unable to perform the backup operation. Reason: Password mismatch")));
    else if (status == fill(loc.getUnableToConnectCancelled(), {account}) ||
             status == fill(loc.getLocalBackupAccountCancelled(), {account})) {
        error(status);
        d.insert("shouldDisplayUpgrade", 0);
    } else if (status == loc.getFailedToGetDeviceInfo() || status == loc.getDeviceDeleted() ||
               status == loc.getLocalBackupReindexing() || status == loc.getLocalBackupVolumePermission() ||
               status == loc.getMobileOnlyPlan() || status == loc.getBackupSkippedLowBattery())
        error(status);
    else if (status.contains(QLatin1String("encryption verification failed"))) error(loc.getPrivateKeyVerificationFailed());
    else if (s.mIsDiskEjectedWhileBackupIsInprogress) error(loc.getDiskEjected());
    else if (s.mIsUnauthorizedUser) error(loc.getBackupUnexpectedError());
    else if (status.contains(QLatin1String("account has been expired"), Qt::CaseInsensitive))
        error(QStringLiteral("Unable to perform the backup operation. Reason: Account has been expired."));
    else {
        counts(s.numberOfFilesInSync);
        d.insert("NextScheduledItem",
                 host_.nextScheduledItemText ? host_.nextScheduledItemText(s.gCurrentSchedule.caldrixUserName,
                                                                           s.gCurrentSchedule.profileName)
                                             : QString());
        d.insert("SessionLogPath", s.mSessionFilePath);
    }
    return d;
}

void NotificationReports::sendDesktopNotification(const QString& status) {
    if (!state_.shouldDisplayDesktopNotificationForEnterpriseAccount || !state_.gCurrentSchedule.desktopNotification) return;
    bool send = false;
    QJsonObject d = desktopNotificationDetails(status, &send);
    if (!host_.sendToMonitor) return;
    const QString profile = state_.gCurrentSchedule.profileName;
    auto frame = [](const QJsonObject& data) {
        return QJsonObject{{"type", QLatin1String(cx::msg::name::ShowDesktopNotification)}, {"data", data}};
    };
    if (send) host_.sendToMonitor(frame(d), cx::msg::ShowDesktopNotification, profile);
    if (status == u"network Error") {
        d.insert("ErrorMessage", CxAppLocalization::sharedInstance()->getUnableToConnectServer());
        host_.sendToMonitor(frame(d), cx::msg::ShowDesktopNotification, profile);
    }
}

// ------------------------------------------------------------------ e-mail

QString NotificationReports::emailBody(const QString& status) {
    NotificationJobState& s = state_;
    const CxAppLocalization& loc = *CxAppLocalization::sharedInstance();
    const QString full = TvLocalizedString(QStringLiteral("ApplicationFullName"));
    const QString user = s.gCurrentSchedule.caldrixUserName;
    QString b = kSpacer;
    b += fill(tr(QStringLiteral("Dear %@ User ,\n")), {full});
    b += fill(tr(QStringLiteral("Ref : UserName - %@ \n")), {user});
    b += fill(tr(QStringLiteral("Computer Name : %@\n")), {TvUtility::currentMachineName()});
    b += tr(s.mIsLocalBackup ? QStringLiteral("Backup set : LocalBackupSet\n") : QStringLiteral("Backup set : OnlineBackupSet\n"));
    const QString scheduled = timeText(s.gCurrentSchedule.scheduleTime);
    if (s.isRestore)
        b += fill(tr(QStringLiteral("Restore scheduled at time : %@   %@\n")), {scheduled, tr(status)});
    else
        b += fill(tr(QStringLiteral("Backup scheduled at time : %@   %@\n")), {scheduled, fill(tr(QStringLiteral("\n%@")), {status})});
    b += kSpacer;
    if (status == fill(loc.getUnableToConnectCancelled(), {s.signedInUser}))
        b += kSpacer + fill(tr(QStringLiteral("Contact %@ support to re-activate your account.")), {full}) + kSpacer;
    b += kSpacer;
    if (s.scheduleStartTime.isValid() && s.isValidUser) {
        b += fill(tr(s.isRestore ? QStringLiteral("Restore Start Time : %@ \n") : QStringLiteral("Backup Start Time : %@ \n")),
                  {timeText(s.scheduleStartTime)});
        b += fill(tr(s.isRestore ? QStringLiteral("Restore End Time : %@ \n") : QStringLiteral("Backup End Time : %@ \n")),
                  {timeText(s.scheduleFinishTime)});
    }
    b += kSpacer;
    if (s.isValidUser && (s.shouldSendEmailNotification || s.mTotalFileCount > 0)) {
        s.shouldSendEmailNotification = false;
        b += fill(tr(s.isRestore ? QStringLiteral("Files considered for restore : %d \n") : QStringLiteral("Files considered for backup: %d \n")),
                  {num(s.mTotalFileCount)});
        if (s.isRestore) {
            b += fill(tr(QStringLiteral("Files already present in the restore location: %d \n")), {num(s.mFileInSyncCount)});
        } else if (s.mIsLocalBackup) {
            const qint64 diff = qint64(s.mTotalFileCount) - s.mSuccessCount - s.mFailureCount;
            if (diff > 0 && !s.mCleanupCalledOnce) {
                trace(fill(QStringLiteral("Setting synch count for email notification syncFiles: %d, Message: %d"),
                           {num(diff), num(s.mFileInSyncCount)}));
                b += fill(tr(QStringLiteral("Files already present in your account: %ld \n")), {num(s.numberOfFilesInSync)});
            } else {
                b += fill(tr(QStringLiteral("Files already present in your account: %d \n")), {num(s.mFileInSyncCount)});
            }
        } else {
            b += fill(tr(s.mFileInSyncCount != 0 && s.accountType == 0 ? QStringLiteral("Files already present* in your account: %d \n")
                                                                      : QStringLiteral("Files already present in your account: %d \n")),
                      {num(s.mFileInSyncCount)});
        }
        if (s.isRestore)
            b += fill(tr(QStringLiteral("Files restored now: %d \n")), {num(s.mSuccessCount)});
        else
            b += fill(tr(QStringLiteral("Files backed up now: %d Size: %@ \n")),
                      {num(s.mSuccessCount), TvUtility::formatedFileSizeAsString(QVariant::fromValue(s.mTotalBackedupSize))});
        if (s.mFailureCount != 0 && s.mFailureCount <= s.mTotalFileCount)
            b += fill(tr(s.isRestore ? QStringLiteral("Files failed to restore: %d \n") : QStringLiteral("Files failed to backup: %d \n")),
                      {num(s.mFailureCount)});
        if (!s.isRestore && !s.mIsLocalBackup && s.accountType == 0 && s.mFileInSyncCount > 0)
            b += tr(QStringLiteral("\n* If files are in Trash, they may be restored directly to the account if the files match your "
                                   "backup set items during backup. These files will be included in the 'Files already present' count.\n"));
    }
    if (s.hasEjectedVolumes)
        b += tr(QStringLiteral("\nNOTE:  Files / folders may not be considered for backup if the selected drives are disconnected."));
    if (s.mIsShuttingDown && host_.powerOffAfterScheduledJob && host_.powerOffAfterScheduledJob(user)) {
        b += tr(QStringLiteral("You have selected full power shutdown option, now Mac is shutting down."));
        s.mIsShuttingDown = false;
    }
    const QVariantMap bundle = Plist::readDictionary(
        cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("Info"), QStringLiteral("plist")));
    b += kSpacer + kSpacer + tr(QStringLiteral("Regards, \n")) + fill(tr(QStringLiteral("%@ Support \n")), {full}) +
         fill(tr(QStringLiteral("Version : %@\n")), {bundle.value("CFBundleVersion").toString()}) +
         fill(tr(QStringLiteral("Release Date : %@")), {bundle.value("ReleaseDate").toString()});
    if (!s.bNoBackup2GBLimit && status == u" completed, one or more files could not be backed up. Please check the log file")
        b += QStringLiteral(" Error Log \n") + QStringLiteral(" \n").repeated(3) + host_.errorLogContent();
    b += QStringLiteral(" \n").repeated(3);
    return b;
}

QString NotificationReports::emailSubject() const {
    const NotificationJobState& s = state_;
    QString tag;
    if (s.operationOutcome == 2 || s.backupStatus == u"Failure" || s.mIsDiskEjectedWhileBackupIsInprogress) tag = QStringLiteral("[Failed backup]");
    else if (s.backupStatus == u"Cancelled") tag = QStringLiteral("[Backup Cancelled]");
    else if (s.operationOutcome == 0 || s.backupStatus == u"Success") tag = QStringLiteral("[Successful backup]");
    else if (s.backupStatus == u"Success*" || s.operationOutcome == 1) tag = QStringLiteral("[Successful Backup*]");
    const QString user = s.gCurrentSchedule.caldrixUserName;
    if (s.mSuccessCount != 0 && s.mTotalFileCount - s.mFileInSyncCount >= s.mSuccessCount && s.mFileInSyncCount < s.mTotalFileCount) {
        if (s.isRestore) return fill(tr(QStringLiteral("Restore Status Report [%@]")), {user});
        return fill(tr(s.mIsLocalBackup ? QStringLiteral("Local Backup Status Report [%@] [Backed up file(s): %d of %d] %@")
                                        : QStringLiteral("Backup Status Report [%@] [Backed up file(s): %d of %d] %@")),
                    {user, num(s.mSuccessCount), num(s.mTotalFileCount), tag});
    }
    return fill(tr(s.isRestore       ? QStringLiteral("Restore Status Report [%@]")
                   : s.mIsLocalBackup ? QStringLiteral("Local Backup Status Report [%@]")
                                      : QStringLiteral("Backup Status Report [%@]")),
                {user});
}

void NotificationReports::sendEmailReport(const QString& given) {
    NotificationJobState& s = state_;
    const CxAppLocalization& loc = *CxAppLocalization::sharedInstance();
    const bool on = settings_.value(kindKey("emailEnableState", "emailEnableStateOfLocal", "emailEnableStateOfRestore")).toLongLong() != 0;
    const QVariant modeValue = settings_.value(kindKey("notifyMe", "notifyMeOfLocal", "notifyMeOfRestore"));
    const qint64 mode = modeValue.isValid() ? modeValue.toLongLong() : 0;
    const bool failed = s.operationOutcome == 2 || s.mIsDiskEjectedWhileBackupIsInprogress || s.mTotalFileCount == 0;
    if (!on || !(mode == 0 || (mode == 1 && failed))) return;
    if (!web().isProxyDomainValid()) {
        trace(QStringLiteral("Proxy Failure: SendNotification Reports failed"));
        return;
    }
    QString status = given;
    if (status == u"network Error") status = QStringLiteral(" Unable to establish connection with the server.");
    else if (status == u"encryption verification failed")
        status = QStringLiteral("[Unable to continue the backup operation. Reason : encryption verification failed]");
    const QString body = emailBody(status);
    const QString subject = emailSubject();
    const QString recipients = settings_.value(kindKey("emailIDs", "emailIDsOfLocal", "emailIDsOfRestore")).toString();
    const bool wanted = s.memailNotify || status == loc.getBackupSkippedLowBattery() || status == loc.getScheduledBackupFailedBlocked();
    if (!wanted) return;
    s.memailNotify = false;
    const QString rootSettings = path(QStringLiteral("NotificationDetailsRootFilePath"), {s.signedInUser});
    if (!rootSettings.isEmpty() &&
        cx::foundation::boolValue(Plist::readDictionary(rootSettings).value("adminNotificationEnableState"))) {
        trace(fill(QStringLiteral("Email Notification has failed due to %@"),
                   {fill(QStringLiteral(" Email notification is blocked by Administrator for user %@"), {s.gCurrentSchedule.caldrixUserName})}));
        return;
    }
    QString list = recipients;
    list.replace(u';', u',').replace(u' ', u',');
    URLRequest request;
    request.url = QUrl(TvLocalizedString(QStringLiteral("NotificationReportScriptAddress")));
    request.method = "POST";
    request.timeoutMs = 60000;
    request.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    // Every value form-encoded whole: no text of the report can add or cut a field.
    request.body = (QStringLiteral("EMAIL=") + enc(list) + QStringLiteral("&SUBJECT=") + enc(subject) + QStringLiteral("&CONTENT=") +
                    enc(body))
                       .toUtf8();
    std::optional<URLError> error;
    std::optional<URLResponse> response;
    web().sendSynchronousRequest(request, &error, &response);
    if (!error && response && response->statusCode != 200)
        error = URLError{QStringLiteral("Network"), response->statusCode, QStringLiteral("HTTP status %1").arg(response->statusCode)};
    if (error) {
        trace(fill(QStringLiteral("Email Notification has failed due to %@"), {error->description}));
        return;
    }
    const QString sent = fill(tr(QStringLiteral("Email notification has been sent to: %@\n")), {recipients});
    trace(sent);
    if (host_.logDaemonSession) host_.logDaemonSession(sent);
    if (host_.writeSessionLog && !s.mSessionFilePath.isEmpty()) host_.writeSessionLog(sent, s.mSessionFilePath);
}

// ------------------------------------------------------------------ restored items

void NotificationReports::changeRestoreLocationPermission() {
    state_.mAllSelectedPaths.clear();
    giveRestoredItems(state_.gCurrentSchedule, state_.scheduleStartTime);
}

void NotificationReports::giveRestoredItems(const NotificationScheduleItem& item, const QDateTime& start) const {
    const QString console = host_.consoleUser();
    if (console.isEmpty() || console == u"loginwindow") return;
    // The items go to the job's profile user; the destination is read with that user's rights.
    const QString owner = item.profileName.isEmpty() ? console : item.profileName;
    const QString home = cx::platform::UserDatabase::homeDirectory(owner);
    const QString folder = home.isEmpty() ? QString() : path(QStringLiteral("UserFolder"), {home, item.caldrixUserName});
    if (folder.isEmpty()) return;
    const auto read = cx::platform::readUserFile(folder + QStringLiteral("/RestorePath"), owner, 4096);
    if (!read.ok) return;
    const QString destination = QString::fromUtf8(read.bytes).trimmed();
    const auto account = cx::platform::UserDatabase::byName(owner);
    struct stat st {};
    // Only a real folder of that user: a link or someone else's folder gets nothing.
    if (!account || !destination.startsWith(u'/') || ::lstat(QFile::encodeName(destination).constData(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != account->uid) {
        trace(QStringLiteral("Restored items not handed over: the restore location is not a folder of the user"));
        return;
    }
    const qint64 since = start.isValid() ? start.toSecsSinceEpoch() : 0;
    if (host_.giveRestoredItemsToUser) host_.giveRestoredItemsToUser(destination, owner, since);
    trace(QStringLiteral("permissions of all restored files has changed "));
}

}  // namespace cx::core

#include "daemon/oplogs/OlderPathJobSummary.h"

#include <QFileInfo>

#include "common/ActivityLog.h"
#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "daemon/oplogs/LogText.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::oplogs {

OlderPathJobSummary::OlderPathJobSummary(OlderPathServices services) : s_(std::move(services)) {}

OlderPathServices OlderPathJobSummary::defaultServices() {
    OlderPathServices s;
    s.scheduledLog = [](const QString& line) { TvBackupProgressLogger::progressLogger()->logDaemonSessionflush(line, true); };
    s.sessionFile = [](const QString& text, const QString& path) {
        TvBackupProgressLogger::progressLogger()->writeSessionLogToFileflush(text, path, true);
    };
    s.daemonPreferences = [] {
        const QString path = cx::operations::tablePath(QStringLiteral("DeamonPreferencePath"));
        return path.isEmpty() ? QVariantMap() : cx::platform::Plist::readDictionary(path);
    };
    s.applicationName = TvLocalizedString(QStringLiteral("ApplicationName"));
    return s;
}

void OlderPathJobSummary::logFileTransferCounts(OlderPathJob& j) {
    if (j.isUpdatedLogFileTransferDetails) return;
    j.isUpdatedLogFileTransferDetails = true;
    const auto both = [&](const QString& schedText, const QString& summaryText, const QString& summaryPath) {
        if (s_.scheduledLog) s_.scheduledLog(schedText);
        if (s_.sessionFile && !summaryPath.isEmpty()) s_.sessionFile(summaryText, summaryPath);
    };
    const QString session = j.mSessionFilePath;
    const QString summary = j.mISCDPBackupRunning || session.isEmpty() ? session : session + QStringLiteral(".summary");

    j.mSuccessCount = std::max<qint64>(0, j.mSuccessCount);
    j.mTotalFileCount = std::max<qint64>(0, j.mTotalFileCount);
    j.mFailureCount = std::max<qint64>(0, j.mFailureCount);
    const qsizetype skipped = j.mSkippedFiles.size();
    j.mFileInSyncCount = std::max<qint64>(0, s_.filesInSync ? s_.filesInSync() : j.mFileInSyncCount);
    if (j.mSuccessCount > j.mTotalFileCount) j.mSuccessCount = j.mTotalFileCount;
    if (j.mSuccessCount >= j.mVerificationFailedCount) j.mSuccessCount -= j.mVerificationFailedCount;

    const bool online = !j.isRestore && !j.mIsLocalBackup;
    if (!j.isRestore) {
        QVariantMap prefs = s_.daemonPreferences ? s_.daemonPreferences() : QVariantMap();
        if (!j.signedInUser.isEmpty() && prefs.value(j.signedInUser).typeId() == QMetaType::QVariantMap)
            prefs = prefs.value(j.signedInUser).toMap();
        if (prefs.value("EnableBandwidthThrottleKey").toBool()) {
            const QString t = fmt(QStringLiteral("\nBandwidth throttle value - When Mac is in use: %@; When Mac is not in use: %@\n"),
                                  {prefs.value("BandwidthThrottleAutoPauseKey").toString(),
                                   prefs.value("BandwidthThrottleForIdleKey").toString()});
            both(t, t, session);
        }
        if (s_.sessionFile && !session.isEmpty())
            s_.sessionFile(fmt(QStringLiteral("Current bandwidth throttle value: %@"), {j.mBandwidthThrottingValue}), session);
    }
    if (s_.sessionFile && !session.isEmpty()) s_.sessionFile(u'\n' + QString(50, u'-') + u'\n', session);
    if (online) {
        j.mISFileExcluded = s_.didExclude && s_.didExclude();
        if (j.mISFileExcluded) {
            const QString t = fmt(QStringLiteral("Some of the files/folders selected for backup may have been excluded from the "
                                                 "operation. To view excluded files/folders go to the \"Exclude files/folders "
                                                 "from backup\" section of the Settings tab in the %@ application.\n"),
                                  {s_.applicationName});
            both(t, t, summary);
        }
    }
    const bool countsPresent = !j.mAccountUnderMaintananceErrFlag && j.mTotalFileCount >= j.mFileInSyncCount;
    if (j.isRestore) {
        const QString t = fmt(QStringLiteral("Files considered for restore: %d "), {QString::number(j.mTotalFileCount)});
        both(t, t, summary);
        if (countsPresent) {
            const QString p = fmt(QStringLiteral("Files already present in the restore location: %d "), {QString::number(j.mFileInSyncCount)});
            both(p, p, summary);
        }
        if (j.mSuccessCount != 0 && j.mSuccessCount <= j.mTotalFileCount) {
            const QString r = fmt(QStringLiteral("Files restored now: %d "), {QString::number(j.mSuccessCount)});
            both(r, r, summary);
        }
    } else {
        const QString t = fmt(QStringLiteral("Files considered for backup: %d "), {QString::number(j.mTotalFileCount)});
        both(t, t, summary);
        if (countsPresent) {
            const bool star = online && !j.mISCDPBackupRunning && j.mFileInSyncCount != 0 &&
                              (s_.typeOfUser ? s_.typeOfUser(j.signedInUser) : 0) == 0;
            const QString n = QString::number(j.mFileInSyncCount);
            both(fmt(QStringLiteral("Files already present in your account: %d "), {n}),
                 fmt(star ? QStringLiteral("Files already present* in your account: %d ")
                          : QStringLiteral("Files already present in your account: %d "),
                     {n}),
                 summary);
        }
        if (j.mSuccessCount <= j.mTotalFileCount) {
            const QString size = TvUtility::formatedFileSizeAsString(QVariant::fromValue(j.mTotalBackedupSize));
            both(fmt(QStringLiteral("Files backed up now: %d Size: %@"), {QString::number(j.mSuccessCount), size}),
                 fmt(QStringLiteral("Files backed up now: %d, Size: %@ "), {QString::number(j.mSuccessCount), size}), summary);
        }
        if (j.mVerificationFailedCount != 0) {
            const QString v = QStringLiteral("\nNote: Backup of one or more files has failed due to \"failed verification -- "
                                             "update retained\" error. This indicates that copies of these files are not "
                                             "present in your account.");
            both(v, v, summary);
        }
    }
    if (j.mFailureCount != 0 && j.mFailureCount <= j.mTotalFileCount && !j.mAccountUnderMaintananceErrFlag) {
        j.mFailureCount = j.mTotalFileCount - j.mSuccessCount - j.mFileInSyncCount;
        if (j.mFailureCount > 0) {
            const QString f = fmt(j.isRestore ? QStringLiteral("Files failed to restore: %d ") : QStringLiteral("Files failed to backup: %d "),
                                  {QString::number(j.mFailureCount)});
            both(f + u'\n', f, summary);
        }
    }
    const auto toSummary = [&](const QString& t) {
        if (s_.sessionFile && !summary.isEmpty()) s_.sessionFile(t, summary);
    };
    if (online && !j.mISCDPBackupRunning && (s_.typeOfUser ? s_.typeOfUser(j.signedInUser) : 0) == 0 && j.mFileInSyncCount != 0 &&
        !j.mAccountUnderMaintananceErrFlag)
        toSummary(QStringLiteral("\n\n* If files are in Trash, they may be restored directly to the account if the files match "
                                 "your backup set items during backup. These files will be included in the 'Files already "
                                 "present' count."));
    if (s_.ejectedVolumes && !s_.ejectedVolumes().isEmpty())
        toSummary(QStringLiteral("\n\nNOTE:  Files / folders may not be considered for backup if the selected drives are disconnected."));
    if (skipped > 0) {
        const QString t = QStringLiteral("Some files inside the bundle/file package have not been considered for backup. It could be "
                                         "because the files are Mac OS X files or are hidden or the file names contain special "
                                         "characters. We recommend that you compress (zip) the entire bundle/file package and try "
                                         "backup. Refer below for details.\n") +
                          j.mSkippedFiles.join(u'\n');
        both(t, t, session);
    }
    j.mSkippedFiles.clear();
    j.mExcludedFiles.clear();

    if (j.mISCDPBackupRunning && !session.isEmpty() && !s_.sessionLogsFolder.isEmpty()) {
        const QString dayFile = s_.sessionLogsFolder + QStringLiteral("Backup/ ") +
                                cx::platform::Clock::instance().now().toString(QStringLiteral("MM-dd-yyyy")) +
                                QStringLiteral("-00-00-00");
        const auto own = cx::activitylog::readFile(session);
        if (own) {
            const auto old = cx::activitylog::readFile(dayFile);
            cx::activitylog::WriteOptions o;
            if (cx::activitylog::replaceFile(dayFile, old ? *own + *old : *own, o)) {
                QFile::remove(session);
                j.mSessionFilePath = dayFile;
            }
        }
        if (j.mCleanupCalledOnce) {
            j.mISCDPBackupRunning = false;
            if (s_.setSessionUploadIsCDP) s_.setSessionUploadIsCDP(false);
        }
    }
}

void OlderPathJobSummary::closeBackupProgressWindow(OlderPathJob& j) {
    if (!j.mISCDPBackupRunning) {
        if (!s_.rootUserFolder.isEmpty())
            cx::activitylog::replaceFile(s_.rootUserFolder + QStringLiteral("/pause.txt"), "0", cx::activitylog::WriteOptions{0644});
        const QJsonObject progress{{"type", "Progress"},
                                   {"data", QJsonObject()},
                                   {"operation", j.ScheduleOpType},
                                   {"State", "Success"},
                                   {"UserName", j.CurrentSchedulerUser}};
        if (s_.send) s_.send(progress, 100, true);
        if (j.CurrentSchedulerUser == j.consoleProfileUser || j.shouldSendScheduleProgress) {
            j.shouldSendScheduleProgress = true;
            if (s_.send) s_.send(progress, 100, false);
        }
    }
    if (j.mIsLocalBackup && j.isDedupAccount && s_.flushLocalDatabase) s_.flushLocalDatabase();
    if (s_.send) s_.send(QJsonObject{{"type", "ScheduledBackupStatus"}, {"data", QJsonObject{{"message", "Terminate"}}}}, 4, false);
    if (!j.mISCDPBackupRunning && s_.send)
        s_.send(QJsonObject{{"type", "SetResumeState"}, {"data", QJsonObject{{"message", ""}}}}, 8, false);
    if (s_.stopBandwidthTimer) s_.stopBandwidthTimer();
}

void OlderPathJobSummary::logoutStr(OlderPathJob& j) {
    if (j.isUpdatedUserLogoutMsg) return;
    j.isUpdatedUserLogoutMsg = true;
    if (!j.signedInUser.isEmpty() && s_.scheduledLog) s_.scheduledLog(fmt(QStringLiteral("%@ has logged out"), {j.signedInUser}));
}

}  // namespace cx::oplogs

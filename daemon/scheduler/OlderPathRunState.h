#pragma once
// The scheduler side of a run of the older execution path, headless: the
// weekly next date and the "Scheduler" report, the run's file lists and their
// membership tests, the cancellation with its reason texts, the close-out after
// errors and the show-progress preference. The run itself (engines, session
// logs, windows) is the execution path's; it is reached through the host.
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <optional>

#include "common/ScheduleItem.h"

namespace cx::scheduler {

// The next run of a weekly item (selected weekdays 0 Sunday .. 6 Saturday).
std::optional<QDateTime> nextScheduleDateForSelectedDays(const std::optional<CaldrixScheduleItem>& item,
                                                         const QDateTime& now);

class OlderPathRunState {
public:
    struct Host {
        std::function<int(const QString& account)> accountKind;
        std::function<QString()> consoleUser;
        std::function<void(const QString& account, const QString& profile)> stopOnlineEnumeration;
        std::function<void(bool paused)> setPauseState;
        std::function<void(const QVariantMap& message, int tag)> sendToMonitors;
        // Texts of the run: the daemon's session log, the run's session log and its summary.
        std::function<void(const QString&)> scheduleTrace, daemonTrace, daemonSessionLog, sessionLog, summary;
        std::function<bool()> engineOneRunning, engineTwoRunning;
        std::function<void()> stopEngines, cancelRestoreSearch, closeProgressWindow;
        std::function<void()> setRSyncCancelFlag;  // "3"
        std::function<void(const QString& account, const QString& profile)> resetDatabaseForCancel;
        std::function<void(const QString& type, const QString& code, const QString& profile, const QString& account)> stopProgressChannel;
        // The "Scheduler" report, 8 s after a cancelled backup.
        std::function<void(qint64 ms, const QVariantMap& report)> reportLater;
        // Close-out: the execution path's steps (errors parsed, schedule settings posted, counts, records...).
        std::function<void(bool restore)> closeOutRun;
        std::function<void()> clearRunMarkers;
        std::function<void(const QString& state)> writeSchedulerState;
        QString preferencesPath;  // "DeamonPreferencePath"
    };

    explicit OlderPathRunState(Host host) : host_(std::move(host)) {}

    // The run's facts (set by the execution path when it starts).
    struct Run {
        QString account;
        QString scheduleProfile;  // the running schedule item's profile, or empty
        bool restore = false;
        bool localBackup = false;
        bool backupSetChangedForSchedule = false;
        bool diskEjected = false;
        bool searchFinished = true;
        bool destinationNotFound = false;
        bool running = false;
    };
    void beginRun(const Run& run);
    Run run() const;

    // File lists of the run.
    void setEngineFiles(int engine, const QStringList& paths);
    void setSyncFiles(const QStringList& paths);
    bool containsFileInBackupFileLists(const QString& path, int engine) const;
    bool containsFileInSyncList(const QString& path) const;
    void releaseRequiredDictionaryForBackup();

    // Partial-name exclusions and their escaped forms.
    void setPartialNameExclusions(const QStringList& user, const QStringList& propagated);
    void patternReformation();
    QStringList escapedUserPatterns() const;
    QStringList escapedPropagatedPatterns() const;

    // The flags a cancellation reads (and clears).
    void setVerifyNowPressed(bool v) { verifyNow_ = v; }
    void setExcludeSettingsModified(bool v) { excludeModified_ = v; }
    bool verifyNowPressed() const { return verifyNow_; }
    bool excludeSettingsModified() const { return excludeModified_; }

    // sender: a reason text, or anything else (a null variant) for the user's cancel.
    void cancelBackupProcess(const QVariant& sender);
    // True when it closed the run.
    bool clearTheBackupStatusDueToErrors(int engine);
    bool progressClosed() const { return progressClosed_; }
    bool isCancelled() const { return cancelled_; }
    // "ShowProgressForScheduledJob" set; true when the file had to change.
    bool showProgress();

private:
    Host host_;
    mutable std::mutex mutex_;
    Run run_;
    QSet<QString> engineOne_, engineTwo_, sync_;
    QStringList userPatterns_, propagatedPatterns_, userEscaped_, propagatedEscaped_;
    bool verifyNow_ = false, excludeModified_ = false, progressClosed_ = false, cancelled_ = false;
};

}  // namespace cx::scheduler

#include "daemon/scheduler/OlderPathRunState.h"

#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"

namespace cx::scheduler {

std::optional<QDateTime> nextScheduleDateForSelectedDays(const std::optional<CaldrixScheduleItem>& item,
                                                         const QDateTime& now) {
    if (!item || !item->scheduleTime.isValid()) return std::nullopt;
    const QDateTime t = item->scheduleTime;
    const qint64 days = t.secsTo(now) / 86400;
    QDateTime candidate = days >= 1 ? QDateTime(now.date(), QTime(t.time().hour(), t.time().minute(), t.time().second()))
                                    : t.addDays(1);
    QList<int> selected;
    for (const QVariant& d : item->selectedDaysForSchedule) {
        bool ok = false;
        const int n = d.toString().trimmed().toInt(&ok);
        if (ok) selected << n;
    }
    for (int round = 0; round < 7; ++round) {
        // Qt: Monday 1 .. Sunday 7; the item: Sunday 0 .. Saturday 6.
        const int weekday = candidate.date().dayOfWeek() % 7;
        for (int d : selected)
            if (d == weekday && candidate.secsTo(now) / 60 <= 0) return candidate;
        candidate = candidate.addDays(1);
    }
    return candidate;
}

void OlderPathRunState::beginRun(const Run& run) {
    std::lock_guard<std::mutex> g(mutex_);
    run_ = run;
    run_.running = true;
    progressClosed_ = false;
    cancelled_ = false;
}

OlderPathRunState::Run OlderPathRunState::run() const {
    std::lock_guard<std::mutex> g(mutex_);
    return run_;
}

void OlderPathRunState::setEngineFiles(int engine, const QStringList& paths) {
    std::lock_guard<std::mutex> g(mutex_);
    (engine == 1 ? engineOne_ : engineTwo_) = QSet<QString>(paths.begin(), paths.end());
}

void OlderPathRunState::setSyncFiles(const QStringList& paths) {
    std::lock_guard<std::mutex> g(mutex_);
    sync_ = QSet<QString>(paths.begin(), paths.end());
}

bool OlderPathRunState::containsFileInBackupFileLists(const QString& path, int engine) const {
    std::lock_guard<std::mutex> g(mutex_);
    if (engineOne_.contains(path)) return engine == 1;
    if (engineTwo_.contains(path)) return engine == 2;
    return false;
}

bool OlderPathRunState::containsFileInSyncList(const QString& path) const {
    std::lock_guard<std::mutex> g(mutex_);
    return sync_.contains(path);
}

void OlderPathRunState::releaseRequiredDictionaryForBackup() {
    std::lock_guard<std::mutex> g(mutex_);
    engineOne_.clear();
    engineTwo_.clear();
    sync_.clear();
}

void OlderPathRunState::setPartialNameExclusions(const QStringList& user, const QStringList& propagated) {
    std::lock_guard<std::mutex> g(mutex_);
    userPatterns_ = user;
    propagatedPatterns_ = propagated;
}

void OlderPathRunState::patternReformation() {
    std::lock_guard<std::mutex> g(mutex_);
    userEscaped_.clear();
    propagatedEscaped_.clear();
    for (const QString& p : userPatterns_) userEscaped_ << tarvexExtension::escapedPattern(p);
    for (const QString& p : propagatedPatterns_) propagatedEscaped_ << tarvexExtension::escapedPattern(p);
}

QStringList OlderPathRunState::escapedUserPatterns() const {
    std::lock_guard<std::mutex> g(mutex_);
    return userEscaped_;
}

QStringList OlderPathRunState::escapedPropagatedPatterns() const {
    std::lock_guard<std::mutex> g(mutex_);
    return propagatedEscaped_;
}

void OlderPathRunState::cancelBackupProcess(const QVariant& sender) {
    const Run r = run();
    auto call = [](const auto& f, auto&&... a) {
        if (f) f(a...);
    };
    const QString profile = !r.scheduleProfile.isEmpty() ? r.scheduleProfile
                                                         : (host_.consoleUser ? host_.consoleUser() : QString());
    if (host_.accountKind && host_.accountKind(r.account) == 0) call(host_.stopOnlineEnumeration, r.account, profile);
    call(host_.setPauseState, false);
    call(host_.sendToMonitors, QVariantMap{{"type", "SetResumeState"}, {"data", QVariantMap{{"message", ""}}}}, 8);
    if (r.restore) {
        call(host_.scheduleTrace, QStringLiteral("Start of cancelRestores  "));
        call(host_.daemonSessionLog, QStringLiteral("\nRestore cancelled"));
        call(host_.sessionLog, QStringLiteral("\nRestore operation cancelled by the user"));
        call(host_.summary, QStringLiteral("\nRestore operation cancelled by the user\n"));
    } else {
        call(host_.scheduleTrace, QStringLiteral("Start of cancelBackups  "));
        call(host_.daemonSessionLog, QStringLiteral("\n Backup cancelled"));
        QString log, summary;
        if (sender.typeId() == QMetaType::QString) {
            log = summary = sender.toString();
        } else if (r.backupSetChangedForSchedule && verifyNow_) {
            verifyNow_ = false;
            const QString t = QStringLiteral(
                "Unable to continue the backup operation. Reason : Backup operation cancelled since user clicked on Verify Now button .");
            log = u'\n' + t;
            summary = t + u'\n';
        } else if (r.backupSetChangedForSchedule && excludeModified_) {
            excludeModified_ = false;
            const QString t = QStringLiteral(
                "Unable to continue the backup operation. Reason : Backup operation cancelled since exclude settings are modified.");
            log = u'\n' + t;
            summary = t + u'\n';
        } else if (r.backupSetChangedForSchedule) {
            const QString t = QStringLiteral("Backup operation cancelled since backup set is changed during on going backup");
            log = u'\n' + t;
            summary = t + u'\n';
        } else if (r.diskEjected) {
            log = summary = QStringLiteral("\nLocal backup failed as the target disk was ejected. Load the disk to continue with backup.\n");
        } else {
            log = QStringLiteral("\nBackup operation cancelled by the user");
            summary = QStringLiteral("Backup operation cancelled by the user\n");
        }
        call(host_.sessionLog, log);
        call(host_.summary, summary);
    }
    call(host_.closeProgressWindow);
    const bool one = host_.engineOneRunning && host_.engineOneRunning();
    const bool two = host_.engineTwoRunning && host_.engineTwoRunning();
    if (!one && !two) {
        if (r.restore && !r.searchFinished) call(host_.cancelRestoreSearch);
        call(host_.setRSyncCancelFlag);
        call(host_.scheduleTrace, QStringLiteral("Close Progress window.2"));
        call(host_.closeProgressWindow);
    } else if (r.restore) {
        if (!r.searchFinished) call(host_.cancelRestoreSearch);
        call(host_.setRSyncCancelFlag);
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        cancelled_ = true;
        run_.running = false;
        run_.searchFinished = true;
    }
    call(host_.stopEngines);
    call(host_.resetDatabaseForCancel, r.account, profile);
    call(host_.scheduleTrace, r.restore ? QStringLiteral("End of CancelRestoreProcess  ") : QStringLiteral("End of CancelBackupProcess  "));
    if (!profile.isEmpty()) {
        if (r.restore) {
            call(host_.stopProgressChannel, QStringLiteral("Restore"), QStringLiteral("4"), profile, r.account);
        } else {
            call(host_.stopProgressChannel, QStringLiteral("Backup"), QStringLiteral("2"), profile, r.account);
            call(host_.reportLater, 8000,
                 QVariantMap{{"BackupType", r.localBackup ? "local" : "online"},
                             {"UserName", r.account},
                             {"ChannelType", "Scheduler"},
                             {"Profile", profile}});
        }
    }
}

bool OlderPathRunState::clearTheBackupStatusDueToErrors(int) {
    const Run r = run();
    if ((host_.engineOneRunning && host_.engineOneRunning()) || (host_.engineTwoRunning && host_.engineTwoRunning()) ||
        progressClosed_ || !r.running)
        return false;
    auto call = [](const auto& f, auto&&... a) {
        if (f) f(a...);
    };
    call(host_.daemonTrace, QStringLiteral("Start of clearTheBackupStatusDueToErrors"));
    call(host_.closeOutRun, r.restore);
    const QString text = r.restore || r.destinationNotFound
                             ? QStringLiteral("Unable to continue restore operation. Verify the log information above for more details.")
                             : QStringLiteral("Unable to continue backup operation. Verify the log information above for more details.");
    call(host_.daemonSessionLog, text);
    call(host_.sessionLog, text);
    call(host_.writeSchedulerState, QStringLiteral("0"));
    call(host_.closeProgressWindow);
    call(host_.clearRunMarkers);
    {
        std::lock_guard<std::mutex> g(mutex_);
        run_.running = false;
        progressClosed_ = true;
    }
    call(host_.daemonTrace, QStringLiteral("End of clearTheBackupStatusDueToErrors"));
    return true;
}

bool OlderPathRunState::showProgress() {
    if (host_.preferencesPath.isEmpty()) return false;
    QVariantMap prefs = cx::platform::Plist::readDictionary(host_.preferencesPath);
    if (prefs.value("ShowProgressForScheduledJob").toBool()) return false;
    prefs.insert("ShowProgressForScheduledJob", true);
    return cx::platform::Plist::writeFile(host_.preferencesPath, prefs);
}

}  // namespace cx::scheduler

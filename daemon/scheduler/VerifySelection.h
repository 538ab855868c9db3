#pragma once
// Verification of deduplicating accounts' backup selection: the periodic check
// of every known user's "EnumerationVerifySelectionSettings" (rules "Days",
// "Minutes", "Hours"), the immediate request, and the request that makes a
// local backup give way to the online one.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace cx::scheduler {

struct VerifySelectionHost {
    struct Profile {
        QString name;
        QString home;
    };
    std::function<QList<Profile>()> profiles;
    // Where a home keeps the settings and the last sign-in (default: the path table's keys).
    std::function<QString(const QString& home)> settingsPath, lastLoginPath;
    std::function<bool(const QString& account)> isDedupServer;
    std::function<int(const QString& account)> accountKind;
    std::function<bool(const QString& account, const QString& profile)> isOnlineScheduleBackupRunning;
    // 0 no enumeration object, 1 checksums running, 2 finished.
    std::function<int(const QString& account, const QString& profile)> checksumState;
    std::function<void(const QString& account, const QString& profile)> copyMainDBToCacheDB;
    std::function<void(const QVariantMap& request)> startEnumeration;
    std::function<void(const QVariantMap& details)> stopBackupAndRestartEnumerationAndBackup;
    // The running-jobs plist ("CurrentJobs").
    std::function<QVariantMap()> runningJobs;
    std::function<bool()> isDedupStateChanged;
    std::function<void()> setVerifyNowPressed;
    // The older path's job requests ("checkForBackup"), and a pipeline's local backup stop.
    std::function<void(const QVariantMap& request)> checkForBackup;
    std::function<void(const QString& account, const QString& profile)> stopPipelineLocalBackup;
    // Runs the work after the (scaled) delay.
    std::function<void(qint64 ms, std::function<void()> work)> later;
    std::function<QDateTime()> now;
    // Trace lines (schedule trace, dedup trace).
    std::function<void(const QString&)> scheduleTrace, dedupTrace;
};

class VerifySelection {
public:
    explicit VerifySelection(VerifySelectionHost host) : host_(std::move(host)) {}

    // When the entry's next verification is due; nullopt = never (missing times, unknown rule).
    static std::optional<QDateTime> nextVerification(const QVariantMap& entry);
    void checkForEnumeration();
    void enumerationNowFromSettinginProfile(const QString& account, const QString& profile);
    bool isAnyBackupRinning(const QString& account) const;
    void stopLocalBackupAndStartOnlineBackup(const QString& account, const QString& profile);

    static QString settingsPath(const QString& home);
    static QString lastLoginPath(const QString& home);

private:
    QString settingsOf(const QString& home) const { return host_.settingsPath ? host_.settingsPath(home) : settingsPath(home); }
    QString loginOf(const QString& home) const { return host_.lastLoginPath ? host_.lastLoginPath(home) : lastLoginPath(home); }
    void recordLastEnumeratedTime(const QString& path, const QString& profile, const QString& account);
    VerifySelectionHost host_;
};

}  // namespace cx::scheduler

#pragma once
// The controller's working state, one struct per concern, keeping the field
// names the rest of the daemon uses. Fields shared between threads are atomics
// or sit behind the struct's own lock.
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "daemon/foundation/AtomicText.h"

namespace cx::core {

// Account and profile the controller works for.
struct AccountState {
    // Written at sign-in, read by walk threads through the path table.
    cx::foundation::AtomicText gCaldrixUserName;
    QString guserName;
    QString lastUser;
    QString userNameForValidAccount;
    QString currentDaemonOperationProfile;
    QString userDeviceId;
    QString userServerRoot;
    QString gQuotaServerName;
    // account user + profile -> time of the last "AutoLogin" acted on.
    QHash<QPair<QString, QString>, QDateTime> autoLoginDetails;
    QVariantMap lastLoginDetails;  // the console user's last-login plist (start-up step 29)
};

// Who sits at the console and which profiles the daemon knows. Written by the
// detector thread and read everywhere, so both live behind one lock.
class ConsoleUserState {
public:
    QString mConsoleUserName() const {
        std::lock_guard<std::mutex> g(mutex_);
        return consoleUserName_;
    }
    void setMConsoleUserName(const QString& name) {
        std::lock_guard<std::mutex> g(mutex_);
        consoleUserName_ = name;
    }
    // home folder -> profile name.
    QHash<QString, QString> homeDirProfile() const {
        std::lock_guard<std::mutex> g(mutex_);
        return homeDirProfile_;
    }
    void setHomeDirProfile(QHash<QString, QString> map) {
        std::lock_guard<std::mutex> g(mutex_);
        homeDirProfile_ = std::move(map);
    }
    // Adds home -> profile unless some home already maps to that profile.
    bool addProfileIfMissing(const QString& home, const QString& profile) {
        std::lock_guard<std::mutex> g(mutex_);
        for (const QString& p : homeDirProfile_)
            if (p == profile) return false;
        homeDirProfile_.insert(home, profile);
        return true;
    }

private:
    mutable std::mutex mutex_;
    QString consoleUserName_;
    QHash<QString, QString> homeDirProfile_;
};

// Paths of the daemon's path table looked up once at start-up.
struct CachedPaths {
    QString applicationFilePathSchedulerProgress;
    QString applicationFilePathDaemonPreference;
    QString applicationFilePathLogoutState;
    QString applicationFilePathRoot;
    QString applicationFilePathSessionLogsFolder;
    QString applicationFilePathLogsFolder;
    QString applicationFilePathSchedulerState;
    QString applicationFilePathUninstall;
    QString applicationFilePathSchedulerSettings;
    QString applicationFilePathStatus;
    QString applicationFilePathLDBFolder;
    QString applicationFilePathLDBBGFile;
    QString applicationFilePathMultiplePCState;
};

struct MachineState {
    std::atomic<bool> isMachineAwake{true};
    std::atomic<bool> isNetworkRechable{false};
    std::atomic<bool> isBatteryPresent{false};
    std::atomic<bool> isBatteryBackupStopped{false};
    std::atomic<bool> isDaemonStartedWithin5mins{false};
    std::atomic<bool> isFatFS{false};
    std::atomic<bool> shouldUseWebSocketConnectionForDBReadWrite{true};
    std::atomic<bool> keyChainUnlockEnabled{false};
};

// The scheduled job of the older execution path, as clients are told of it.
struct ScheduledJobState {
    std::atomic<uint32_t> mIsRunning{0};  // the job-running word
    std::atomic<bool> mISCDPBackupRunning{false};
    std::atomic<bool> mISScheduleBackup{false};
    std::atomic<bool> isLessThan3MBBackupStartedSchB{false};
    std::atomic<bool> isPause{false};
    std::atomic<bool> isRetry{false};
    std::atomic<bool> progressStarted{false};
    std::atomic<bool> shouldSendScheduleProgress{false};
    std::atomic<bool> mIsShuttingDown{false};
    // Texts below change with the job; guarded by `lock`.
    mutable std::mutex lock;
    QJsonObject scPausestatedata;
    QString ScheduleOpType;
    QString CurrentSchedulerUser;
    QString mSchedulerState = QStringLiteral("0");
    QString mSessionFilePath;
    QStringList mSelectedFilePaths;
    QSet<QString> ejectedVolumeSetForScheduleBackup;
};

// A power-off question put to the console user. An answer counts only while
// one is asked and not yet expired; the asker sets it, the answer clears it.
class ShutdownQuestionState {
public:
    void ask(qint64 untilMs) {
        std::lock_guard<std::mutex> g(mutex_);
        untilMs_ = untilMs;
    }
    // True once for an answer given before the expiry; the question is then gone.
    bool takeAnswer(qint64 nowMs) {
        std::lock_guard<std::mutex> g(mutex_);
        const bool pending = untilMs_ > 0 && nowMs <= untilMs_;
        untilMs_ = 0;
        return pending;
    }

private:
    std::mutex mutex_;
    qint64 untilMs_ = 0;  // platform-clock milliseconds; 0: nothing asked
};

// Flags the core-operation entrance and the dispatch share.
struct CoreOperationFlags {
    std::atomic<bool> isDedupStateChanged{false};
    std::atomic<bool> shouldUpdateUserType{false};
    std::atomic<bool> isExcludeSettingsModified{false};
    std::atomic<bool> backupWillRestart{false};
    std::atomic<bool> isBackupSetModified{false};
    std::atomic<bool> isVerifyNowButtonPressed{false};
};

// Deduplicating accounts. Each of these names has one store only, so a value
// set anywhere is seen everywhere.
struct DedupState {
    std::atomic<bool> isScheduleBackup{false};
    std::atomic<bool> isChecksumInsertCompleted{false};
    std::atomic<bool> isLinkCreationInProgress{false};
    std::atomic<bool> isFileReadCompleted{false};
    mutable std::mutex lock;
    QVariantList checksumValuesForUpload;
    QVariantList allLinkCreationFileDetails;
    QVariantList allBackupFileDetails;
    QVariantMap checksumInfoDictionary;
    quint64 rowOffset = 0;
};

// Tables and counters start-up sets.
struct StartupState {
    qint64 cleanupFileIndex = 0;
    quint64 kSizeCalculation = 0;
    qint64 filePendingForDelete = 0;
    QString tempPeriodicCleanupFilePath;
    QVariantMap mOperationTypeDict;
    QSet<QString> mFileExtensions;
    QString machineIdMessage;  // left by the machine-identifier check for the traces
    QString lastLoginDetailsPath;
};

}  // namespace cx::core

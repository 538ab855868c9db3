#pragma once
// The older two-engine transfer managers: `ZebOperationManager` for storage-
// server accounts and `RsyncOperationManager` for the older rsync-protocol
// accounts. Both are thin adapters over OlderEngineRun: they turn the
// account's record into the run's settings and answer the controller's
// questions (counters, throttle) from it.
#include <QString>
#include <QStringList>
#include <memory>

#include "daemon/transfer/OlderEngineRun.h"

namespace cx::transfer {

// What a controller knows of the account when it sets a manager up.
struct OlderAccount {
    QString user;             // account user
    QString profile;          // local user
    QString serverName, serverIP, port = QStringLiteral("443");
    QString encodedPassword;  // storage accounts
    QString password;         // rsync accounts
    QString privateKey;       // "" for the default key
    QString mpcName;          // computer folder, without a leading "/"
    QString deviceId;         // deduplicating accounts
    int userType = 0;         // 0 storage, 1-2 deduplicating, 3 rsync
    bool isStorageAccount = true;
    bool isBusinessAccount = false;  // no quota pre-check
};

class OlderOperationManager {
public:
    virtual ~OlderOperationManager() = default;

    void setDelegate(OlderOperationDelegate* d) { delegate_ = d; }
    void setUserobject(const OlderAccount& account) { account_ = account; }
    void setExecutorPath(const QString& path) { executor_ = path; }
    void setDestinationPath(const QString& path) { destination_ = path; }
    void setFileFolderSetForOperation(const QStringList& set) { set_ = set; }
    void setExclusionRules(const OlderExclusionRules& rules) { exclusions_ = rules; }
    // A local or Wi-Fi device backup: the files go in the portable layout below
    // this computer folder on the drive, and the run keeps its own engines' folder.
    void setLocalBackupDestination(const QString& computerFolder) { localDestination_ = computerFolder; }
    bool isLocalBackup() const { return !localDestination_.isEmpty(); }
    // The local destination is a FAT drive (files of 4 GiB or more are skipped).
    void setIsFatFS(bool fat) { isFat_ = fat; }
    // Throttle percentage in force ("100" when none is set) and its key.
    void setThrottle(const QString& value, const QString& key) { throttle_ = value, throttleKey_ = key; }
    void initBandwidthThrottle() {
        if (delegate_) delegate_->bandwidthThrottleValueDidChanged(throttle_, throttleKey_);
    }
    QString getBandwidthThrottleVale() const { return throttle_; }

    // Starts the two engines over the set; false when the settings are unusable.
    bool startBackup(QString* error);
    void pause(bool paused) {
        if (run_) run_->pause(paused);
    }
    void CancelBackupProcess() {
        if (run_) run_->stop();
    }
    bool isRunning() const { return run_ && run_->isRunning(); }

    // Result object of the completion callbacks.
    qint64 incSuccessFileCount() const { return run_ ? run_->alreadyPresent() : 0; }
    qint64 succesFileCount() const { return run_ ? run_->succeeded() : 0; }
    qint64 failureFileCount() const { return run_ ? run_->failed() : 0; }
    qint64 filesConsideredForBackup() const { return run_ ? run_->filesConsidered() : 0; }
    quint64 mTotalBackedupSize() const { return run_ ? run_->bytes() : 0; }
    const OlderEngineRun* run() const { return run_.get(); }

protected:
    // The run's settings for this kind of account.
    virtual bool settings(OlderRunSettings& s, QString* error) const = 0;
    bool commonSettings(OlderRunSettings& s, QString* error) const;

    OlderOperationDelegate* delegate_ = nullptr;
    OlderAccount account_;
    bool isFat_ = false;
    QString executor_, destination_, localDestination_, throttle_ = QStringLiteral("100"), throttleKey_ = QStringLiteral("BandwidthThrottleKey");
    QStringList set_;
    OlderExclusionRules exclusions_;
    std::unique_ptr<OlderEngineRun> run_;
};

class ZebOperationManager : public OlderOperationManager {
protected:
    bool settings(OlderRunSettings& s, QString* error) const override;
};

class RsyncOperationManager : public OlderOperationManager {
protected:
    bool settings(OlderRunSettings& s, QString* error) const override;
};

}  // namespace cx::transfer

#pragma once
// One upload of a list of files with the transfer utility, as a single command:
// the names in the source list are relative to the backup-set folder, the run's
// errors are appended to the error file, and the run succeeded when the utility
// ended with status 0 and left that file empty. Side files, thumbnails and the
// older upload path all use it; one object serves one run at a time.
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>

#include "daemon/transfer/CxCommandExcecuter.h"

class Backup;

class BackupDelegate {
public:
    virtual ~BackupDelegate() = default;
    // The run failed; `errors` is what the utility wrote (or why it could not start).
    virtual void backupDidFailWithErrors(Backup* runner, const QString& errors) {}
};

class Backup {
public:
    enum BackupType { kOnlineBackup = 0, kLocalBackup = 1 };

    // initWith:UserName:Password:Port:ServerIP:ErrorFiles:BackupSetPath:ServerPath:IsSSL:IsZebUser:IsDefaultKey:privateKeyPath:backupType:
    Backup(const QString& executorPath, const QString& userName, const QString& password, const QString& port,
           const QString& serverIP, const QString& errorFile, const QString& backupSetPath, const QString& serverPath,
           bool isSSL, bool isZebUser, bool isDefaultKey, const QString& privateKey, BackupType backupType);
    ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    void SetDelegate(BackupDelegate* delegate) { delegate_ = delegate; }
    void setUploadLogFlag(bool on) { uploadLog_ = on; }
    void setThumbnailUploadFlag(bool on) { thumbnail_ = on; }
    void setNewServerIP(const QString& ip) { newServerIP_ = ip; }
    void setNickName(const QString& name) { nickName_ = name; }
    void setDeviceID(const QString& id) { deviceID_ = id; }

    // 0 when the utility ended without an error; -1 when it failed, could not
    // start, or a run of this object is still going (no second child then).
    int BackupDataServerPath(const QString& sourceList, const QString& serverPath);

    bool isRunning() const { return running_.load(); }
    // Ends the running child, if any (from any thread).
    void stopProcess();

    // What the last run was given and what it reported (diagnosis, tests).
    QStringList lastArguments() const;
    QString lastErrors() const;

private:
    QStringList buildArguments(const QString& sourceList, const QString& serverPath, const QString& outFile) const;

    QString executorPath_, userName_, password_, port_, serverIP_, errorFile_, backupSetPath_, serverPath_;
    bool isSSL_, isZebUser_, isDefaultKey_;
    QString privateKey_;
    BackupType backupType_;
    bool uploadLog_ = true;
    bool thumbnail_ = false;
    QString newServerIP_, nickName_, deviceID_;
    BackupDelegate* delegate_ = nullptr;

    std::atomic<bool> running_{false};
    mutable std::mutex lock_;  // the child runner and the last-run record
    CxCommandExcecuter* current_ = nullptr;
    QStringList lastArguments_;
    QString lastErrors_;
};

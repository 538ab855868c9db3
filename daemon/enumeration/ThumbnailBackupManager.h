#pragma once
// Sends one folder of generated thumbnails to the account through the
// single-command uploader in its thumbnail mode: lists the thumbnail files into
// "source.txt", tries the upload up to five times with a 5-s wait after each
// failure, records whether it succeeded and tells its delegate.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <mutex>

class ThumbnailBackupManager;

class ThumbnailBackupManagerDelegate {
public:
    virtual ~ThumbnailBackupManagerDelegate() = default;
    virtual void didThumbnailBackupStarted(ThumbnailBackupManager*) {}
    virtual void didThumbnailBackupFinished(ThumbnailBackupManager*) {}
};

class ThumbnailBackupManager {
public:
    static constexpr int kMaxAttempts = 5;
    static constexpr int kRetryWaitMs = 5000;

    ThumbnailBackupManager() = default;

    // Lists, uploads and reports on the calling thread.
    void backupFolderTo(const QString& folder, const QString& destination);
    void backupImageList(const QVariantMap& job);
    static bool isDirectory(const QString& path);
    // The lines of the source list for a folder ("/" + path relative to it).
    QStringList sourceLinesForFolder(const QString& folder) const;

    void setBackupDelegate(ThumbnailBackupManagerDelegate* d) { delegate_ = d; }
    void SetUserName(const QString& v) { userName_ = v; }
    void SetPassword(const QString& v) { password_ = v; }
    void SetServerIP(const QString& v) { serverIP_ = v; }
    void setNewServerIP(const QString& v) { newServerIP_ = v; }
    void SetPortStr(const QString& v) { port_ = v; }
    void SetZebUser(bool) { isZebUser_ = true; }  // switches it on, whatever the argument
    void SetDefaultKeyFlag(bool v) { isDefaultKey_ = v; }
    void SetPrivateKeyPath(const QString& v) { privateKey_ = v; }
    void SetExecutorPath(const QString& v) { executorPath_ = v; }
    void setSyncFolderPath(const QString& v) { syncFolderPath_ = v; }
    void setDeviceID(const QString& v) { deviceID_ = v; }
    void setBackupSuccessStatus(bool v) { backupStatus_ = v; }
    // Account kind of the user: 1 and 2 deduplicate (server path "/", nick name from the destination).
    void setAccountKind(int kind) { accountKind_ = kind; }
    void setUploadCanceled(bool v) { isUploadCanceled_ = v; }

    QString UserName() const { return userName_; }
    QString ServerIP() const { return serverIP_; }
    QString newServerIP() const { return newServerIP_; }
    QString portString() const { return port_; }
    bool isZebUser() const { return isZebUser_; }
    bool isDefaultKey() const { return isDefaultKey_; }
    QString privateKeyPath() const { return privateKey_; }
    QString exePath() const { return executorPath_; }
    QString syncFolderPath() const { return syncFolderPath_; }
    QString deviceID() const { return deviceID_; }
    bool isBackupSuccess() const { return backupStatus_; }
    // Runs of the utility made by the last upload (diagnosis, tests).
    int lastAttempts() const { return lastAttempts_; }

private:
    ThumbnailBackupManagerDelegate* delegate_ = nullptr;
    QString userName_, password_, serverIP_, newServerIP_, port_, privateKey_, executorPath_;
    QString syncFolderPath_ = QStringLiteral("/");
    QString deviceID_;
    bool isZebUser_ = false, isDefaultKey_ = false;
    int accountKind_ = 0;
    std::atomic<bool> backupStatus_{false};
    std::atomic<bool> isUploadCanceled_{false};
    int lastAttempts_ = 0;
};

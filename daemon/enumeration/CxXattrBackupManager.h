#pragma once
// Extended attributes of a backup database's items carried beside a backup:
// saved into side files ".__<name>.idxlist" (the item's own attributes under
// its own name, those of its direct entries under theirs), uploaded through
// the single-command uploader, and put back after a restore.
//
// The shared manager keeps the account a caller sets, but every upload takes
// its own copy of it when it starts, so a job never sends with the account of
// a later caller.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

struct XattrAccount {
    QString userName, password, serverIP, portStr, privateKeyPath, executorPath, newServerIP;
    bool isZebUser = false;
    bool isDefaultKey = false;
    bool isLocalBackup = false;
};

class CxXattrBackupManager {
public:
    static constexpr int kMaxAttempts = 5;
    // Side files larger than this are not read back.
    static constexpr qint64 kMaxSideFileBytes = 16 * 1024 * 1024;

    static CxXattrBackupManager* SharedCxXattrBackupManager();
    CxXattrBackupManager();
    ~CxXattrBackupManager();
    CxXattrBackupManager(const CxXattrBackupManager&) = delete;
    CxXattrBackupManager& operator=(const CxXattrBackupManager&) = delete;

    void SetUserName(const QString& v);
    void SetPassword(const QString& v);
    void SetServerIP(const QString& v);
    void SetPortStr(const QString& v);
    void SetZebUser(bool);  // switches it on, whatever the argument
    void SetDefaultKeyFlag(bool v);
    void SetPrivateKeyPath(const QString& v);
    void SetExecutorPath(const QString& v);
    void setNewServerIP(const QString& v);
    void setMIsLocalBackup(bool v);
    void setMMainController(QObject* c);
    QString UserName() const;
    QString ServerIP() const;
    QString portString() const;
    bool isZebUser() const;
    bool isDefaultKey() const;
    QString privateKeyPath() const;
    QString exePath() const;
    QString newServerIP() const;
    bool mIsLocalBackup() const;
    XattrAccount account() const;

    struct StoreResult {
        bool ok = false;         // the folder could be listed
        int sideFiles = 0;
        int failedSideFiles = 0;
        QString why;
    };
    // `localUser`: whose rights read the items ("" = the daemon's own).
    StoreResult storeXattributesForTimeMachineInFile(const QString& folder, const QString& sideFileFolder,
                                                     const QString& localUser = QString());

    // Lists the side files into "source.txt" and uploads them on a thread of
    // the manager's own with a copy of the current account; returns at once.
    void backupFileTo(const QString& folder, const QString& destination);
    // The upload itself: at most five attempts; 0 on success, -1 otherwise.
    int backupXattributeList(const QVariantMap& job, const XattrAccount& account);
    // Waits for every upload started so far.
    void waitForUploads();
    // Ends the running uploads (no further attempt) and waits for them.
    void stopUploads();

    struct ResetResult {
        bool ok = false;         // the folder could be listed
        int sideFiles = 0;       // side files read
        int applied = 0;         // attributes written
        int failed = 0;          // attributes whose write failed (their side file is kept)
        QStringList refused;     // refused names and side files, with the reason
    };
    ResetResult resetXattributesForTimeMachine(const QString& folder, const QString& localUser = QString());

    static QString sideFileName(const QString& itemName) { return QStringLiteral(".__%1.idxlist").arg(itemName); }

private:
    struct Upload;
    mutable std::mutex lock_;
    XattrAccount account_;
    QObject* mainController_ = nullptr;  // kept, not used
    std::vector<std::unique_ptr<Upload>> uploads_;
    std::atomic<bool> stopping_{false};
};

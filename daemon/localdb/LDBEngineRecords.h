#pragma once
// Files the older execution path's engines report as transferred, written in
// batches into the local databases: journals in the destination's database
// folder (local backups), the destination's keyed database directly
// (deduplicating local backups), or one older-form journal per engine beside the
// account's older database (online backups of ordinary accounts). Also the
// applications' "DeleteFilesFromDB" for local and express destinations.
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <mutex>

namespace cx::localdb {

class CxDatabaseWrapper;
class LocalCxDatabaseWrapper;

// The running job as the records need it.
struct EngineRecordJob {
    bool isLocalBackup = false;
    QString destination;     // destination folder of a local backup
    QString volume;          // volume of the running local backup (writes wait while it is unmounted)
    QString account;         // the daemon's account
    bool dedup = false;      // the account deduplicates
    bool smallFilePass = false;   // the small-file pass of a Wi-Fi backup runs
    bool makerWifiDevice = false; // the destination is the maker's Wi-Fi device
    QString backupTimestamp; // "BKPTimestamp" of the account ("" -> now)
};

class LDBEngineRecords {
public:
    static constexpr int kLocalBatch = 5000, kOnlineBatch = 1000, kSmallFileBatch = 1000, kDedupBatch = 3;

    LDBEngineRecords();
    ~LDBEngineRecords();
    void setJob(const EngineRecordJob& job);

    // Record keys: "LDBFilePath", "LDBFileSize", the path itself (version),
    // "folderID", "mpcName", "encFilename", "checkSum". An empty record only flushes.
    void insertRecordforEngineflush(const QVariantMap& record, int engine, bool flush);
    void insertRecordinLocalDBforEngineflush(const QVariantMap& record, bool flush);
    void insertRecordInDB();
    void commitEngine1Files();
    void commitEngine2Files();
    void unInitializeDatabaseForEngine(int engine);

    QString journalPathOfEngine(int engine) const;  // online journals (".progress" while open)
    int wifiIndex() const { return wifdAzedozIndex_; }

private:
    QString localFolder() const;
    void openLocalJournal();
    void commitOnline(int engine);
    QVariantList localRow(const QVariantMap& r) const;
    QVariantList dedupRow(const QVariantMap& r) const;
    QVariantList onlineRow(const QVariantMap& r, const QString& stamp, int engine) const;

    mutable std::recursive_mutex mLocalBackupLock;
    EngineRecordJob job_;
    QVariantList engine1_, engine2_;
    bool list1_ = false, list2_ = false;
    std::unique_ptr<LocalCxDatabaseWrapper> local_;
    std::unique_ptr<CxDatabaseWrapper> online1_, online2_;
    QString mdbFilePath1, mdbFilePath2;
    int wifdAzedozIndex_ = -1;
};

// "DeleteFilesFromDB" with "Location" "Local" or "Express": pending journals of
// the destination's database folder are applied (waiting for a running merge),
// then the paths are removed. `profileHome` is the home of the request's "Profile".
// False (traced) when the request cannot be served.
bool deleteRecordInLocalDB(const QVariantMap& data, bool express, const QString& profileHome, bool dedup,
                           QString* why = nullptr);

}  // namespace cx::localdb

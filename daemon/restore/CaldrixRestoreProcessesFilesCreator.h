#pragma once
// Turns a restore request into the engines' input lists: reads the restore set,
// searches its folders (utility or local database), makes one line per file,
// leaves out items a restore to the original location may not write, and
// splits the lines over two alternating lists of at most 999 paths.
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/operations/CaldrixCoreOperationManager.h"
#include "daemon/restore/CaldrixRestorePathRestrictions.h"
#include "daemon/restore/CaldrixRestoreSearchController.h"

namespace cx::restore {

extern const char kRelativeListMarker[];

class CaldrixRestoreManager;

class CaldrixRestoreProcessesFilesCreator : public CaldrixOperationProcessesFilesCreator {
public:
    struct Settings {
        int operationType = 2, operationDetailedType = 2, serverType = 0;
        bool isRTOEnabled = false;
        QString serverRoot;   // local restores of deduplicating accounts
        QString profile;
        qint64 versionForRestore = 0;
        int versionRestoreType = 0;
        QString versionFileName;
        double versionSizeInBytes = 0;
        QString localDatabasePath;  // local restores
        bool quickSearch = false;
        RestoreSearchSettings search;
    };

    explicit CaldrixRestoreProcessesFilesCreator(Settings s);
    ~CaldrixRestoreProcessesFilesCreator() override;

    // Entries of the restore set ({"FileName", "FileType", "fileSize", "fileVersion"}).
    void setRestorSetWithFetchedDetailsOrFilesforFilesSizes(const QVariantList& entries);
    void startProcessFileCreation(CaldrixCoreOperationManager* manager) override;
    void stopProcessFileCreation() override;
    // Runs the whole creation on the calling thread (the start uses a thread of its own).
    void run();

    bool isPathNotExists() const { return restrictions_.isPathNotExists(); }
    bool isSystemFilesSelected() const { return restrictions_.isSystemFilesSelected(); }
    bool isCloudPathsSelected() const { return restrictions_.isCloudPathsSelected(); }
    quint64 totalFilesConsidered() const { return totalFilesConsidered_.load(); }
    QStringList operationSet() const { return operationSet_; }
    // The engine lists written so far (index -> lines), for tests.
    qint64 processFilesCreatedCount() const { return processFilesCreatedCount_.load(); }

    // Line making (public for tests).
    void splitFileListWithFilesArray(QStringList paths);
    QString versionedName(const QString& name, qint64 latestVersion) const;

    // The manager (or a test) hears about lists, notes and the end here.
    struct Sink {
        std::function<void(qint64 index, quint64 files, quint64 bytes)> listWritten;
        std::function<void(const QString& note)> skipNote;
        std::function<void(const CaldrixOperationErrorDataModel& e)> fileError;  // type 1 ends the restore
        std::function<void(const QVariantMap& details)> completed;
        // A list that could not be written: its files failed, no engine runs it;
        // the considered figures since the last list as for listWritten.
        std::function<void(quint64 failedFiles, quint64 files, quint64 bytes, const QString& reason)> listFailed;
    };
    void setSink(Sink s) { sink_ = std::move(s); }
    void setPathForOperationFolder(const QString& p) { pathForOperationFolder_ = p; }

private:
    void onlineFlow();
    void localFlow();
    bool searchOnlineFolder(const QString& folder);
    void addOnlineRows(const QVariantList& rows);
    void addLocalRows(const QVariantList& rows);
    void flushPending(bool all);
    void complete(const QString& errorString = {});
    void completeWithNoFiles();
    void fail(const QString& reason);
    void writeList(QStringList& list, const QString& snapshotLine);
    QString firstLine(bool relative) const;
    void note(const QString& n);

    Settings s_;
    Sink sink_;
    CaldrixRestorePathRestrictions restrictions_;
    std::unique_ptr<CaldrixRestoreSearchController> search_;
    QString pathForOperationFolder_;
    QStringList fileRestoreSet_, folderRestoreSet_, operationSet_;
    std::mutex lock_;
    QStringList searchedFilePath_;
    QString currentPathForSearch_;
    std::atomic<quint64> totalFilesConsidered_{0}, totalFileSizeConsidered_{0};
    std::atomic<qint64> processFilesCreatedCount_{0};
    std::atomic<bool> shouldStop_{false};
    bool endedWithCriticalError_ = false;
    quint64 reportedFiles_ = 0, reportedBytes_ = 0;
    std::thread thread_;
};

}  // namespace cx::restore

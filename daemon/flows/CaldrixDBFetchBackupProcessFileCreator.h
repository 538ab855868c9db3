#pragma once
// Writes the engine input lists of a database-driven backup: pages of the
// backup-set database by row id while the enumeration may still fill it,
// batches of 4000 records, four lists balanced by bytes.
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "daemon/flows/CaldrixBackupProcessesFilesCreator.h"
#include "daemon/flows/CaldrixEngineFileLists.h"

namespace cx::backupsetdb {
class DataBaseController;
}

namespace cx::flows {

class CaldrixDBFetchBackupProcessFileCreator : public CaldrixBackupProcessesFilesCreator {
public:
    // One page above a row id: "AllFiles", "SYNC_TOTAL_FILE_COUNT", "TOTAL_FILE_SIZE", "ROW_ID".
    using PageSource = std::function<QVariantMap(quint64 offset)>;
    using Test = std::function<bool()>;

    // The pauses that keep the loop from competing with the enumeration (ms).
    // The page and full-list pauses are taken only while the walk still fills
    // the table, the empty-page pause only while waiting for it; the paused
    // poll always. With `fixed` every pause is taken as configured.
    struct Pauses {
        qint64 afterPageMs = 2000;
        qint64 afterEmptyPageMs = 1000;
        qint64 afterFullFileMs = 3000;
        qint64 pausedPollMs = 2000;
        bool fixed = false;
    };
    // The pauses of the pacing plist ("FileEnumerationSettings"): "dbpagedelay",
    // "dbemptypagedelay", "dbfulllistdelay", "dbpausedpolldelay" in seconds;
    // a missing, negative or unreadable value keeps its default. "fixedpauses"
    // (cx::foundation::fixedPausesWanted) gives `fixed`.
    static Pauses pausesFromSettings();

    void setPageSource(PageSource s) { pageSource_ = std::move(s); }
    // Enumeration and checksums complete (readiness).
    void setReadinessTest(Test t) { isEnumerationChecksumComplete_ = std::move(t); }
    void setEnumerationInProgressTest(Test t) { isEnumerationInProgress_ = std::move(t); }
    // The operation must end (stopped, failed, completed, error code set).
    void setExitTest(Test t) { shouldExitBackup_ = std::move(t); }
    void setPausedTest(Test t) { isPaused_ = std::move(t); }
    // Lists written that no engine has taken yet. Given, a pause that spares
    // the walk is taken only while engines have such a list to work on, and
    // ends when they have none: engines never wait for a pause.
    void setListsWaitingSource(std::function<qint64()> s) { listsWaiting_ = std::move(s); }
    // Counts of the whole set once readiness is reached: {"fileCount", "fileSize"}.
    void setCountsSource(std::function<QVariantMap()> s) { countsSource_ = std::move(s); }
    void setPauses(const Pauses& p) { pauses_ = p; }
    const Pauses& pauses() const { return pauses_; }
    void setNonSyncFileCount(quint64 n) { nonSyncFileCount_ = n; }

    void startProcessFileCreation() override;
    void stopProcessFileCreation() override;
    void fetchRecordsFromDBAndCreateFileList();
    // Records of one batch to lines over four lists.
    void splitFileListWithFilesArray(const QVariantList& records);
    bool writeFileForEngineWithFileListwithFileIndexwithFileName(const QStringList& list, quint64 index,
                                                               const QString& name) override;

    quint64 rowOffset() const { return rowOffset_; }
    quint64 skippedFileCount() const { return skippedFileCount_; }

    // The page source of a database controller for the profile's "Online" set.
    static PageSource pageSourceForDataBaseController(cx::backupsetdb::DataBaseController* db, const QString& profile,
                                                      int serverType, bool nonSync);

private:
    // whileWalking: the pause ends early when the walk does, or when the engines run out of lists.
    void pause(qint64 ms, bool whileWalking = false) const;
    bool enginesHaveWork() const;
    // Whether a walk of the set is still writing the table (or its checksums).
    bool walkStillFilling() const;
    // A pause that only spares the running walk: not taken, or cut short, once it has ended.
    void pauseForWalk(qint64 ms) const;
    void takeCounts();
    bool exitNow() const;

    PageSource pageSource_;
    Test isEnumerationChecksumComplete_, isEnumerationInProgress_, shouldExitBackup_, isPaused_;
    std::function<QVariantMap()> countsSource_;
    std::function<qint64()> listsWaiting_;
    Pauses pauses_;
    quint64 nonSyncFileCount_ = 0, rowOffset_ = 0, skippedFileCount_ = 0;
    QVariantList backupArray_;
    bool isFileListCreatedForbackup_ = false;
    bool isBackupInitiatedWhenEnumInProgress_ = false;
    bool totalSizeCalculationUpdated_ = false;
};

}  // namespace cx::flows

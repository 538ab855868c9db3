#pragma once
// The backup-set database controller of one account user on one profile: the
// main database, its cache copy, the clean-up database and (new layout) the
// continuous-protection database, each behind a database queue, plus the two
// width-1 operation queues that run queued and waited calls. Schema and keys:
// docs/backupset-db.md.
//
// Kinds of call: "queued" and "waited" calls run on backgroundQueue and block the
// caller on a condition until their operation ran or was cancelled; "direct"
// reads and writes run at once on the main database queue. Failures are values:
// empty results, false.
#include "daemon/backupsetdb/BackupSetSchema.h"
#include "daemon/backupsetdb/ChecksumRow.h"
#include "daemon/backupsetdb/DatabaseFolder.h"
#include "daemon/backupsetdb/DatabaseKeys.h"
#include "daemon/backupsetdb/DatabaseQueue.h"
#include "daemon/backupsetdb/FileRecords.h"
#include "common/platform/SerialQueue.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace cx::backupsetdb {

struct DataBaseControllerSettings {
    // The key of every database of the account; supplied by the caller from the
    // account's key material, never built into the program.
    QByteArray databaseKey;
    // Home folder of the profile: fills the folder templates of the path table.
    QString profileHome;
    // The account kind of the controller's user (the registry's typeOfUser).
    std::function<int()> typeOfUser;
    // A number that moves whenever the registry's record of account kinds
    // changes. Given, the kind is read once and kept until this number moves
    // or refreshAccountType() is called (each walk does); empty, the kind is
    // asked at every use.
    std::function<quint64()> accountKindStamp;
    // Whether an enumeration of the user and profile runs for a backup type.
    std::function<bool(const QString& backupType)> isEnumerationInProgress;
    // The computer-folder name of the account (production layout).
    std::function<QString()> currentMPCName;
    // Owner of the root folder row of the production layout; empty = host name.
    QString machineName;
    // Database folders; empty = the path table ("LDB_NEW_Folder", "LDB_PROD_Folder",
    // "LDB_NEW_DEDUP" for the downloaded account database).
    QString newLayoutFolder;
    QString productionFolder;
    QString accountDbFolder;
    // Pauses inside long transactions, in milliseconds (scaled by the platform clock).
    // Taken only while a walk of the set fills the table and other work waits
    // for the database, or always when fixed pauses are asked for.
    int cachePauseMs = 50;
    int batchPauseMs = 50;
    int enumerationPauseMs = 100;
    int enumerationSlowPauseMs = 1000;
    // Whether every pause above is taken as configured ("fixedpauses" of the
    // pacing settings). Empty = cx::foundation::fixedPausesWanted().
    std::function<bool()> fixedPausesWanted;
    // Removes a database file with its -wal/-shm companions; replaceable so that
    // tests can make a removal fail. Empty = cx::sql::Database::removeFiles.
    std::function<bool(const QString& path, QString* error)> removeDatabaseFiles;
    // The same removal in the account database of the server side (plain form:
    // production false, computer name empty). Empty = not handed on.
    std::function<void(const QStringList& paths, const QString& profile, const QString& backupType,
                       const QString& mpcName, bool production)>
        removeFromAccountDatabase;
    // Pause every 500 rows of a periodic page, in milliseconds (platform clock).
    int cleanupPagePauseMs = 5;
};

class DataBaseController {
public:
    // initWithUserName:andProfileName: — opens nothing yet.
    DataBaseController(const QString& userName, const QString& profileName, DataBaseControllerSettings settings);
    ~DataBaseController();
    DataBaseController(const DataBaseController&) = delete;
    DataBaseController& operator=(const DataBaseController&) = delete;

    // ------------------------------------------------------------ lifecycle
    // Sets the paths, moves a main file without clean-up file to the clean-up
    // path, refreshes the cache copy, opens the main (WAL), CDP and clean-up
    // databases and creates missing tables. False with lastOpenError() when a
    // database cannot be opened (wrong key, bad name, unreadable file); nothing
    // on disk is removed then.
    bool initializeMainDataBase(bool isNewLayout);
    QString lastOpenError() const;
    bool stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(
        bool newBucketOrAdoption, bool skipDBRemovable);
    void recreateMainDB();
    void recreateCleanupDB();
    void recreateTempCDPDB();
    bool deleteAllRecordsforProfileNameforBackupType(const QString& profile, const QString& backupType);
    void deleteOldTables();
    bool deleteMissingFilePathsBeforeBackupforProfileNameforBackupType(const QStringList& paths,
                                                                       const QString& profile,
                                                                       const QString& backupType);
    bool deleteRecordswithFilePathsforProfileNameforBackupType(const QStringList& paths, const QString& profile,
                                                               const QString& backupType);
    QVariantList getSyncStatusForMissingFilePathsforProfileforBackupType(const QStringList& paths,
                                                                        const QString& profile,
                                                                        const QString& backupType);
    bool deleteFilesFromFileTableWithFilePathswithProfilewithDBforBackupType(const QStringList& paths,
                                                                             const QString& profile,
                                                                             cx::sql::Database& db,
                                                                             const QString& backupType);
    bool addRootToZebUserFolderforProfileNameforBackupType(const QString& profile, int kind);

    // ------------------------------------------------------------ properties
    QString userName() const { return userName_; }
    QString profileName() const { return profileName_; }
    QString dbPath() const;
    QString dbPath_Prev() const;
    QString cleanupDBPath() const;
    QString cdpDbPath() const;
    std::shared_ptr<DatabaseQueue> qbaseq() const;
    std::shared_ptr<DatabaseQueue> qbaseq_prev() const;
    std::shared_ptr<DatabaseQueue> cleanupQbaseQ() const;
    std::shared_ptr<DatabaseQueue> cdpQbaseQ() const;
    bool shouldStopDBOperation() const { return shouldStopDBOperation_; }
    void setShouldStopDBOperation(bool v) { shouldStopDBOperation_ = v; }
    bool shouldStopCleanupDBOperation() const { return shouldStopCleanupDBOperation_; }
    QStringList filesFailToUpdate() const;
    QString accountDBPath() const;

    // ------------------------------------------------------------ keys
    QString getBackupsetStringWithBackupTypeprofile(const QString& backupType, const QString& profile) const;
    static bool containsLinkUnSupportedChars(const QString& path);

    // ------------------------------------------------------------ checksum work lists
    QVariantList fetchFilesFromDBForCheckSumCalculationWithOffSetforProfileforBackupTypewithBackupStatus1(
        quint64 offset, const QString& profile, const QString& backupType, bool unused = false);
    QVariantList fetchFilesFromDBForCheckSumCalculationWithOffSetForDedupforProfileforBackupTypeforDirIDs(
        quint64 offset, const QString& profile, const QString& backupType, const QMap<QString, QString>& dirIds);
    bool updateConsideredInTvfileBasedOnBackupStatusForProfileforBackupType(const QString& profile,
                                                                            const QString& backupType);
    bool updateConsideredBasedOnBackupStatusForProfilewithDBforBackupType(const QString& profile,
                                                                          cx::sql::Database& db,
                                                                          const QString& backupType);
    bool setConsideredForFilePathsforProfileNameforBackupType(const QStringList& paths, const QString& profile,
                                                              const QString& backupType);
    bool updateConsideredOfFilePathsforProfilewithDBforBackupType(const QStringList& paths, const QString& profile,
                                                                  cx::sql::Database& db,
                                                                  const QString& backupType);

    // ------------------------------------------------------------ counts and sizes
    int getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType(const QString& profile,
                                                                          const QString& backupType);
    int getEmptyChecksumTotalFileCountForProfileforBackupType(const QString& profile, const QString& backupType);
    int getTotalFileCountNotConsideredForProfileforBackupType(const QString& profile, const QString& backupType);
    QVariantMap getFileCountAndFileSizeForProfileforBackupType(const QString& profile, const QString& backupType);
    QVariantMap getFileCountAndFileSizeForProfileCDPDedupforBackupType(const QString& profile,
                                                                      const QString& backupType);
    QVariantMap getSyncCountAndFileSizeForProfileforBackupType(const QString& profile, const QString& backupType);
    QVariantMap getNonSyncCountAndFileSizeForProfileforBackupType(const QString& profile, const QString& backupType);
    QVariantMap getSyncCountAndFileSizeForProfileCDPDedupforBackupType(const QString& profile,
                                                                      const QString& backupType);
    QVariantMap getNonSyncCountAndFileSizeForProfileCDPDedupforBackupType(const QString& profile,
                                                                         const QString& backupType);
    QVariantMap getSyncCountAndFileSizeFromSyncModuleForProfileforBackupType(const QString& profile,
                                                                            const QString& backupType);
    QVariantList getSyncFileDetailsForProfileforBackupType(const QString& profile, const QString& backupType);
    QStringList fetchFilesfailedToBackupForProfile(const QString& profile);
    QStringList fetchFilesfailedForConsideredFileForProfile(const QString& profile);

    // ------------------------------------------------------------ same-file search
    // input[0]: map absolute path -> comparison key. nil (invalid QVariant) when
    // the cache database is not open or the operation was cancelled.
    QVariant searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(const QVariantList& input,
                                                                            const QString& profile,
                                                                            const QString& backupType);
    QVariantMap executeSearchIfFileWithSameLMDAndSizeExistsforProfilewithDBforBackupType(
        const QVariantMap& pathToKey, const QString& profile, cx::sql::Database& db, const QString& backupType);
    void insertFolderNameInDBWithNameinDB(const QString& folder, cx::sql::Database& db);
    QString fetchDiridForParentFolderNamewithDB(const QString& folder, cx::sql::Database& db);

    // ------------------------------------------------------------ checksum table
    QVariantMap fetchSingleFileWithChecksumsInfoforProfileNameforBackupType(const QStringList& checksums,
                                                                           const QString& profile,
                                                                           const QString& backupType);
    QVariantList fetchAllFilesForMultipleChecksumsforProfileNameforBackupType(const QStringList& checksums,
                                                                             const QString& profile,
                                                                             const QString& backupType);
    QVariantList fetchZeroKBFilesForProfileNameforBackupType(const QString& profile, const QString& backupType);
    bool insertChecksumIntvchecksumForProfileNameforBackupType(const QString& profile, const QString& backupType);
    bool updateChecksumTableForProfileforBackupTypewithData(const QString& profile, const QString& backupType,
                                                            const QStringList& checksums);
    QStringList fetchCheckSumWithOffSetforProfileforBackupType(int offset, const QString& profile,
                                                               const QString& backupType);
    void setConsideredForChecksumsforProfileNameforBackupTypecheck(const QStringList& checksums,
                                                                   const QString& profile,
                                                                   const QString& backupType, bool value);
    bool updateConsideredForChecksumsforProfilewithDBforBackupTypecheck(const QStringList& checksums,
                                                                        const QString& profile,
                                                                        cx::sql::Database& db,
                                                                        const QString& backupType, bool value);
    void setConsideredInTvchecksumAsValueForFilePathforProfileNameforBackupType(bool value, const QString& path,
                                                                                const QString& profile,
                                                                                const QString& backupType);
    bool deleteRecordsFromChecksumForProfileforBackupType(const QString& profile, const QString& backupType);

    // ------------------------------------------------------------ checksum rows (typed)
    // The rows of a checksum run, of the cache lookup or of names that cannot
    // travel in a list, each written once with what is known of it: one
    // transaction, statements prepared once, typed values. Same rules as the
    // record writer above (a row that exists is updated; a newer date makes it
    // due again).
    bool writeChecksumRowsforProfileNameforBackupType(const std::vector<ChecksumRow>& rows, const QString& profile,
                                                      const QString& backupType, bool newLineType, bool fromCacheDB);
    // Around the checksum pass of a walk into an empty table: the checksum and
    // full-path seek id indexes (random keys, a page written per row) are set
    // aside and built once from the finished rows. The restore is harmless
    // when nothing was set aside; a database left without them gets them back
    // at its next open.
    bool setAsideChecksumIndexes();
    bool restoreChecksumIndexes();

    // ------------------------------------------------------------ file records
    bool insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        const QVariantList& records, const QString& profile, const QString& backupType, bool newLineType,
        bool fromCacheDB);
    bool setFileAndChecksumConsideredAndBackupstatusInTvfileforProfilewithDBforBackupTypenewLineTypeisFromCacheDB(
        const QVariantList& records, const QString& profile, cx::sql::Database& db, const QString& backupType,
        bool newLineType, bool fromCacheDB);
    // Typed forms of the batch writer: the same rows, no dictionaries.
    bool insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        const ChecksumFileRecords& records, const QString& profile, const QString& backupType, bool newLineType,
        bool fromCacheDB);
    bool setFileAndChecksumConsideredAndBackupstatusInTvfileforProfilewithDBforBackupTypenewLineTypeisFromCacheDB(
        const ChecksumFileRecords& records, const QString& profile, cx::sql::Database& db,
        const QString& backupType, bool newLineType, bool fromCacheDB);
    bool updateTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                 const QString& backupType);
    bool updateSeekIDInTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                         const QString& backupType);
    bool updateChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupType(const QVariantList& records,
                                                                                   const QString& profile,
                                                                                   const QString& backupType);
    bool updateBackupStatusInTvfileForFolderPathsforProfileNameforBackupType(const QStringList& folders,
                                                                            const QString& profile,
                                                                            const QString& backupType);
    bool setBackupStatusForFilePathsforProfileNameforBackupType(const QList<qint64>& dirIds,
                                                               const QString& profile, const QString& backupType);
    bool updateBackupStatusForFilePathsforProfilewithDBforBackupType(const QList<qint64>& dirIds,
                                                                    const QString& profile, cx::sql::Database& db,
                                                                    const QString& backupType);
    bool resetBackupStatusForAllFilesInTvfileForProfileforBackupType(const QString& profile,
                                                                    const QString& backupType);
    bool resetBackupStatusForAllFilesInTvfileForProfilewithDBforBackupType(const QString& profile,
                                                                          cx::sql::Database& db,
                                                                          const QString& backupType);
    bool insertBackupHashValuesIntoCheckSumTable(const QStringList& checksums);
    QVariantMap fetchConsideredFilesFromDBwithOffSetforProfileforBackupTypeisNonSync(quint64 offset,
                                                                                    const QString& profile,
                                                                                    const QString& backupType,
                                                                                    bool nonSync);
    QVariantMap fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(quint64 offset, const QString& profile,
                                                                           const QString& backupType);
    // Status writer: BACKUP_STATUS of each file (dedup kinds also clear CONSIDERED
    // and LINK_CONSIDERED); paths it cannot update go to filesFailToUpdate.
    bool updateStausOfFilePathsforProfilewithDBforBackupTypesetStatus(const QStringList& paths,
                                                                      const QString& profile,
                                                                      cx::sql::Database& db,
                                                                      const QString& backupType, bool status);
    bool updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus(const QStringList& paths,
                                                                          const QString& profile,
                                                                          const QString& backupType, bool status);
    // Enumerated-file records {"filePath","LMD","fileSize","isExcluded"}.
    bool addFilestoDBWithFilePathDetailsforProfileNameforBackupType(const QVariantList& records,
                                                                    const QString& profile,
                                                                    const QString& backupType);
    bool addFilestoDBWithFilePathDetailsforProfileNameforBackupType(const EnumeratedFileRecords& records,
                                                                    const QString& profile,
                                                                    const QString& backupType);
    // A walk that fills an empty file table sets the name index aside and builds
    // it once when the walk ends: kept row by row, its pages were rewritten by
    // every batch's commit. Calls nest (one per walk); the index is back when the
    // last walk ends, and every open rebuilds it should a walk have ended
    // without that. begin answers whether the index was set aside.
    bool beginBulkFileRecords();
    // The next use reads the account kind again (a new job, or the account changed).
    void refreshAccountType();
    void endBulkFileRecords();
    bool isNameIndexSetAside() const;
    // A row that exists already is written only when its date, size or
    // exclusion changed (then it is due again); an unchanged row stays as it is.
    bool insertEnumeratedRecordsToMainDataBaseforProfileNamewithdbforBackupType(const EnumeratedFileRecords& records,
                                                                               const QString& profile,
                                                                               cx::sql::Database& db,
                                                                               const QString& backupType);
    bool checkIfFileWithSameDataExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                              const QString& backupType);
    bool checkIfFileExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                  const QString& backupType);
    bool checkIfFileExistsByNameforProfileforBackupType(const QString& path, const QString& profile,
                                                        const QString& backupType);
    bool checkCDPChangesAvailablityforBackupType(const QString& profile, const QString& backupType);

    // ------------------------------------------------------------ production layout
    QString fetchDiridProductionUserForParentFolderNameforMPCNamewithDB(const QString& folder,
                                                                        const QString& mpcName,
                                                                        cx::sql::Database& db);
    void insertFolderNameInProductionDBWithNamewithMpcNameinDB(const QString& folder, const QString& mpcName,
                                                               cx::sql::Database& db);
    bool insertRecordsToProductionMainDataBaseWithFilePathDetailsforProfileNamewithdbforBackupTypeforMPCName(
        const EnumeratedFileRecords& records, const QString& profile, cx::sql::Database& db, const QString& backupType,
        const QString& mpcName);
    bool insertRecordsToProductionCleanupTableWithFilePathDetailsforProfileNameforBackupType(
        const QStringList& paths, const QString& profile, const QString& backupType);

    // ------------------------------------------------------------ engine fetches (master database)
    QVariantMap fetchConsideredFilesFromDBwithOffSetForDedupforProfileforBackupTypeisNonSync(
        quint64 offset, const QString& profile, const QString& backupType, bool nonSync);
    bool updateMasterDBforBackupTypehashValues(const QString& profile, const QString& backupType,
                                               const QList<qint64>& rowIds);
    bool resetBackupStatusAndConsideredForSyncMatchFilesInTvfileForProfilewithDBforBackupTypehashValues(
        const QString& profile, cx::sql::Database& db, const QString& backupType, const QList<qint64>& rowIds);
    QVariantMap fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(
        quint64 offset, const QString& profile, const QString& backupType, int opType, int opStartType,
        bool nonSync);
    QVariantMap fetchPendingRecordsFromMasterDBforProfileforBackupTypeopTypeopStartType(
        quint64 offset, const QString& profile, const QString& backupType, int opType, int opStartType);
    QVariantMap fetchMissedRecordsFromMasterDBmaxRowIdforProfileforBackupTypeopTypeopStartType(
        quint64 offset, quint64 maxRowId, const QString& profile, const QString& backupType, int opType,
        int opStartType);
    QVariantMap fetchMatchingFilesInChecksumTableForChecksumswithOffsetforProfileNameforBackupType(
        const QStringList& checksums, int offset, const QString& profile, const QString& backupType);
    QStringList fetchMatchedCheckSumswithOffsetforProfileNameforBackupType(const QStringList& checksums,
                                                                           int offset, const QString& profile,
                                                                           const QString& backupType);
    QVariantMap fetchMatchingBackedUpFilesInChecksumTableForChecksumswithOffsetforProfileNameforBackupType(
        const QStringList& checksums, int offset, const QString& profile, const QString& backupType);
    bool updateLinkConsideredForSeekIdswithValue(const QStringList& seekIds, int value);
    bool updateBackupDetailsIntoChekcksumTable(const QVariantList& records);
    bool insertChangedChecksumIntoChekcksumTable(const QVariantMap& record);
    bool deleteAllHashValuesFromTvChecksumTable();
    bool resetLinkConsideredForNonBackedUpFiles();
    QVariantMap fetchSecondMatchinFileFromMainDBWithChecksumsfullPathSeekIdsforProfileNameforBackupTypeopStartType(
        const QStringList& checksums, const QStringList& fullPathSeekIds, const QString& profile,
        const QString& backupType, int opStartType);

    // ------------------------------------------------------------ cache database
    bool isCacheDBExists() const;
    void removeCacheDB();
    void copyMainDBToCacheDB();
    bool updateStatusinCacheDBForFilePathsforProfileNameforBackupTypesetStatus(const QStringList& paths,
                                                                               const QString& profile,
                                                                               const QString& backupType,
                                                                               bool status);
    bool updateStatusinCacheDBForFilePaths(const QVariantMap& args);
    bool resetBackupStatusForAllFilesInCacheDBTvfileForProfileforBackupType(const QString& profile,
                                                                           const QString& backupType);
    bool resetStatusinCacheDBForFilePaths(const QVariantMap& args);
    bool updateBackupStatusInCacheDBTvfileForFolderPathsforProfileNameforBackupType(const QStringList& folders,
                                                                                   const QString& profile,
                                                                                   const QString& backupType);
    bool setBackupStatusForFilePathsForCacheDBforProfileNameforBackupType(const QList<qint64>& dirIds,
                                                                         const QString& profile,
                                                                         const QString& backupType);
    bool setBackupStatusForFilePathsforCacheDB(const QVariantMap& args);

    // ------------------------------------------------------------ continuous-protection merges
    // Renames within a folder and moves to another folder, records {"filePath",
    // "newPath", "isFolder"}: the rows move to the new path (folder chain added
    // when missing) and lose their seek ids and backup state, since the server
    // knows them under the old path. Answer {"result", "dirIds": folder id (text)
    // -> new folder path ending "/", "filePaths": new file paths}.
    QVariantMap mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType(const QVariantList& changes,
                                                                                    const QString& profile,
                                                                                    const QString& backupType);
    QVariantMap mergeDedupNewCdpParentRenamingChangesforFileDetailsforProfileforBackupType(
        const QVariantList& changes, const QString& profile, const QString& backupType);
    // Deletions {"filePath", "isFolder"}: a folder removes every row below it.
    // One transaction; true when every statement succeeded.
    bool mergeDedupCDPDeleteChangesforFileDetailsforProfileforBackupType(const QVariantList& changes,
                                                                       const QString& profile,
                                                                       const QString& backupType);
    // Folder known with a seek id and holding at least one file row of the set.
    bool checkIfFolderPathExistsByNameforProfileforBackupType(const QString& folder, const QString& profile,
                                                              const QString& backupType);
    // Clears CDP_CONSIDERED of files that are in sync or still have no checksum.
    bool resetCDPConsideredStateforBackupType(const QString& profile, const QString& backupType);

    // ------------------------------------------------------------ exclusion pages
    // Up to 5,000 rows of the set, path -> EXCLUDED, the offset counting rows in
    // row-id order; the CDP form only rows whose folder is the given one or below it.
    QVariantMap fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(quint64 offset, const QString& profile,
                                                                           const QString& backupType);
    QVariantMap fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(quint64 offset,
                                                                                 const QString& profile,
                                                                                 const QString& backupType,
                                                                                 const QString& folder);
    // path -> bool; true when the work ran and every row could be written.
    bool updateExcludeStateinDBForFilePathsforProfileNameforBackupType(const QVariantMap& pathToExcluded,
                                                                       const QString& profile,
                                                                       const QString& backupType);

    // ------------------------------------------------------------ trace figures
    // Not excluded, checksum "NA" or considered.
    int getChecksumTotalFileCountForProfileforBackupType(const QString& profile, const QString& backupType);
    // One line per file counted by the two checksum counts:
    // "<path> Hash value <checksum> considered <0|1> backup status <0|1>".
    QString getDetailsOfFilesforBackupType(const QString& profile, const QString& backupType);
    QString getDetailsOfFilesForDedupUserforBackupType(const QString& profile, const QString& backupType);

    // ------------------------------------------------------------ continuous-protection table
    bool updateCDPChangesDuringBackupWithDetailsforProfileNameforBackupType(const QVariantList& changes,
                                                                           const QString& profile, int kind);
    QVariantList fetchCdp_tempDataForUpdateTypeforProfileforBackupType(int updateType, const QString& profile,
                                                                       int kind);
    bool removeCdpAllTempRecordsForProfileNameforBackupType(const QString& profile, int kind);

    // ------------------------------------------------------------ clean-up table
    // tvfile_cleanup of the clean-up database (docs/backupset-db.md, "Clean-up
    // table"). Fire-and-forget calls queue on cleanupBackgroundQueue and answer
    // whether the work was queued; waitForCleanupWork() waits for what is queued.
    bool updateCleanupTableForProfileforBackupType(const QString& profile, const QString& backupType);
    bool updateCleanupTableForSyncFilePathsforProfileforBackupType(const QStringList& paths, const QString& profile,
                                                                  const QString& backupType);
    bool updateCleanupTableWithFilePathsforProfileforBackupType(const QStringList& paths, const QString& profile,
                                                               const QString& backupType);
    bool addEntriesToCleanupTableWithFilePathsforProfilewithDBforBackupType(const QStringList& paths,
                                                                           const QString& profile,
                                                                           cx::sql::Database& db,
                                                                           const QString& backupType);
    bool removeDeletedFilesFromTvfile_cleanupforProfileforBackupType(const QStringList& paths, const QString& profile,
                                                                    const QString& backupType);
    bool removeDeletedFilesFromProductionTvfile_cleanupforProfileforBackupTypeforMPCName(const QStringList& paths,
                                                                                        const QString& profile,
                                                                                        const QString& backupType,
                                                                                        const QString& mpcName);
    // Up to 5,000 records {"FILEPATH","SYNC_DATE","BKSET_LMD"} of one backup-set
    // entry (a folder entry ends in "/") after the FILEID offset, followed by the
    // last FILEID read (0 when none). Folder entries match by byte-wise prefix.
    QVariantList fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
        const QString& entry, const QString& profile, const QString& backupType, const QString& timeStamp,
        qint64 offset);
    // Records {"syncStatus","fileName"}.
    bool updateSyncDateInTvfilescleanupForFilesforProfileforBackupType(const QVariantList& records,
                                                                      const QString& profile,
                                                                      const QString& backupType);
    bool updateSyncDateInProductionTvfilescleanupForFilesforProfileforBackupType(const QVariantList& records,
                                                                                const QString& profile,
                                                                                const QString& backupType);
    // The same pages and dates as plain rows, for the periodic clean-up's
    // selection (a million rows a run: no maps per row). `name` is the stored
    // name column; a date is written by FILEID (and that name), only for rows
    // whose date changes, in one transaction on the clean-up queue.
    struct CleanupRow {
        QString path, name, syncDate, bksetLmd;
        qint64 fileId = 0;
    };
    struct CleanupDate {
        qint64 fileId = 0;
        QString name, syncDate;
    };
    // Appends up to 5,000 rows to `rows`; answers the last FILEID read (0 when none).
    qint64 fetchCleanupRowsForPeriodicCleanup(const QString& entry, const QString& profile, const QString& timeStamp,
                                              qint64 offset, std::vector<CleanupRow>* rows);
    bool updateCleanupSyncDatesByFileId(std::vector<CleanupDate> dates, const QString& profile);
    bool waitForCleanupWork();

    // ------------------------------------------------------------ clean-up lists
    // Path-table keys "ArchiveCleanupFileList", "ArchiveCleanupNewDBDeletedFileList",
    // "ArchiveCleanupNewDbThumbnailList", filled with the profile home and the user.
    QString cleanupListPath(const QString& key) const;
    // The list run over the backup set; false when nothing ran or a write of
    // any list failed (a failed list must not lead to a deletion).
    bool fetchAndWriteFilesForCleanupForProfileforBackupTypeforBackupSet(const QString& profile,
                                                                        const QString& backupType,
                                                                        const QStringList& backupSet);
    bool fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet(const QString& profile,
                                                                                  const QString& backupType,
                                                                                  const QStringList& backupSet);
    // The deleted-file name of a candidate, or "" when it exists, cannot be
    // looked at, or no name can be formed.
    QString getFileToDeletewithMPCName(const QString& path, const QString& mpcName);
    bool getThumbnailFilesIfSupported(const QString& name);
    bool writeToCleanupFile(const QStringList& paths);
    bool writeToDeletedCleanupFile(const QStringList& paths);
    // Candidates of the last list run left off every list (a line feed in the name).
    int skippedCleanupCandidates() const { return skippedCleanupCandidates_.load(); }

    // Test and benchmark support: how many operations wait on backgroundQueue.
    size_t pendingBackgroundOperations() const;

private:
    int accountType() const;
    QString databaseFolder(bool newLayout) const;
    QString folderFromTable(const char* key, const QString& override) const;
    std::shared_ptr<cx::platform::SerialQueue> background() const;
    std::shared_ptr<cx::platform::SerialQueue> cleanupBackground() const;
    // Runs work as an operation of backgroundQueue; true when it ran.
    bool runQueued(const std::function<void()>& work);
    bool runOnMainTransaction(const std::function<bool(cx::sql::Database&)>& work);
    bool readMain(const std::function<void(cx::sql::Database&)>& work);
    void pauseMs(int ms) const;
    bool fixedPauses() const;
    // A pause inside a long transaction serves only while a walk of the set is
    // filling the table and other work waits for this database.
    bool pauseServes(const QString& backupType) const;
    // The checksum-row writers' pause after every 500 rows (see pauseServes).
    void pauseAfterChecksumRows(bool fixed, bool fromCacheDB, int kind, qint64 naCount, const QString& backupType) const;
    bool isMarkedForDeletion(const QString& profile, const QString& backupType) const;
    std::shared_ptr<DatabaseQueue> openQueue(const QString& path, bool wal, QString* error);
    // Opens (once) and holds a database folder; false with an error when refused.
    bool pinFolder(const QString& folder, QString* error);
    // The path to hand to the file system for a database file: through the held
    // folder descriptor when its folder is held, else the path itself.
    QString via(const QString& path) const;
    std::shared_ptr<DatabaseFolder> heldFolderOf(const QString& path) const;
    QString computerName() const;
    void setMainQueue(std::shared_ptr<DatabaseQueue> q);
    void setCacheQueue(std::shared_ptr<DatabaseQueue> q);
    QVariantMap masterRecordFromRow(const cx::sql::Statement& st) const;
    QVariantMap fetchMasterPage(quint64 offset, const QString& profile, int opType, int opStartType,
                                bool nonSync, bool pendingForm, bool hasMax, quint64 maxRowId);
    QVariantMap mergeRenameChanges(const QVariantList& changes, const QString& profile, cx::sql::Database& db,
                                   const char* traceName);
    QString folderIdFor(const QString& folder, cx::sql::Database& db, bool create);
    QVariantMap fetchExcludePage(quint64 offset, const QString& profile, const QString& folder);
    QString fileDetails(const QString& profile, bool dedupForm);
    bool updateFileRowsWith(const QString& statement, const QVariantList& records, const QString& profile,
                            cx::sql::Database& db, int kind);

    QString userName_;
    QString profileName_;
    DataBaseControllerSettings settings_;

    mutable std::mutex stateMutex_;
    QString dbPath_;
    QString dbPathPrev_;
    QString cleanupDBPath_;
    QString cdpDbPath_;
    bool newLayout_ = true;
    QString lastOpenError_;
    std::shared_ptr<DatabaseQueue> qbaseq_;
    std::shared_ptr<DatabaseQueue> qbaseqPrev_;
    std::shared_ptr<DatabaseQueue> cleanupQbaseQ_;
    std::shared_ptr<DatabaseQueue> cdpQbaseQ_;
    std::shared_ptr<cx::platform::SerialQueue> backgroundQueue_;
    std::shared_ptr<cx::platform::SerialQueue> cleanupBackgroundQueue_;
    std::atomic<bool> shouldStopDBOperation_{false};
    // The account kind as last read, with the stamp it was read under (see accountKindStamp).
    mutable std::mutex kindMutex_;
    mutable int kind_ = -1;
    mutable quint64 kindStamp_ = 0;
    mutable quint64 kindRefreshes_ = 0;
    std::atomic<bool> shouldStopCleanupDBOperation_{false};
    QStringList filesFailToUpdate_;
    QMap<QString, QSet<QString>> toDeleteProfileBackupSetType_;
    int oldTableIndex_ = 0;
    int bulkFileRecords_ = 0;       // walks between beginBulkFileRecords and endBulkFileRecords
    bool nameIndexSetAside_ = false;
    QMap<QString, std::shared_ptr<DatabaseFolder>> folders_;
    std::unique_ptr<DatabaseKeys> fileKeys_;
    bool queueCleanupWork(std::function<void(cx::sql::Database&)> work);
    bool listRun(const QString& profile, const QStringList& backupSet, bool production);
    bool appendListFile(const QString& key, const QStringList& lines);
    QString cleanupFolderIdFor(const QString& folder, const QString& mpc, bool production, cx::sql::Database& db);
    std::atomic<int> skippedCleanupCandidates_{0};
    std::atomic<bool> listWriteFailed_{false};
};

}  // namespace cx::backupsetdb

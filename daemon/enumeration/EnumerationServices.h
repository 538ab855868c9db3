#pragma once
// What the enumeration needs of the rest of the daemon, declared here so the
// enumeration depends on nothing above it: the account's backup-set database
// and the daemon's services (registry, message sender, coordinator, backup
// timer, dashboard report, proxy). The daemon controller implements
// EnumerationHost; DataBaseEnumerationDatabase adapts the database controller.
#include "daemon/backupsetdb/FileRecords.h"
#include "daemon/backupsetdb/ChecksumRow.h"

#include <QString>
#include <QMap>
#include <QVariant>
#include <optional>

namespace cx::enumeration {

class EnumerationDatabase {
public:
    virtual ~EnumerationDatabase() = default;
    virtual bool isCacheDBExists() { return false; }
    virtual void removeCacheDB() {}
    // {"fileCount","fileSize"}.
    virtual QVariantMap getFileCountAndFileSizeForProfileforBackupType(const QString& profile,
                                                                      const QString& backupType) { return {}; }
    virtual bool addRootToZebUserFolderforProfileNameforBackupType(const QString& profile, int kind) { return true; }
    // Enumerated-file records {"filePath","LMD","fileSize","isExcluded"}.
    virtual bool addFilestoDBWithFilePathDetailsforProfileNameforBackupType(const QVariantList& records,
                                                                            const QString& profile,
                                                                            const QString& backupType) = 0;
    // The same records typed, as the walk hands them over; a database without a
    // typed writer gets the dictionaries.
    virtual bool addEnumeratedFileRecords(const cx::backupsetdb::EnumeratedFileRecords& records, const QString& profile,
                                          const QString& backupType) {
        return addFilestoDBWithFilePathDetailsforProfileNameforBackupType(
            cx::backupsetdb::enumeratedRecordsToList(records), profile, backupType);
    }
    // Around one walk's record writes: the database may defer index upkeep
    // until the walk ends. Every begin is matched by one end.
    virtual void beginBulkFileRecords() {}
    virtual void endBulkFileRecords() {}
    // input[0]: path -> comparison key. Invalid QVariant = no result.
    virtual QVariant searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(const QVariantList& input,
                                                                                    const QString& profile,
                                                                                    const QString& backupType) {
        return {};
    }
    virtual bool insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        const QVariantList& records, const QString& profile, const QString& backupType, bool newLine,
        bool fromCacheDB) = 0;
    virtual bool insertChecksumRecords(const cx::backupsetdb::ChecksumFileRecords& records, const QString& profile,
                                       const QString& backupType, bool newLine, bool fromCacheDB) {
        return insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            cx::backupsetdb::checksumRecordsToList(records), profile, backupType, newLine, fromCacheDB);
    }
    // The same rows typed (checksum runs, cache hits, names with a line feed);
    // a database without its own typed writer gets the records.
    virtual bool writeChecksumRowsforProfileNameforBackupType(const std::vector<cx::backupsetdb::ChecksumRow>& rows,
                                                              const QString& profile, const QString& backupType,
                                                              bool newLine, bool fromCacheDB) {
        return insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            cx::backupsetdb::checksumRecords(rows), profile, backupType, newLine, fromCacheDB);
    }
    // Around a checksum pass into an empty table (indexes built once at its end).
    virtual void setAsideChecksumIndexes() {}
    virtual void restoreChecksumIndexes() {}
    virtual bool updateTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                         const QString& backupType) = 0;
    virtual bool updateSeekIDInTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                                 const QString& backupType) = 0;
    virtual bool checkIfFileWithSameDataExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                                      const QString& backupType) { return false; }
    virtual bool checkIfFileExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                          const QString& backupType) { return false; }
    // Exclusion refresh: pages of path -> EXCLUDED (at most 5,000 rows) and the update.
    virtual QVariantMap fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(quint64 offset,
                                                                                   const QString& profile,
                                                                                   const QString& backupType) {
        return {};
    }
    virtual QVariantMap fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(
        quint64 offset, const QString& profile, const QString& backupType, const QString& folder) {
        return {};
    }
    virtual bool updateExcludeStateinDBForFilePathsforProfileNameforBackupType(const QVariantMap& changes,
                                                                               const QString& profile,
                                                                               const QString& backupType) {
        return false;
    }

    // Continuous protection: merges of change records (answer {"result", "dirIds", "filePaths"}),
    // existence checks, pages of the files of folders with a new name, and the change table.
    virtual QVariantMap mergeDedupNewCDPRenamingChanges(const QVariantList& changes, const QString& profile,
                                                        const QString& backupType) { return {}; }
    virtual QVariantMap mergeDedupNewCdpParentRenamingChanges(const QVariantList& changes, const QString& profile,
                                                              const QString& backupType) { return {}; }
    virtual bool mergeDedupCDPDeleteChanges(const QVariantList& changes, const QString& profile,
                                            const QString& backupType) { return false; }
    virtual bool checkIfFolderPathExistsByName(const QString& folder, const QString& profile,
                                               const QString& backupType) { return false; }
    virtual bool checkIfFileExistsByName(const QString& path, const QString& profile, const QString& backupType) {
        return false;
    }
    // Paths of the files in those folders after the row offset, then the last row id (none when empty).
    virtual QVariantList fetchFilesFromDBForCheckSumCalculationForDirIDs(quint64 offset, const QString& profile,
                                                                         const QString& backupType,
                                                                         const QMap<QString, QString>& dirIds) {
        return {};
    }
    // Up to 4,000 paths of files without checksum after the row offset, then the last row id.
    virtual QVariantList fetchFilesFromDBForCheckSumCalculationWithOffSet(quint64 offset, const QString& profile,
                                                                          const QString& backupType, bool forCDP) {
        return {};
    }
    virtual bool updateCDPChangesDuringBackupWithDetails(const QVariantList& records, const QString& profile,
                                                         int kind) { return false; }
    virtual QVariantList fetchCdp_tempDataForUpdateType(int updateType, const QString& profile, int kind) { return {}; }
    virtual bool removeCdpAllTempRecords(const QString& profile, int kind) { return false; }
};

class EnumerationHost {
public:
    virtual ~EnumerationHost() = default;

    // Registry.
    virtual int typeOfUser(const QString& user) { return 0; }
    virtual bool isDedupServerForUserName(const QString& user) {
        const int k = typeOfUser(user);
        return k == 1 || k == 2;
    }
    virtual bool ShouldSkipCacheDBCheck() { return false; }
    virtual void setShouldSkipCacheDBCheck(bool) {}
    virtual EnumerationDatabase* dbControllerForUserprofileName(const QString& user, const QString& profile) = 0;

    // The daemon controller. An object made without one sends nothing and never asks for a backup.
    virtual bool hasMainController() { return true; }
    // Writes the message {"type","data"} with the tag to the profile's clients of the user.
    virtual void sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(const QVariantMap& message, int tag,
                                                                            const QString& profile,
                                                                            const QString& user) {}
    virtual void sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(const QString& backupType,
                                                                                const QString& profile,
                                                                                const QString& user,
                                                                                bool shouldStop, bool isDBUpdate) {}
    virtual void updateBackupSetSizeDetailsForBackupTypeforUserforProfilewithBackupSetDetailsshouldUpdateDBshouldUpdateBatch(
        int kind, const QString& user, const QString& profile, const QVariant& details, bool updateDB,
        bool updateBatch) {}
    // The backup slot (type 0) of the coordinator: nullopt when nothing of the user and profile runs.
    virtual std::optional<QVariantMap> currentOperationDetailsForUseroperationTypeprofileName(const QString& user,
                                                                                            int type,
                                                                                            const QString& profile) {
        return std::nullopt;
    }
    virtual bool respondsToInitiateBackupTimer() { return false; }
    virtual bool validateBackupTimer(const QString& profile) { return false; }
    virtual void initiateBackupTimer(const QVariantMap& request) {}
    virtual void invalidateBackupTimerForProfile(const QString& profile) {}
    virtual QString proxyArgument() { return QStringLiteral("--proxy="); }
    virtual bool isAccountDBDownloadedForUser(const QString& user) { return false; }
    // The sync check of type-1 accounts: checksum records of one run.
    virtual void syncCheckIfAccountDBPresentAndUpdateSyncBackupStatus(const QString& user, const QString& profile,
                                                                      const QVariantList& records) {}
    // A scheduled backup of the profile is due within 15 minutes or running.
    virtual bool isScheduleJobForTimeInterval(const QString& profile, const QString& user) { return false; }
    // The dedup user-status plist (path id 8); "" = none.
    virtual QString dedupUserStatusPlistPath() { return QString(); }
    // Continuous protection: changes kept while the walk ran.
    virtual void performCDPOperationOnBackupOrEnumerationCompletion() {}
    // The continuous-protection backup of the account runs.
    virtual bool isCDPRunning() { return false; }
    // Continuous protection is switched on for the user and profile ("CDPFilePath").
    virtual bool checkCDPEnabled(const QString& user, const QString& profile) { return false; }
    // The daily account check before a continuous-protection backup; false with
    // the account's failure text when no backup may start.
    virtual bool dailyAccountCheckForCDP(const QString& user, const QString& profile, QString* failure) { return true; }
    virtual void initiateCDPBackup(const QString& user, const QString& profile, bool fromTimer) {}
    virtual void writeLogsForCDPOperationSkip(const QString& user, const QString& profile, const QString& reason) {}
    // A walk of this user, profile and kind is in progress (the registry's view).
    virtual bool isEnumerationInProgressForUser(const QString& user, const QString& profile, const QString& backupType) {
        return false;
    }
};

}  // namespace cx::enumeration

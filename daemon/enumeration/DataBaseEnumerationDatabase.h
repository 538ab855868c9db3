#pragma once
// The backup-set database controller seen through the enumeration's interface.
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/enumeration/EnumerationServices.h"

namespace cx::enumeration {

class DataBaseEnumerationDatabase : public EnumerationDatabase {
public:
    explicit DataBaseEnumerationDatabase(cx::backupsetdb::DataBaseController* db) : db_(db) {}
    cx::backupsetdb::DataBaseController* controller() const { return db_; }

    bool isCacheDBExists() override { return db_->isCacheDBExists(); }
    void removeCacheDB() override { db_->removeCacheDB(); }
    QVariantMap getFileCountAndFileSizeForProfileforBackupType(const QString& profile, const QString& type) override {
        return db_->getFileCountAndFileSizeForProfileforBackupType(profile, type);
    }
    bool addRootToZebUserFolderforProfileNameforBackupType(const QString& profile, int kind) override {
        return db_->addRootToZebUserFolderforProfileNameforBackupType(profile, kind);
    }
    bool addFilestoDBWithFilePathDetailsforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                                    const QString& type) override {
        return db_->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(records, profile, type);
    }
    bool addEnumeratedFileRecords(const cx::backupsetdb::EnumeratedFileRecords& records, const QString& profile,
                                  const QString& type) override {
        return db_->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(records, profile, type);
    }
    bool insertChecksumRecords(const cx::backupsetdb::ChecksumFileRecords& records, const QString& profile,
                               const QString& type, bool newLine, bool fromCacheDB) override {
        return db_->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            records, profile, type, newLine, fromCacheDB);
    }
    void beginBulkFileRecords() override { db_->beginBulkFileRecords(); }
    void endBulkFileRecords() override { db_->endBulkFileRecords(); }
    QVariant searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(const QVariantList& input,
                                                                            const QString& profile,
                                                                            const QString& type) override {
        return db_->searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(input, profile, type);
    }
    bool insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        const QVariantList& records, const QString& profile, const QString& type, bool newLine,
        bool fromCacheDB) override {
        return db_->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            records, profile, type, newLine, fromCacheDB);
    }
    bool writeChecksumRowsforProfileNameforBackupType(const std::vector<cx::backupsetdb::ChecksumRow>& rows,
                                                      const QString& profile, const QString& type, bool newLine,
                                                      bool fromCacheDB) override {
        return db_->writeChecksumRowsforProfileNameforBackupType(rows, profile, type, newLine, fromCacheDB);
    }
    void setAsideChecksumIndexes() override { db_->setAsideChecksumIndexes(); }
    void restoreChecksumIndexes() override { db_->restoreChecksumIndexes(); }
    bool updateTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                 const QString& type) override {
        return db_->updateTvfileforProfileNameforBackupType(records, profile, type);
    }
    bool updateSeekIDInTvfileforProfileNameforBackupType(const QVariantList& records, const QString& profile,
                                                         const QString& type) override {
        return db_->updateSeekIDInTvfileforProfileNameforBackupType(records, profile, type);
    }
    bool checkIfFileWithSameDataExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                              const QString& type) override {
        return db_->checkIfFileWithSameDataExistsforProfileforBackupType(record, profile, type);
    }
    bool checkIfFileExistsforProfileforBackupType(const QVariantMap& record, const QString& profile,
                                                  const QString& type) override {
        return db_->checkIfFileExistsforProfileforBackupType(record, profile, type);
    }
    QVariantMap fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(quint64 offset, const QString& profile,
                                                                           const QString& type) override {
        return db_->fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(offset, profile, type);
    }
    QVariantMap fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(quint64 offset,
                                                                                 const QString& profile,
                                                                                 const QString& type,
                                                                                 const QString& folder) override {
        return db_->fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(offset, profile, type, folder);
    }
    bool updateExcludeStateinDBForFilePathsforProfileNameforBackupType(const QVariantMap& changes,
                                                                       const QString& profile,
                                                                       const QString& type) override {
        return db_->updateExcludeStateinDBForFilePathsforProfileNameforBackupType(changes, profile, type);
    }

    QVariantMap mergeDedupNewCDPRenamingChanges(const QVariantList& c, const QString& profile,
                                                const QString& type) override {
        return db_->mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType(c, profile, type);
    }
    QVariantMap mergeDedupNewCdpParentRenamingChanges(const QVariantList& c, const QString& profile,
                                                      const QString& type) override {
        return db_->mergeDedupNewCdpParentRenamingChangesforFileDetailsforProfileforBackupType(c, profile, type);
    }
    bool mergeDedupCDPDeleteChanges(const QVariantList& c, const QString& profile, const QString& type) override {
        return db_->mergeDedupCDPDeleteChangesforFileDetailsforProfileforBackupType(c, profile, type);
    }
    bool checkIfFolderPathExistsByName(const QString& folder, const QString& profile, const QString& type) override {
        return db_->checkIfFolderPathExistsByNameforProfileforBackupType(folder, profile, type);
    }
    bool checkIfFileExistsByName(const QString& path, const QString& profile, const QString& type) override {
        return db_->checkIfFileExistsByNameforProfileforBackupType(path, profile, type);
    }
    QVariantList fetchFilesFromDBForCheckSumCalculationForDirIDs(quint64 offset, const QString& profile,
                                                                 const QString& type,
                                                                 const QMap<QString, QString>& dirIds) override {
        return db_->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedupforProfileforBackupTypeforDirIDs(
            offset, profile, type, dirIds);
    }
    QVariantList fetchFilesFromDBForCheckSumCalculationWithOffSet(quint64 offset, const QString& profile,
                                                                  const QString& type, bool forCDP) override {
        return db_->fetchFilesFromDBForCheckSumCalculationWithOffSetforProfileforBackupTypewithBackupStatus1(
            offset, profile, type, forCDP);
    }
    bool updateCDPChangesDuringBackupWithDetails(const QVariantList& r, const QString& profile, int kind) override {
        return db_->updateCDPChangesDuringBackupWithDetailsforProfileNameforBackupType(r, profile, kind);
    }
    QVariantList fetchCdp_tempDataForUpdateType(int t, const QString& profile, int kind) override {
        return db_->fetchCdp_tempDataForUpdateTypeforProfileforBackupType(t, profile, kind);
    }
    bool removeCdpAllTempRecords(const QString& profile, int kind) override {
        return db_->removeCdpAllTempRecordsForProfileNameforBackupType(profile, kind);
    }

private:
    cx::backupsetdb::DataBaseController* db_;
};

}  // namespace cx::enumeration

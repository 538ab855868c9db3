#pragma once
// Carries out one restore job: the engines' argument set, the file-list creator
// with its searches and restrictions, and the single completion.
#include <memory>

#include "daemon/operations/CaldrixCoreOperationManager.h"
#include "daemon/restore/CaldrixRestoreArguments.h"

namespace cx::restore {

class CaldrixRestoreProcessesFilesCreator;

// What the restore manager tells its controller beyond the base protocol.
class RestoreControllerNotes {
public:
    virtual ~RestoreControllerNotes() = default;
    virtual void updateOperationSkipError(const QString& note) = 0;
};

// Where local backups keep an account's database on a drive: "<ldbFolder>/<user>.tvenc",
// for deduplicating accounts "<ldbFolder>/../LDBNEW/<machine folder>/<user>.tvenc".
// Empty when the user or the machine folder is not a plain name.
QString localDatabasePathFor(const QString& ldbFolder, const QString& user, bool dedup, const QString& machineFolder);

class CaldrixRestoreManager : public CaldrixCoreOperationManager {
public:
    CaldrixRestoreManager();
    ~CaldrixRestoreManager() override;
    void startOperationExecutionWithDetails(const QVariantMap& details) override;
    void setRestoreArguments();
    RestoreArgumentInputs argumentInputs() const;
    QVariantMap disableSSLArguments() const { return disableSSLArguments_; }
    RestoreControllerNotes* notes = nullptr;

    // The restore set of a request: the request's own list, else the size file.
    QVariantList restoreSetEntries(const QVariantMap& details, QString* problem) const;
    // The local database of the restore's destination.
    QString localDatabasePath() const;
    // A restore that skips a file the server or disk does not have restored
    // nothing of it: such files count as failed; other skips stay skips.
    void updateSkipErrorForFileData(const CaldrixOperationErrorDataModel& e) override;

private:
    bool rtoSkipAlreadyExistsNoted_ = false;
    bool rtoSkipLatestNoted_ = false;
    CaldrixRestoreProcessesFilesCreator* creator_ = nullptr;
    QVariantMap disableSSLArguments_;
};

}  // namespace cx::restore

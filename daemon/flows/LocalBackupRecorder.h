#pragma once
// What a local backup asks of the account's local-database updater: attach to
// the running operation, take each backed-up file, write what waits when the
// engines are done, stop. The local-database code sits above the flows, so it
// installs its updater here at start-up; without one, local backups record nothing.
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

class CaldrixCoreOperationManager;
class CaldrixCoreOperationProgressModel;

namespace cx::flows {

class LocalBackupRecorder {
public:
    virtual ~LocalBackupRecorder() = default;
    virtual void setCoreOperationUserObject(CaldrixCoreOperationManager* manager) = 0;
    virtual void setMIsLocalBackupRunning(bool running) = 0;
    virtual void setMIsWifiDevice(bool wifi) = 0;
    virtual void addBackedUpFile(const QVariantMap& record) = 0;
    virtual void addFilesToDB() = 0;
    virtual void stopDBOperation() = 0;
    virtual void stopDBOperationImmediately() = 0;
    virtual void backupOperationFinished() = 0;
    // Waits (at most `ms`) until every handed-over batch is in the destination's
    // database; false when the time ran out.
    virtual bool waitForRecords(int ms) { return true; }
    // Files of this backup whose rows are not in the destination's database, and why;
    // `lasting`: a whole batch was refused (disk full, I/O, still locked), not single rows.
    virtual quint64 failedRecords(QString* reason, bool* lasting) const { return 0; }
};

// One recorder per account (kept by the installer's side); accountKind as typeOfUser.
using LocalBackupRecorderFactory =
    std::function<std::shared_ptr<LocalBackupRecorder>(const QString& user, int accountKind)>;
void setLocalBackupRecorderFactory(LocalBackupRecorderFactory factory);
std::shared_ptr<LocalBackupRecorder> localBackupRecorderFor(const QString& user, int accountKind);

// The record of one completed file as the updater reads it.
QVariantMap localBackupRecordForProgress(const CaldrixCoreOperationProgressModel& record);

}  // namespace cx::flows

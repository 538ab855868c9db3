#pragma once
// The daemon's periodic clean-up: the run of daemon/core over the real
// backup-set databases, the transfer utility's delete mode, the shared
// online-log writer and the account check, hooked on the controller's
// periodic-clean-up timer (docs/periodic-cleanup.md).
#include "daemon/core/PeriodicCleanup.h"

#include <functional>
#include <memory>

class CaldrixDaemonController;
namespace cx::backupsetdb {
class DataBaseController;
}

namespace cx::oplogs {

class ClientOnlineLogController;

// One run of the utility's delete mode through the runner (CxCommandExcecuter):
// the secrets travel in 0600 files of the runner, removed on every path.
cx::core::DeleteRunResult runDeleteWithUtility(const cx::core::DeleteRunRequest& request);

// The backup-set database as the run uses it (removals also reach the account
// database through the controller's own hand-off).
std::shared_ptr<cx::core::PeriodicCleanupDatabase> cleanupDatabaseOver(cx::backupsetdb::DataBaseController* db);

// The shared online-log writer as the clean-up uses it.
class CleanupOnlineLog final : public cx::core::PeriodicCleanupOnlineLog {
public:
    CleanupOnlineLog();
    ~CleanupOnlineLog() override;
    void setOperationStatus(const QString& status) override;
    QString operationStatus() const override;
    void appendOperationMessage(const QString& text) override;
    void setOperationStartTime(const QString& time) override;
    QString operationStartTime() const override { return start_; }
    void setSessionPath(const QString& folder) override;
    void appendSessionUpload(const Upload& upload, const QString& record, const QString& folder,
                             const QString& serverPath) override;
    ClientOnlineLogController& writer() { return *writer_; }

private:
    std::unique_ptr<ClientOnlineLogController> writer_;
    QString start_;
};

// The host over the controller's state and the path table; callers may replace fields.
cx::core::PeriodicCleanupHost periodicCleanupHostFor(
    CaldrixDaemonController& controller,
    std::function<cx::backupsetdb::DataBaseController*(const QString& user, const QString& profile)> databases,
    cx::core::PeriodicCleanupOnlineLog* onlineLog);

// Owns the run and hooks it on the controller; unhooks it when it goes.
class PeriodicCleanupInstallation {
public:
    PeriodicCleanupInstallation(
        CaldrixDaemonController& controller,
        std::function<cx::backupsetdb::DataBaseController*(const QString& user, const QString& profile)> databases);
    ~PeriodicCleanupInstallation();
    cx::core::PeriodicCleanup& run() { return *run_; }

private:
    CaldrixDaemonController& controller_;
    std::unique_ptr<CleanupOnlineLog> onlineLog_;
    std::unique_ptr<cx::core::PeriodicCleanup> run_;
};

}  // namespace cx::oplogs

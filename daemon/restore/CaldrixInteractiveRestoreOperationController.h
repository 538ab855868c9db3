#pragma once
// One restore job of the core pipeline (online and local restores): chooses the
// restore manager and writes its skip notes to the session log.
#include "daemon/operations/CaldrixCoreOperationMainController.h"
#include "daemon/restore/CaldrixRestoreManager.h"

class CaldrixInteractiveRestoreOperationController : public CaldrixCoreOperationMainController,
                                                    public cx::restore::RestoreControllerNotes {
public:
    void updateOperationSkipError(const QString& note) override;
    QStringList skipNotes() const;
    // Hands what the engines restored to the requesting user, then ends the job.
    void operationDidCompleteWithStatuswithStatusData(int status, const QVariantMap& statusData) override;

protected:
    std::unique_ptr<CaldrixCoreOperationManager> createOperationManager(const QVariantMap& details) override;

private:
    mutable std::mutex notesMutex_;
    QStringList notes_;
};

namespace cx::restore {
// The controller for restore requests (operation types 2 and 3), none for others:
// a coordinator's controller factory calls this first.
std::shared_ptr<CaldrixCoreOperationMainController> makeRestoreController(const QVariantMap& details);
}  // namespace cx::restore

#pragma once
// The operation pipeline as the daemon core sees it: the core's coordinator
// interface over the owner's coordinator, which gets the controller's writers
// for progress messages, the stored credentials, the account kind of the
// client registry, and the list creator used while no backup flow is built.
#include <QString>

#include "daemon/core/CoreOperationServices.h"

class CaldrixDaemonController;
class CaldrixCoreOperationsCoordinator;

namespace cx::operations {

// Stored credentials as the pipeline wants them: kind 0 (password) deciphered,
// 1-3 as stored; "" when none.
QString storedCredential(const QString& user, const QString& profile, int kind);

class CoreOperationsLink : public cx::core::ICoreOperationsCoordinator {
public:
    // Both outlive the link; the coordinator is configured here.
    CoreOperationsLink(CaldrixCoreOperationsCoordinator& coordinator, CaldrixDaemonController& controller);
    ~CoreOperationsLink() override;

    void setDaemonController(CaldrixDaemonController*) override {}  // given at construction
    void startCoreOperationWithDetailsOperationStartType(const QVariantMap& details, int startType) override;
    void startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& details) override;
    void stopCoreOperationWithDetails(const QVariantMap& details) override;
    void pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause, const QVariantMap& details,
                                                                      int startType) override;
    cx::core::CoreOperationRef getOperationControllerForUseroperationType(const QString& user, int type) override;
    cx::core::CoreOperationRef getBackupOpControllerForUserforProfile(const QString& user,
                                                                     const QString& profile) override;
    std::vector<cx::core::CoreOperationRef> getAllBackupOperationController() override;
    std::vector<cx::core::CoreOperationRef> getAllOperationController() override;
    bool doesOperationExistForUseroperationTypeprofileName(const QString& user, int type,
                                                           const QString& profile) override;
    void manageSystemSleepForCoreOperationsForNotification(bool willSleep) override;

private:
    CaldrixCoreOperationsCoordinator& c_;
};

}  // namespace cx::operations

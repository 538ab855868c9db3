#pragma once
// The daemon's one record of running core operations: two slots per account
// user ("Backup", "Restore"), the decision to start, queue or refuse a request,
// the running-jobs plist, and the answers other subsystems ask about running
// operations. Every call is safe from any thread.
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>

#include "common/platform/SerialQueue.h"
#include "daemon/operations/CaldrixCoreOperationMainController.h"
#include "daemon/operations/CaldrixCoreOperationServices.h"

class CaldrixDaemonController;

class CaldrixCoreOperationsCoordinator {
public:
    using ControllerPtr = std::shared_ptr<CaldrixCoreOperationMainController>;
    // Makes the main controller of a request (the backup and restore flows
    // install theirs); the default makes the generic controller.
    using ControllerFactory = std::function<ControllerPtr(const QVariantMap& details)>;
    // Makes the file creator of a request for the generic controller; none
    // means the operation ends at once with a reason.
    using FilesCreatorFactory =
        std::function<std::unique_ptr<CaldrixOperationProcessesFilesCreator>(const QVariantMap& details)>;

    static CaldrixCoreOperationsCoordinator* sharedCoordinator();
    CaldrixCoreOperationsCoordinator();  // separate instances are for tests
    ~CaldrixCoreOperationsCoordinator();

    void setDaemonController(CaldrixDaemonController* c) { daemonController_ = c; }
    void setControllerFactory(ControllerFactory f);
    ControllerFactory controllerFactory() const;  // to chain one in front of another
    void setFilesCreatorFactory(FilesCreatorFactory f);
    std::unique_ptr<CaldrixOperationProcessesFilesCreator> makeFilesCreator(const QVariantMap& details) const;
    void setMessageSender(std::shared_ptr<CaldrixOperationMessageSender> s);
    std::shared_ptr<CaldrixOperationMessageSender> messageSender() const;
    void setCredentialProvider(CaldrixCredentialProvider p);
    void setAccountKindProvider(CaldrixAccountKindProvider p);
    void setWakeScheduler(CaldrixWakeScheduler w);
    void setScheduleHooks(std::weak_ptr<CaldrixScheduleOperationHooks> hooks);
    std::shared_ptr<CaldrixScheduleOperationHooks> scheduleHooks() const;

    // Starting and completing.
    void startCoreOperationWithDetailsOperationStartType(const QVariantMap& details, int startType);
    void startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& details);
    void startInteractiveOperationWithOperationDetails(const QVariantMap& details);
    void startCDPInteractiveOperationWithOperationDetails(const QVariantMap& details);
    void operationCompletedWithOperationTypeforUser(int operationType, const QString& user);

    // Stop, pause, resume.
    void stopCoreOperationWithDetails(const QVariantMap& details);
    void pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause, const QVariantMap& details,
                                                                         int startType);
    void bandwidthChangedForCoreOperationWithDetailswithStartType(const QVariantMap&, int) {}

    // Queries.
    static QString getOpStringForOpType(int operationType);
    ControllerPtr getOperationControllerForUseroperationType(const QString& user, int operationType) const;
    bool doesOperationExistForUseroperationType(const QString& user, int operationType) const;
    bool doesOperationExistForUseroperationTypeprofileName(const QString& user, int operationType,
                                                           const QString& profile) const;
    bool isOperationRunningwithOperationType(const QString& user, int operationType) const;
    QVariantMap currentOperationDetailsForUseroperationTypeprofileName(const QString& user, int operationType,
                                                                      const QString& profile) const;
    QVariantMap getDetailsOfOngoingOperationForUseroperationType(const QString& user, int operationType) const;
    ControllerPtr getBackupOpControllerForUserforProfile(const QString& user, const QString& profile) const;
    QList<ControllerPtr> getAllBackupOperationController() const;
    QList<ControllerPtr> getAllOperationController() const;
    bool checkIfAnyBackupOperationIsPending(const QString& user) const;
    bool waitForOperationToCompleteForUseroperationType(const QString& user, int operationType);
    void updateCurrentJobsFileWithDetailsshouldAdd(const QVariantMap& details, bool add);
    void removeJobFromCurrentJobWithOperationTypeforUser(int operationType, const QString& user);

    // Sleep and wake.
    bool shouldPreventSleepForOngoingInteractiveOperation();
    // Will sleep: a running scheduled or interactive job keeps a wake 40 s
    // ahead, else the scheduler plans one for its next job. Did wake: the
    // scheduler forgets a wake that has not come yet.
    void manageSystemSleepForCoreOperationsForNotification(bool willSleep);
    bool didWakeSystemOnDate(const QDateTime& when);

    // Waits until every finished operation was released (tests).
    void drainReleasedOperations();

private:
    void removeOperationControllerForUserForOperationString(const QString& user, const QString& slot);
    void checkForAnyPendingOperationForUserwithOperationType(const QString& user, int operationType);
    void refuse(const QVariantMap& details, const QString& reason);
    void refuseTakenSlot(const QVariantMap& details);
    // The start once any wait for the slot's running operation is over: start or refuse.
    void startInteractiveOperationAfterWait(const QVariantMap& details);
    ControllerPtr makeController(const QVariantMap& details);
    void startOnMainQueue(std::function<void()> block);

    mutable std::recursive_mutex mutex_;
    QHash<QString, QHash<QString, ControllerPtr>> userOperationControllers_;
    QHash<QString, QHash<QString, QVariantMap>> pendingOperations_;
    CaldrixDaemonController* daemonController_ = nullptr;
    ControllerFactory controllerFactory_;
    FilesCreatorFactory filesCreatorFactory_;
    std::shared_ptr<CaldrixOperationMessageSender> sender_;
    CaldrixCredentialProvider credentials_;
    CaldrixAccountKindProvider accountKind_;
    CaldrixWakeScheduler wake_;
    std::weak_ptr<CaldrixScheduleOperationHooks> scheduleHooks_;
    std::mutex jobsFileMutex_;
    // Cleared by the destructor: starts posted to the main thread find it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

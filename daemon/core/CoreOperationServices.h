#pragma once
// What the controller needs of the operation pipeline, declared here so the
// core never includes the pipeline's headers. The pipeline's coordinator
// implements ICoreOperationsCoordinator and is handed to the controller at
// start (CaldrixDaemonController::setCoreOperationsCoordinator); until then the
// controller uses MinimalCoreOperationsCoordinator.
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CaldrixDaemonController;

// Values that travel in "clientCoreOperation" requests; the pipeline uses
// these same declarations.
enum ECoreOperationActionType : int {
    EStartAction = 0,
    EPauseAction = 1,
    EResumeAction = 2,
    EStopAction = 3,
    EBandwidthChangeAction = 4,
};

enum EOperationStartType : int {
    EInteractiveStartType = 0,
    EScheduleStartType = 1,
    EZebCDPStartType = 2,
    ECDPDedupStartType = 3,
};

enum EOperationCancellationType : int {
    EOperationCancellationPlain = 0,
    EOperationCancellationCutOff = 1,
    EOperationCancellationLowBattery = 2,
    EOperationCancellationEnumerateNow = 3,
    EOperationCancellationExcludeChanged = 4,
    EOperationCancellationBackupSetChanged = 5,
    EOperationCancellationGiveWay = 6,
    EOperationCancellationDeviceDeleted = 8,
    EOperationCancellationDedupStateChanged = 9,
    EOperationCancellationForUninstallation = 10,
};

namespace cx::core {

// Request keys of a core operation (CoreOperationDetails).
namespace opkey {
inline constexpr char actionType[] = "actionType";
inline constexpr char operationStartType[] = "operationStartType";
inline constexpr char userName[] = "userName";
inline constexpr char profileName[] = "profileName";
inline constexpr char operationType[] = "operationType";
inline constexpr char operationDetailedType[] = "operationDetailedType";
inline constexpr char serverType[] = "serverType";
inline constexpr char operationData[] = "operationData";
inline constexpr char extraOperationSetting[] = "extraOperationSetting";
inline constexpr char cancelType[] = "cancelType";
}  // namespace opkey

// The model data of one running operation (opModelData).
struct CoreOperationModel {
    int operationStartType = 0;
    int operationDetailedType = 0;
    int operationType = 0;
    int serverType = 0;
    QString profileName;
    QString userName;
};

// One running operation of the pipeline (CaldrixCoreOperationMainController).
class ICoreOperationController {
public:
    virtual ~ICoreOperationController() = default;
    virtual CoreOperationModel opModelData() const = 0;
    virtual void bandwidthThrottleChanged() = 0;
    virtual void resendLastProgress(bool toBrowser) = 0;
    // Through its logs manager; false when it has none that can.
    virtual bool deleteInProgressLogsXmlNodes() = 0;
    virtual void volumeUnmountNotificationForVolumeName(const QString& volumePath) = 0;
};
using CoreOperationRef = std::shared_ptr<ICoreOperationController>;

// The pipeline's coordinator: one operation per user in each of two slots,
// "Backup" (operation types 0 and 1) and "Restore" (2 and 3).
class ICoreOperationsCoordinator {
public:
    virtual ~ICoreOperationsCoordinator() = default;
    virtual void setDaemonController(CaldrixDaemonController* controller) = 0;
    virtual void startCoreOperationWithDetailsOperationStartType(const QVariantMap& details, int startType) = 0;
    virtual void startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& details) = 0;
    virtual void stopCoreOperationWithDetails(const QVariantMap& details) = 0;
    virtual void pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause, const QVariantMap& details,
                                                                              int startType) = 0;
    virtual CoreOperationRef getOperationControllerForUseroperationType(const QString& user, int operationType) = 0;
    virtual CoreOperationRef getBackupOpControllerForUserforProfile(const QString& user, const QString& profile) = 0;
    virtual std::vector<CoreOperationRef> getAllBackupOperationController() = 0;
    virtual std::vector<CoreOperationRef> getAllOperationController() = 0;
    virtual bool doesOperationExistForUseroperationTypeprofileName(const QString& user, int operationType,
                                                                   const QString& profile) = 0;
    // The system will sleep (true) or did wake (false): keep-awake and wake planning.
    virtual void manageSystemSleepForCoreOperationsForNotification(bool willSleep) { (void)willSleep; }
};

// The least the entrance needs while the pipeline is not linked in: slots per
// user, a pending request per user and slot, each call traced. Nothing runs, so
// a stopped operation ends at once and a pending request then starts.
class MinimalCoreOperationsCoordinator : public ICoreOperationsCoordinator {
public:
    void setDaemonController(CaldrixDaemonController* controller) override;
    void startCoreOperationWithDetailsOperationStartType(const QVariantMap& details, int startType) override;
    void startOperationOncePreviousCancelledOperationCompletesWithDetails(const QVariantMap& details) override;
    void stopCoreOperationWithDetails(const QVariantMap& details) override;
    void pauseResumeCoreOperationWithPauseStatewithDetailswithStartType(bool pause, const QVariantMap& details,
                                                                      int startType) override;
    CoreOperationRef getOperationControllerForUseroperationType(const QString& user, int operationType) override;
    CoreOperationRef getBackupOpControllerForUserforProfile(const QString& user, const QString& profile) override;
    std::vector<CoreOperationRef> getAllBackupOperationController() override;
    std::vector<CoreOperationRef> getAllOperationController() override;
    bool doesOperationExistForUseroperationTypeprofileName(const QString& user, int operationType,
                                                           const QString& profile) override;

    // "Backup" for 0 and 1, "Restore" for 2 and 3.
    static QString slotForOperationType(int operationType);

private:
    struct Slot {
        CoreOperationRef running;
        QVariantMap pending;
    };
    void startLocked(const QVariantMap& details, int startType);
    std::recursive_mutex mutex_;
    std::map<std::pair<QString, QString>, Slot> slots_;  // (user, slot)
};

}  // namespace cx::core

#pragma once
// The object of one running backup or restore: turns the request into the
// operation's data and user data, owns the manager and the logs, sends the
// "operationProgress" messages, carries stop, pause and resume down, and tells
// the coordinator when the operation has ended. The backup and restore flows
// derive from it to choose their manager and file creator.
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/operations/CaldrixCoreOperationManager.h"
#include "daemon/operations/CaldrixCoreOperationServices.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

class CaldrixUserData;
class CaldrixCoreOperationsCoordinator;

class CaldrixCoreOperationMainController : public CaldrixCoreOperationManagerProtocols {
public:
    static constexpr int kProgressThrottleMs = 250;

    CaldrixCoreOperationMainController();
    ~CaldrixCoreOperationMainController() override;
    CaldrixCoreOperationMainController(const CaldrixCoreOperationMainController&) = delete;
    CaldrixCoreOperationMainController& operator=(const CaldrixCoreOperationMainController&) = delete;

    // Set by the coordinator before beginOperationWithDetails.
    void setCoordinator(CaldrixCoreOperationsCoordinator* c) { coordinator_ = c; }
    void setMessageSender(std::shared_ptr<CaldrixOperationMessageSender> s) { sender_ = std::move(s); }
    void setCredentialProvider(CaldrixCredentialProvider p) { credentials_ = std::move(p); }
    void setAccountKindProvider(CaldrixAccountKindProvider p) { accountKind_ = std::move(p); }

    // Set-up, start message, manager on a thread of its own; returns at once.
    virtual void beginOperationWithDetails(const QVariantMap& details);
    void cancelOperationWithDetails(const QVariantMap& details);
    void pauseResumeOperationWithPauseStatewithDetails(bool pause, const QVariantMap& details);
    void writePauseStateInFile(long state);
    void bandwidthThrottleChanged();
    void resendLastProgress(bool toDashboard);
    void volumeUnmountNotificationForVolumeName(const QString& volumePath);
    void updateQuotaDetails(double bytes);

    void initializeOperationWithDetails(const QVariantMap& details);
    void setUserDataWithUserName(const QString& user);
    void setOperationDataObjectWithDict(const QVariantMap& details);
    void initializeOpProgressDict();
    void sendStartTCPToClientForOperation();
    void pushPauseResumeState();
    void processOperationCompletion();
    void sendTCPMessageWithDatawithType(const QVariantMap& message, int type);
    void writeTraceWithStringshouldWriteImmediately(const QString& text, bool flush) const;

    // Manager callbacks.
    void operationDidStart() override;
    void operationDidReceiveSuccessFileData(const QVariantMap& progress) override;
    bool isProgressMessageDue() override;
    void operationDidFinishTransferOfFile(const QString& transferMode, const QString& fileName,
                                          const QString& fileSize) override;
    void operationDidReceiveErrorFileData(const CaldrixOperationErrorDataModel& error) override;
    void operationDidStartRetry() override;
    void operationDidWriteAllInputFiles() override;
    void operationDidCompleteWithStatuswithStatusData(int status, const QVariantMap& statusData) override;
    bool isOperationRunningForSameUserwithOperationType(int operationType) override;
    bool doesOperationStillExist() override;

    QString profileName() const { return profileName_; }
    // "PowerAfterScheduledJob " of the account's entry in the profile's user defaults.
    bool isAutomaticPowerOffOnScheduleJobCompletionSetingEnbaled() const;
    QString userName() const;
    int OperationType() const { return operationType_; }
    int OperationDetailedType() const { return operationDetailedType_; }
    std::shared_ptr<CaldrixOperationDataModel> opModelData() const { return opModelData_; }
    std::shared_ptr<CaldrixUserData> userObject() const { return userObject_; }
    CaldrixCoreOperationManager* operationManager() const { return operationManager_.get(); }
    CaldrixOperationLogsController* logsManager() const { return logsManager_.get(); }
    // Waits for the manager's start thread (the engines keep running).
    void joinStartThread();

protected:
    // The manager of this kind of operation; the base gives the generic one
    // with the file creator of the coordinator's factory, when there is one.
    virtual std::unique_ptr<CaldrixCoreOperationManager> createOperationManager(const QVariantMap& details);
    QVariantMap baseMessage(int progressType) const;

    QString profileName_;
    int operationType_ = 0, operationDetailedType_ = 0;
    std::shared_ptr<CaldrixUserData> userObject_;
    std::shared_ptr<CaldrixOperationDataModel> opModelData_;
    std::unique_ptr<CaldrixCoreOperationManager> operationManager_;
    std::unique_ptr<CaldrixOperationLogsController> logsManager_;
    std::shared_ptr<CaldrixOperationMessageSender> sender_;
    CaldrixCredentialProvider credentials_;
    CaldrixAccountKindProvider accountKind_;
    CaldrixCoreOperationsCoordinator* coordinator_ = nullptr;
    mutable std::mutex mutex_;
    QVariantMap opProgressDict_;
    QDateTime operationStartTime_;
    qint64 progressMsgMs_ = -1;  // last progress message, Clock::nowMs
    // Whether a progress message may go out at `nowMs`; mutex_ held.
    bool progressMessageDueLocked(qint64 nowMs) const {
        return progressMsgMs_ < 0 || nowMs - progressMsgMs_ > kProgressThrottleMs;
    }
    QString skipErrorStr_;
    bool notifySpecialFailureState_ = false;
    std::atomic<bool> completionReported_{false};
    std::thread startThread_;
};

#pragma once
// The request of one core operation (a "clientCoreOperation" dictionary) and the
// data object the operation lives in. The data object is read and written by the
// controller, the manager, the engines controller and the engines on their own
// threads, so every field is safe to touch from any thread.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "daemon/core/CoreOperationServices.h"  // ECoreOperationActionType, EOperationStartType
#include "daemon/foundation/AtomicText.h"

enum EOperationType : int {
    EOnlineBackupOperation = 0,
    ELocalBackupOperation = 1,
    EOnlineRestoreOperation = 2,
    ELocalRestoreOperation = 3,
};

enum EOperationDetailedType : int {
    EOnlineBackupOp = 0,
    EOnlineBackupNetworkDriveOp = 1,
    EOnlineRestoreOp = 2,
    EOnlineRestoreTrashOp = 3,
    EOnlineRestoreSearchOp = 4,
    EOnlineRestoreSnapShotOp = 5,
    ERestoreVersionOp = 6,
    ERestoreVersionTrashOp = 7,
    ELocalBackupOp = 8,
    ELocalBackupWifiOp = 9,
    ELocalBackupExpressDriveOp = 10,
    ELocalRestoreOp = 11,
    ELocalRestoreSearchOp = 12,
    EExpressRestoreOp = 13,
    EExpressRestoreSearchOp = 14,
};

enum EOperationState : int {
    EOperationRunning = 0,
    EOperationPaused = 1,
    EOperationCancelled = 2,
    EOperationTerminated = 3,
    EOperationCompleted = 4,
};

enum EProgressType : int {
    EProgressStart = 0,
    EProgressInProgress = 1,
    EProgressAllInputFilesWritten = 2,
    EProgressRetry = 3,
    EProgressPause = 4,
    EProgressResume = 5,
    EProgressComplete = 6,
};

enum EOperationProgressCompletionCode : int {
    EOperationCompletionSuccess = 0,
    EOperationCompletionFailure = 1,
    EOperationCompletionCancelled = 2,
};

// File creation states of the engines' input lists and of link lists.
enum EEngineFileCreationState : int {
    EFileCreationNotStarted = 0,
    EFileCreationInProgress = 4000,
    ERestoreFileCreationStarted = 4001,
    EFileCreationCompleted = 4002,
};
enum ELinkFileCreationState : int { ELinkNone = 0, ELinkStarted = 5000, ELinkInProgress = 5001, ELinkCompleted = 5002 };
enum EEnginesProcessingState : int { EEnginesPrepared = 0, EEnginesRunning = 1, EEnginesFinished = 2 };

namespace cx::operations {

// Numbers of a request are read as integers or flags whatever their JSON form:
// 1, 1.0, "1" and true are alike.
qint64 intValue(const QVariant& v, qint64 fallback = 0);
bool boolValue(const QVariant& v);
bool isBackupType(int operationType);
bool isRestoreType(int operationType);
bool isOnlineType(int operationType);
// "OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"; "" for other types.
QString operationNameForTrace(int operationType);
// "OnlineBackupOp" ... "ExpressRestoreSearchOp"; "" for other values.
QString traceNameForDetailedType(int detailedType);
// Whether a request names a known operation type, detailed type and start type.
bool isValidRequest(const QVariantMap& details, QString* why);

}  // namespace cx::operations

class CaldrixVersionRestoreModel {
public:
    std::atomic<int> versionRestoreType{0};
    std::atomic<qint64> version{0};
    std::atomic<double> mSizeinBytes{0};
    cx::foundation::AtomicText fileName, LMD, size;
};

class CaldrixOperationDataModel {
public:
#define CX_INT(name, setter)                        \
    int name() const { return name##_.load(); }     \
    void setter(int v) { name##_.store(v); }
#define CX_BOOL(name, setter)                       \
    bool name() const { return name##_.load(); }    \
    void setter(bool v) { name##_.store(v); }
#define CX_TEXT(name, setter)                       \
    QString name() const { return name##_.get(); }  \
    void setter(const QString& v) { name##_.set(v); }
    CX_INT(operationType, setOperationType)
    CX_INT(operationDetailedType, setOperationDetailedType)
    CX_INT(operationCurrentState, setOperationCurrentState)
    CX_INT(serverType, setServerType)
    CX_INT(operationStartType, setOperationStartType)
    CX_INT(engineFileCreationState, setEngineFileCreationState)
    CX_INT(linkEngineFileCreationState, setLinkEngineFileCreationState)
    CX_INT(enginesProcessingState, setEnginesProcessingState)
    CX_TEXT(destinationForEngine, setDestinationForEngine)
    CX_INT(operationErrorCode, setOperationErrorCode)
    CX_INT(localBackupDriveFileSystem, setLocalBackupDriveFileSystem)
    CX_INT(localBackupDriveType, setLocalBackupDriveType)
    CX_TEXT(localBackupDrivePath, setLocalBackupDrivePath)
    CX_TEXT(restoreDestinationPath, setRestoreDestinationPath)
    CX_TEXT(snapShotEndDate, setSnapShotEndDate)
    CX_BOOL(isOpStartedFromRemote, setIsOpStartedFromRemote)
    CX_INT(operationCancellationType, setOperationCancellationType)
    CX_TEXT(operationNameForTrace, setOperationNameForTrace)
    CX_BOOL(shouldEnumerateForOnlineBackup, setShouldEnumerateForOnlineBackup)
    CX_INT(trashRestoreType, setTrashRestoreType)
    CX_TEXT(selectedNickNameForRestore, setSelectedNickNameForRestore)
    CX_BOOL(isRTOEnabled, setIsRTOEnabled)
    CX_BOOL(rtoOverWriteEnabled, setRtoOverWriteEnabled)
    CX_BOOL(rtoKeepLatestFiles, setRtoKeepLatestFiles)
    CX_BOOL(isRTOVersionEnabled, setIsRTOVersionEnabled)
    // Why the set-up refused a client-supplied path; the start checks end the
    // operation with it.
    CX_TEXT(setupErrorDescription, setSetupErrorDescription)
#undef CX_INT
#undef CX_BOOL
#undef CX_TEXT

    QStringList operationSet() const;
    void setOperationSet(const QStringList& set);
    QVariantMap operationExtraData() const;
    void setOperationExtraData(const QVariantMap& data);
    // Sets one flag to 1 (copy, change, store under the object's own lock).
    void addOperationExtraDataKey(const QString& key);

    // Moves the state from running (or paused) to `to`; false when the state
    // had already left 0/1 (the first error or stop keeps its state).
    bool transitionFromActiveState(int to);
    bool compareAndSetState(int from, int to) { return operationCurrentState_.compare_exchange_strong(from, to); }

    CaldrixVersionRestoreModel versionModel;

private:
    std::atomic<int> operationType_{0}, operationDetailedType_{0}, operationCurrentState_{0}, serverType_{0},
        operationStartType_{0}, engineFileCreationState_{0}, linkEngineFileCreationState_{0},
        enginesProcessingState_{0}, operationErrorCode_{0}, localBackupDriveFileSystem_{0}, localBackupDriveType_{0},
        operationCancellationType_{0}, trashRestoreType_{0};
    std::atomic<bool> isOpStartedFromRemote_{false}, shouldEnumerateForOnlineBackup_{false}, isRTOEnabled_{false},
        rtoOverWriteEnabled_{false}, rtoKeepLatestFiles_{false}, isRTOVersionEnabled_{false};
    cx::foundation::AtomicText destinationForEngine_, localBackupDrivePath_, restoreDestinationPath_, snapShotEndDate_,
        operationNameForTrace_, selectedNickNameForRestore_, setupErrorDescription_;
    mutable std::mutex mutex_;
    QStringList operationSet_;
    QVariantMap operationExtraData_;
};

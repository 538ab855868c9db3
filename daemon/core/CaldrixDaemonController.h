#pragma once
// The daemon's one controller. State is kept in one struct per concern so that
// later subsystems add their own beside these instead of growing one object.
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QDeadlineTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/types.h>

#include "common/FrameCodec.h"
#include "daemon/core/CaldrixDaemonPathTable.h"
#include "daemon/core/ControllerState.h"
#include "daemon/core/CoreOperationServices.h"
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/core/NotificationReports.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/core/TCPConnection.h"

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QThread;
class QTimer;
class UserDS;

namespace cx::core {

enum class ClientRole { Unidentified, Application, Monitor };

// The loopback server: the listener, the accepted connections and the port file.
struct TCPServerState {
    struct Connection {
        TCPConnectionRef ref;
        QTcpSocket* socket = nullptr;
        FrameDecoder decoder{kMaxUnidentifiedFrameLength};
        ClientRole role = ClientRole::Unidentified;
        QString profile;  // set once the client identified itself
        QTimer* frameDeadline = nullptr;  // runs while a frame is unfinished
    };
    // A frame must be complete this long (platform clock) after it began, or
    // after the last frame of the same connection was completed.
    static constexpr qint64 kUnfinishedFrameDeadlineMs = 30000;
    // Connections one non-root uid may hold open at once.
    static constexpr int kMaxConnectionsPerUid = 64;
    // Open connections by the peer's uid (unknown owners under kUnknownOwner).
    static constexpr uid_t kUnknownOwner = uid_t(-1);
    QHash<uid_t, int> connectionsPerUid;
    // A client that stops reading is dropped once this much waits unwritten,
    // so one stalled client cannot grow the daemon without bound.
    static constexpr qint64 kMaxQueuedBytesPerConnection = 64LL * 1024 * 1024;
    QTcpServer* mTCPWithMonitor = nullptr;
    // Accepted and not yet disconnected, by connection id and by socket.
    QHash<quint64, std::shared_ptr<Connection>> connectedSockets;
    QHash<const QTcpSocket*, std::shared_ptr<Connection>> connectionBySocket;
    quint64 nextConnectionId = 1;
    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    QString portFilePath;
    int failedListenAttempts = 0;
    bool acceptingRequests = true;  // false once shutdown began
    static constexpr qint64 kListenRetryMs = 1000;
};

// Identification of clients ("PingMessage", "PingFromMonitor").
struct ClientIdentificationState {
    // profile -> one pending message for that profile's monitor, delivered once.
    QHash<QString, QJsonObject> monitorEnableDisable;
};

}  // namespace cx::core

class CaldrixDaemonController : public QObject, public cx::core::FrameSink {
    Q_OBJECT
public:
    // registry: the one UserDS (tests pass their own).
    explicit CaldrixDaemonController(UserDS* registry = nullptr, QObject* parent = nullptr);
    ~CaldrixDaemonController() override;

    // The process-wide controller, published at start-up; null before.
    static CaldrixDaemonController* sharedObj();
    void publishSharedObj();

    // Start-up: every step that has something to do on this system, in order.
    void awakeFromNib();

    // ---- services of the later subsystems (not owned; a null link is the traced default) ----
    void setServices(const cx::core::SubsystemLinks& links);

    // Blocking web requests (despite the names): the body, or none with the
    // error. Without a request or URL: none, nothing sent, error untouched.
    std::optional<QByteArray> executeAsynchronousRequesterror(const std::optional<URLRequest>& request,
                                                              std::optional<URLError>* error);
    std::optional<QByteArray> executeAsynchronousScripterror(const QString& url, std::optional<URLError>* error);

    // The older execution path's end-of-job report: the job state it records
    // while it runs, and the report at its end (desktop notification, e-mail).
    cx::core::NotificationJobState& notificationJobState();
    void sendNotificationReports(const QString& status);
    // Who hands restored items to their user (the restore subsystem installs it).
    void setRestoredItemsHandler(std::function<void(const QString& folder, const QString& user, qint64 since)> f);
    // Puts back the extended attributes of an older restore's items (the job's state).
    void setRestoreXattributesHandler(std::function<void(const cx::core::NotificationJobState&)> f);
    std::optional<QByteArray> executeAsynchronousScriptWithUrlConnectionerrorandRetryRequest(
        const QString& url, std::optional<URLError>* error, const QString& retryUrl);
    cx::core::ICoreOperationsCoordinator& coordinator() const { return *mCoordinator; }
    // Received types by handler; subsystems add theirs, the dispatch looks them up.
    cx::core::MessageHandlerRegistry& messageHandlers() { return mMessageHandlers; }
    // Work the timer threads do each tick; set by the subsystems that own it.
    std::function<void()> onStopTransferTick;   // every 5 s
    std::function<void()> onPeriodicCleanup;    // every 86,400 s, and once 60 s after start
    std::function<void()> onCheckForUpdate;     // every 30 s, from 120 s after start
    // Start-up steps served by other services (30 size flags, 50 size restarts,
    // 59 reachability watcher, 67 uninstaller watcher, 70 uninstaller copy);
    // called on the main thread in start-up order.
    std::function<void(int step)> onStartupStep;
    // How the process ends itself (tests replace it); the default quits the loop.
    std::function<void(int)> exitProcess;
    // Halts the machine (tests replace it).
    std::function<void()> haltMachine;

    // ---- start-up pieces ----
    void loadAppFilePath();
    void getMacUsers();
    QString getLastLoggedInProfileName() const;
    void writeDaemonHelperLaunchTimeIntoLog();
    QVariantMap mOperationTypeDictfunc() const { return mStartup.mOperationTypeDict; }
    void fullDiskAccessProbe();
    void machineIdentifierCheck();
    void writeReatinOperationFile();
    // Start-up clean-ups.
    void removeThinClientDetailsPlist();
    void truncateSessionLogs();
    void deleteAPICallInfoFile();
    void deleteTempFolders();
    void handlePermissionIssue();
    void StartEnumerationForDedupAccounts();
    // Per-user records.
    void writeUserHomePath(const QString& home);
    QString userHomeDirectory() const;
    // Language.
    void setInitialAppLanguage();
    QString loadLanguageString(const QString& key) const;

    // ---- the daemon path table and console user ----
    CaldrixDaemonPathTable& pathTable() { return mPathTable; }
    QString pathForApplicationFile(int fileId) const { return mPathTable.pathForApplicationFile(fileId); }
    QString getConsoleUserName() const;
    QString profileNameForConsole() const;
    QString consoleUserNameformultipleprofileName() const;
    static bool validateUser(const QVariantMap& loginDetails);
    bool isSupportedFileType(const QString& path) const;

    // ---- termination ----
    void receivedDaemonTerminationNotification();
    void handleTermination();
    void stopAllOperationsForUserprofilewith(const QString& user, const QString& profile, int cancelType);
    void shutDownSystem();
    // Whoever asks the console user whether to power off calls this; a
    // "Shutdown" answer is acted on only within `validForMs` (platform clock).
    void shutdownQuestionAsked(qint64 validForMs);
    // Asks every running operation to stop, then ends the run loop with 0; the
    // owner's ordered shutdown then waits for the work and the children.
    void exitAfterStoppingWork(const QString& reason);
    // The account plan flags (mIsBusinessUser, mIsPersonalUser): both cleared,
    // then set from a plan text or from the account's plan files.
    void setIsBusinessUser(const QString& plan);
    void isBusinessUser(const QString& account);
    bool mIsBusinessUser() const { return mAccountPlan.load() == 1; }
    bool mIsPersonalUser() const { return mAccountPlan.load() == 2; }
    // System sleep and wake, handed to the pipeline.
    void sleepEventHandler() { mCoordinator->manageSystemSleepForCoreOperationsForNotification(true); }
    void wakeEventHandler() { mCoordinator->manageSystemSleepForCoreOperationsForNotification(false); }
    // The time of the schedule item the scheduler considers now (invalid: none).
    QDateTime getCurrentConsideredScheduleTime() const { return mScheduler->currentConsideredScheduleTime(); }

    // ---- ordered shutdown (the owner calls these in this order) ----
    // Closes the listener and every connection; nothing new is received.
    void stopAcceptingRequests();
    // Sends what is queued (up to flushMs), then closes every connection.
    void closeConnections(int flushMs = 1000);
    // Stops the running operations and waits for them until `deadline`; the
    // daemon's own children still running then get SIGTERM, then SIGKILL, and
    // are waited for. True when every operation ended and no child is left.
    bool stopOperations(QDeadlineTimer deadline);
    // Asks every running operation to give way (its schedules are kept).
    void giveWayAllOperations();
    // Stops the timers and joins the detector and timer threads and the
    // controller's own tasks.
    void joinThreads(QDeadlineTimer deadline);
    // Children of this process still alive (zombies included).
    static QList<int> ownChildProcesses();

    // ---- core-operation entrance ----
    void receivedCoreOperationMessageWithDetails(const QVariantMap& details);
    void startScheduleOperationWithDetails(const QVariantMap& details);
    void startCDPBackupOperationWithDetails(const QVariantMap& details);
    void performActionForOperationwithStartTypewithDetails(int action, int startType, const QVariantMap& details);
    void startCoreOperationWithDetailswithStartType(const QVariantMap& details, int startType);
    bool processExtraSettingsForOperationWithDetails(const QVariantMap& details);
    void stopOperationForOpDetailswithCancellationType(const QVariantMap& details, int cancelType);
    void stopLocalBackupAndStartOnlineBackupForUserWithDetails(const QVariantMap& details);
    bool isZebCDPBackupRunning(const QVariantMap& details);
    void stopZebCDPBackupOperationWithDetails(const QVariantMap& details);
    void stopBackupAndRestartEnumerationAndBackupWithDetails(const QVariantMap& details);
    void stopAllCoreOperationsForUserforProfilewith(const QString& user, const QString& profile, int cancelType);
    void receivedBandwidthThrottleChangedMessageWithDetails(const QVariantMap& details);
    void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
    void sendProgressForOngoingCoreOperationToUserforPorfiletoConnectedBrowser(const QString& user,
                                                                             const QString& profile, bool toBrowser);
    bool doesOperationExistForUserprofileName(const QString& user, const QString& profile);
    bool doesBackupRestoreOperationExistForUserprofileName(const QString& user, const QString& profile);
    // How long the restart waits after a deduplication-state change (tests shorten it).
    qint64 dedupRestartWaitMs = 4000;

    // ---- job-side services (JobSideServices behind the request link) ----
    // Another computer adopted the account's backup (any thread).
    void stopAllOperationOnMachineAdoptforUserandDeviceIDisFromEngineOperation(const QString& user,
                                                                             const QString& deviceId, bool fromEngine);

    // ---- job state, running jobs ----
    void UserpauseState(const QString& user);
    void UserRetryState(const QString& user);
    void backupsetSizeCalculationDidFinished();
    void writeDaemonJobforUserofTypeofprofile(const QString& user, const QString& type, const QString& profile);
    void OperationFinishedForUserofTypeatProfile(const QString& user, const QString& type, const QString& profile);
    void setMIsRunning(bool running);
    bool mIsRunning() const { return mSchedule.mIsRunning.load() != 0; }

    // ---- console user, timers, volumes, profile switch ----
    void ConsoleUserDetector();
    // One look at the console user, as the detector does on each tick.
    void consoleUserCheck();
    void didConsoleUserChanged(const QString& name);
    void setPresentConsoleUserName(const QString& name) { mConsole.setMConsoleUserName(name); }
    QString presentConsoleUser() const { return mConsole.mConsoleUserName(); }
    void startTimerThreads();
    void monitorVolumes();
    void volumesChangedMountedNotification(const QString& devicePath);
    void volumesChangedUnMountedNotification(const QString& devicePath);
    void volumeUnmountedDuringBackup(const QString& volumePath);
    void profileSwitchHandler();
    void createUserLogoutStatePlist();
    void checkIfApplicationIsRunningForProfile(const QString& user);
    void updateSchedularPauseState();

    // ---- state (per concern) ----
    cx::core::AccountState& account() { return mAccount; }
    cx::core::ConsoleUserState& console() { return mConsole; }
    cx::core::CachedPaths& cachedPaths() { return mPaths; }
    cx::core::MachineState& machine() { return mMachine; }
    cx::core::ScheduledJobState& scheduledJob() { return mSchedule; }
    cx::core::CoreOperationFlags& coreFlags() { return mCoreFlags; }
    cx::core::DedupState& dedup() { return mDedup; }
    cx::core::StartupState& startup() { return mStartup; }
    UserDS& registry() const { return *mUserDS; }

    // Starts listening on the loopback interface on a port the system chooses
    // and writes the port file; retried after a delay while listening fails.
    void initializeTCPServer();
    // 0 while not listening.
    quint16 listeningPort() const;

    // Socket callbacks, on the main thread.
    void socketdidAcceptNewSocket(QTcpSocket* newSocket);
    void socketdidReadData(QTcpSocket* socket);
    void socketDidDisconnectwithError(QTcpSocket* socket);

    // The code of a message-type name (0 for unknown names and non-strings).
    int messageEnum(const QJsonValue& type) const;
    // Handles one message, on the main thread.
    void didReceiveIPCMessage(const cx::core::IPCMessage& message);

    // Writers, callable from any thread. A profile of none means "no profile".
    void sendDatatagtoProfile(const QJsonObject& message, int tag, const std::optional<QString>& profile);
    void sendDatatagtoProfileforUser(const QJsonObject& message, int tag, const std::optional<QString>& profile,
                                     const QString& user);
    void sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(const QJsonObject& message, int tag,
                                                                    const std::optional<QString>& profile,
                                                                    const QString& user);

    // FrameSink: writes on the main thread, whole frames, in call order per thread.
    void writeFrame(const QList<cx::core::TCPConnectionRef>& targets, const QByteArray& frame, int tag) override;

    // Where the controller listens (tests point it at an address that fails).
    cx::core::TCPServerState& tcpState() { return mTCP; }
    cx::core::ClientIdentificationState& identificationState() { return mIdentification; }
    // The role and profile a connection identified as (main thread).
    cx::core::ClientRole roleOfConnection(quint64 connectionId, QString* profile = nullptr) const;

private:
    // Authorisation of a received message; a refusal is traced.
    bool mayAct(const cx::core::IPCMessage& message, int code);
    // A sign-in's account must be unbound or bound to its profile's uid; binds it.
    bool mayBindAccount(const cx::core::IPCMessage& message, const QVariantMap& data);
    bool isConsoleOrRootConnection(const cx::core::TCPConnectionRef& connection) const;
    bool isDatabasePathAllowed(const QString& dbPath, const QString& user, const QString& profile) const;
    void refuse(const cx::core::IPCMessage& message, const QString& reason);
    void dispatchReceived(const cx::core::IPCMessage& message, int code);
    void handleLogout(const QVariantMap& data);
    void handleFDAMessage(const QVariantMap& data);
    void handleShutdown(const cx::core::IPCMessage& message, const QVariantMap& data);
    void handleEnumeration(const QVariantMap& data);
    void handleBackupSetChanged(const QVariantMap& data);
    void recreateLocalDbConnections(const QVariantMap& data);
    void handleAutoLogin(const cx::core::IPCMessage& message);
    void handleNormalLogin(const cx::core::IPCMessage& message);
    void accountSwitchSteps(const QString& previous, const QString& user, const QString& profile);
    void giveRootUserFolderToProfile(const QString& user, const QString& profile);
    void sendUpdateLockDetails(const QString& user);
    void dedupScanningState(const QString& user, const QString& profile, bool enumerationFirst);
    void sendScheduledJobStateToMonitors();
    QJsonObject pauseStateMessage() const;
    QString fillHome(const QString& key, const QString& profile) const;
    // Closes the connection when a frame stays unfinished past the deadline.
    void watchUnfinishedFrame(const std::shared_ptr<cx::core::TCPServerState::Connection>& conn, bool progressed);
    void writeFramesNow(const QList<cx::core::TCPConnectionRef>& targets, const QByteArray& frame);
    void registerCoreHandlers();
    // Work off the main thread that must end before the controller does.
    void runTask(std::function<void()> work);
    std::shared_ptr<cx::core::TCPServerState::Connection> connectionFor(quint64 id) const;
    void writePortFile(quint16 port);
    // Whether the connection may act for `profile` (and account user `user`);
    // a refusal is traced with its reason.
    bool mayIdentify(const cx::core::IPCMessage& message, const QString& profile, const QString& user);
    void handlePingMessage(const cx::core::IPCMessage& message);
    void handlePingFromMonitor(const cx::core::IPCMessage& message);
    void sendResetProfileUserToMonitors();

    UserDS* mUserDS;
    cx::core::TCPServerState mTCP;
    cx::core::ClientIdentificationState mIdentification;
    cx::core::AccountState mAccount;
    cx::core::ConsoleUserState mConsole;
    cx::core::CachedPaths mPaths;
    cx::core::MachineState mMachine;
    cx::core::ScheduledJobState mSchedule;
    cx::core::CoreOperationFlags mCoreFlags;
    cx::core::DedupState mDedup;
    cx::core::StartupState mStartup;
    cx::core::ShutdownQuestionState mShutdownQuestion;
    CaldrixDaemonPathTable mPathTable;
    std::mutex jLock;  // the running-jobs record

    // The pipeline's stand-in while no coordinator is linked.
    cx::core::MinimalCoreOperationsCoordinator mMinimalCoordinator;
    cx::core::ICoreOperationsCoordinator* mCoordinator = &mMinimalCoordinator;
    cx::core::IEnumerationServices* mEnumeration = &cx::core::serviceOrNone<cx::core::IEnumerationServices>(nullptr);
    cx::core::IBackupSetDatabaseServices* mDatabase = &cx::core::serviceOrNone<cx::core::IBackupSetDatabaseServices>(nullptr);
    cx::core::ISchedulerServices* mScheduler = &cx::core::serviceOrNone<cx::core::ISchedulerServices>(nullptr);
    std::atomic<int> mAccountPlan{0};  // 0 neither, 1 business, 2 personal
    cx::core::IRemoteManagementServices* mRemote = &cx::core::serviceOrNone<cx::core::IRemoteManagementServices>(nullptr);
    cx::core::ICoreRequestHandlers* mHandlers = &cx::core::serviceOrNone<cx::core::ICoreRequestHandlers>(nullptr);
    cx::core::IWebRequestServices* mWeb = &cx::core::serviceOrNone<cx::core::IWebRequestServices>(nullptr);
    std::function<void(const QString&, const QString&, qint64)> mRestoredItemsHandler;
    std::function<void(const cx::core::NotificationJobState&)> mRestoreXattributesHandler;
    cx::core::MessageHandlerRegistry mMessageHandlers;
    // Off-main-thread work of the controller (network probe, account switch,
    // the first clean-up), waited for at shutdown.
    QThreadPool mTasks;

    // Threads and sources start-up leaves running.
    QThread* mDetectorThread = nullptr;
    QThread* mStopTransferThread = nullptr;
    QThread* mPeriodicCleanupThread = nullptr;
    QThread* mUpdateCheckThread = nullptr;
    QSocketNotifier* mTermNotifier = nullptr;
    QString mUninstallMarkerPath;
    QString mLastVolumes;  // mount table seen by the volume watcher
    QTimer* mVolumeTimer = nullptr;
    // Last member: destroyed first, so its ownership thread ends before the state it uses.
    std::unique_ptr<cx::core::NotificationReports> mNotificationReports;
};

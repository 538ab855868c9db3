#pragma once
// The daemon's remote-management sessions: the start-up pass (with the
// two-minute quick-restart rule and its "RemoteLoginCount" record), the
// per-profile start shared by start-up, reset and enable, the token fetch
// with its guard and retries, reset after sign-in, network and sleep changes,
// and the stop of a user's sessions. Every pass runs on a thread of its own,
// joined by stop(); sessions are stopped and joined when replaced or removed.
#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/core/SubsystemServices.h"
#include "daemon/remote/ConnectedChannels.h"

namespace cx::remote {

class RemoteManagement : public cx::core::IRemoteManagementServices {
public:
    enum class StartKind { Startup, Reset, Enable };
    struct Host {
        std::function<QStringList()> profiles;          // default: every person's account of the machine
        std::function<void()> handleAutoUpdate;         // the update check, when the pass runs
        std::function<bool()> isProxyDomainValid;       // default: the proxy domain check
        std::function<QString(const QString& kind, const QString& user, const QString& profile, bool xml)> storeValue;
        // Passed to the sessions (SessionHost); IPC defaults to the daemon controller.
        bool useDbWebSocket = true;
        std::function<void(const QString&, const QString&, const QString&, const QVariant&)> applyStore;
        std::function<int(const QString&)> typeOfUser;
        std::function<void(const QString&, const QString&)> stopForAdoption;
        std::function<void(const QString&, const QString&)> rebuildServerDatabases;
        std::function<void(const QString&, const QString&)> restartBackup;
        std::function<void(const QJsonObject&, int, const QString&)> sendToMonitors;
        std::function<void(const QJsonObject&, int, const QString&, const QString&)> sendToApp;
        std::function<void(const QString&, const QJsonObject&)> keepStartStop;
        // Operations of a user on a profile: stop them (reason 8), and whether one still runs.
        std::function<void(const QString& user, const QString& profile)> stopAllOperations;
        std::function<bool(const QString& user, const QString& profile)> operationExists;
        // The user's walks, continuous protection and scheduled jobs on a profile end (settings removal).
        std::function<void(const QString& user, const QString& profile)> stopUserWork;
        // Whether the scheduler holds a job for "<user>: <profile>" (none given: taken as yes).
        std::function<bool(const QString& user, const QString& profile)> hasSchedule;
    };

    RemoteManagement();
    explicit RemoteManagement(Host host);
    ~RemoteManagement() override;

    // The start-up pass, on a thread of its own.
    void startRemoteManage();
    // Ends the passes and every session; waits for their threads.
    void stop();

    // Local notifications.
    void networkReachability(int rechability);
    void receiveSleepNotification();
    void receiveWakeNotification();

    // Daemon-level procedures (run on the caller's thread).
    void runStartupPass();
    void startRemoteMangeAdminPostSkipping();
    void resetRemoteForUser(const QString& user, const QString& profile);
    void enableRemoteForUser(const QString& user, const QString& profile);
    std::optional<QJsonValue> fetchServerTimeForRemoteAccessForUser(const QString& user, const QString& profile);
    std::optional<QJsonValue> fetchServerTimeForRemoteAccessForUserWithRetry(const QString& user, const QString& profile);
    void createConnectedChannelWithInfo(const QVariantMap& params);

    std::shared_ptr<ConnectedChannels> connChannelForProfile(const QString& profile) const;

    // Account status in the websocket flow: the "userinformation" record (empty when none came);
    // "dk" becomes the start-stop message, "lbs" the last backup status when there is none yet.
    QJsonObject checkAccStatusUsingWebSocketConnection(const QString& token, const QString& user, const QString& profile,
                                                       const QString& macID, const QString& server, const QString& parent);
    // The dashboard deleted this computer for the user: operations stopped, waited for (at most
    // 10 s), only then the user's settings files of the profile removed, the session dropped, logout sent.
    void stopAllOperationOnMachineDeleteForUser(const QString& user, const QString& profile, const QVariantMap& data);
    // Account status in the polling flow as the daemon asks it (start-up, reset): true while
    // remote management stays enabled. Here a missing "disable" or "block" reads as set.
    bool checkAccStatus(const QString& token, const QString& user, const QString& profile, const QString& macID,
                        const QString& server);
    // One value of the account status: "disable", "block" or "hidden" (false without an answer).
    bool getAccStatusForParameter(const QString& parameter, const QString& token, const QString& user, const QString& profile,
                                  const QString& macID, const QString& server);
    // The user's settings leave this computer: sessions stopped, the user's work on each profile
    // ended, a remote-manage info record kept, the settings files removed, logout sent on request.
    void removeAllSettingFilesForUser(const QString& user, bool sendLogout);
    // The same without the logout, on a thread of its own (the "MachineDelete" request's entry).
    void removeSettingFilesInBackground(const QString& user);
    // Profiles whose last-login plist names the user.
    QStringList getProfileListForUser(const QString& user) const;
    // The account was cancelled: the applications of the user on the profile log out.
    void sendIPCForAccountCancelled(const QString& user, const QString& profile);
    // sendIPCForAccountCancelled for callers that may outlive this object (does nothing after stop()).
    std::function<void(const QString&, const QString&)> accountCancelledHandler();
    // Propagated settings of the account. Polling flow: the "<user>_prop_serv" record, applied as
    // "PropagatedData" (decoded text). Websocket flow: the "all" table of the account's propagation
    // database (the parent's for a sub-account), applied as "WebsockPropagationData" (the reply).
    void pullPropagationDataForUser(const QString& user, const QString& macID, const QString& server, const QString& token,
                                    const QString& profile);
    void pullPropagationDataFromDBForUser(const QString& user, const QString& parent, const QString& macID, const QString& server,
                                          const QString& token, const QString& profile, bool isSubAccount);
    // After the network returns: one pull per polling-flow account, applied to each of its profiles.
    void checkForAccountPropagatedDataForAllUsers();
    // A sub-account's installation: the alerts of settings that leave its backups unwatched,
    // announced once unless the profile already has a last operation status.
    void sendAlertStatusOnOverInstallationForUser(const QString& user, const QString& profile);
    // Appends the record to the profile's remote-manage info list unless an equal one is there.
    void saveRemoteManageInfoInRootForUser(const QString& user, const QVariantMap& record);
    // The user's log list over every profile that has a session of the user (500 entries at most), joined.
    QString fetchLogsAndSendForUser(const QString& user) const;
    bool isDaemonStartedWithin5mins() const { return startedWithin5mins_.load(); }

    // The applications' "RemoteManage" request (its data): queue and flush
    // the changed kind on the profile's session, refuse another user's.
    void invokeConnectedChannels(const QVariantMap& request);
    // The same on a thread of its own (the message handler's entry).
    void receivedRemoteManage(const QVariantMap& request);

    // IRemoteManagementServices
    void stopConnectedChannelForUser(const QString& user) override;
    void stopAdminChannelForUser(const QString& user) override;
    void resetRemoteOnLoginForUseratProfile(const QString& user, const QString& profile) override;
    QString connChannelUserForProfile(const QString& profile) override;
    void stopPropagationChannelforUserforProfile(const QString& user, const QString& profile) override;
    void stopAndStartAdminChannelforUseratProfilewithPreviousUser(const QString& user, const QString& profile,
                                                                 const QString& previous) override;
    void pullLockDetailsForUserforProfile(const QString& user, const QString& profile) override;
    void sendLastActivityStatusNotificationWithErrorStringwithUserNameprofileName(const QString& user,
                                                                                 const QString& profile) override;

private:
    // Returns true when the start-up pass should go on with the next profile.
    void startForProfile(const QString& profile, StartKind kind, const QString& callerUser = {});
    void runTask(std::function<void()> task);
    bool waitFor(qint64 ms);
    QVariantMap loginDetails(const QString& profile, bool* exists = nullptr) const;
    void removeSession(const QString& profile);
    SessionHost sessionHost();
    void dispatchLogStatus(const QVariantMap& userInfo);
    // The per-user settings files of a profile; a machine delete also takes the run-time files and lock details.
    void removeUserSettingFiles(const QString& user, const QString& profile, bool machineDelete);

    Host host_;
    mutable std::mutex sessionsLock_;
    std::map<QString, std::shared_ptr<ConnectedChannels>> sessions_;  // profile -> session
    std::mutex resetLock_;                                            // the controller's lock of a reset
    std::mutex tokenTimesLock_;
    QHash<QString, QDateTime> fetchTokenTimeDetails_;
    std::atomic<bool> startedWithin5mins_{false}, network_{true}, awake_{true}, stopping_{false};
    std::mutex tasksLock_;
    std::vector<std::thread> tasks_;
    std::mutex waitLock_;
    std::condition_variable wake_;
    int networkObserver_ = 0;
    int logStatusObserver_ = 0;
    struct ObserverGuard {
        std::mutex lock;
        RemoteManagement* self = nullptr;
    };
    std::shared_ptr<ObserverGuard> observerGuard_;
};

}  // namespace cx::remote

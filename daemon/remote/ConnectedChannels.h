#pragma once
// One remote-management session: one signed-in account on one profile. It
// keeps the server-time token current (10 s ticks), registers the computer,
// and follows one of two flows chosen at start: the notify websocket, or the
// polling flow (browser monitor every 10 s, alive time every 25 s while
// browsers watch). Its threads hold only the session itself and end when it
// is stopped (shutdown() joins them); nothing outlives the session.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/remote/RemoteRequests.h"

namespace cx::remote {

class WebSocketChannel;

// What the session needs of the daemon-level owner.
struct SessionHost {
    std::function<bool()> isNetworkReachable;
    // Full reset of the session (token fetch included), off the caller's thread.
    std::function<void(const QString& user, const QString& profile)> restartAfterNetwork;
    // The dashboard store's current values (settings, schedule, clean-up,
    // backup sets, logs) for a kind; empty: nothing to queue.
    std::function<QString(const QString& kind, const QString& user, const QString& profile, bool xml)> storeValue;
    // The controller's switch: settings-database requests over the websocket (else the REST form).
    bool useDbWebSocket = true;
    // The dashboard store's appliers: "Settings" (map), "Scheduler" (list of one map), "DedupBackupset" (paths).
    std::function<void(const QString& kind, const QString& user, const QString& profile, const QVariant& value)> applyStore;
    // IPC: to the profile's monitors; to the application of the profile and user.
    std::function<void(const QJsonObject& message, int tag, const QString& profile)> sendToMonitors;
    std::function<void(const QJsonObject& message, int tag, const QString& profile, const QString& user)> sendToApp;
    // Kept for the profile's monitor until it next announces itself.
    std::function<void(const QString& profile, const QJsonObject& message)> keepStartStop;
    // Account kind of the client registry (1 deduplicating, 2 no account data yet).
    std::function<int(const QString& user)> typeOfUser;
    // Another device took this computer's backup over: stop everything of the user.
    std::function<void(const QString& user, const QString& deviceId)> stopForAdoption;
    // Adopted backup: the server databases of the user are made again.
    std::function<void(const QString& user, const QString& profile)> rebuildServerDatabases;
    // Running backup restarted with the new set (cancel type 5).
    std::function<void(const QString& user, const QString& profile)> restartBackup;
};

// Live/stale rule of a dashboard browser record against the server clock.
enum class BrowserState { Skip, Stale, LiveHere, LiveElsewhere };
BrowserState browserStateFor(qint64 serverClock, const QJsonObject& record, const QString& ownStage);

class ConnectedChannels : public std::enable_shared_from_this<ConnectedChannels> {
public:
    struct QueueItem {
        QString type;
        QString data;
    };

    explicit ConnectedChannels(SessionHost host);
    ~ConnectedChannels();
    ConnectedChannels(const ConnectedChannels&) = delete;
    ConnectedChannels& operator=(const ConnectedChannels&) = delete;

    // Fills the session from the parameters record and starts it in its flow.
    void setParams(const QVariantMap& params);
    // Stops the websocket, the timer and the loops; returns at once.
    void setStopOperation(bool stop);
    bool stopOperation() const { return stop_.load(); }
    // setStopOperation(true) and waits for every thread of the session.
    void shutdown();

    void enableRemoteManage(bool enable);
    void networkReachability(int rechability);
    void machineSleepWake(bool awake);

    // Token.
    QString getServerTime() const;
    QString decodedServerTime() const;
    void tempServerTime();               // one 10 s tick
    void resetServerTime();
    // Requests.
    RemoteReply httpsCall(const QString& endpoint, const QByteArray& body);
    void registerMac();
    void stopProgressWeb(const QString& opType, const QString& progressType, const QString& browserId);
    // Dashboard queue.
    void initializePersistence();
    // Queues the current value of one kind and flushes.
    void pushDataToDBForChannelType(const QString& kind);
    void enqueue(const QString& type, const QString& data);
    void updatePersistentStorage(bool checkAccStatus);
    // Polling flow.
    void setMachineListWithJSONData(const QJsonArray& browsers, qint64 serverClock);
    void startMachineChannels();
    void stoptMachineChannels();
    QStringList connectedBrowsers() const;

    // Dashboard settings pulled and applied.
    void pullAllSettingsOnBucketAdoptionForProfile(const QString& adoptedProfile, const QString& machineId);
    void pullDetailsForChannelName(const QString& record, int channelType);
    void backupsetChanged(const QString& content, const QString& kind);
    void updateBackupset(const QStringList& paths, const QString& kind);
    void settingsChanged(const QString& content);
    void schedulerChanged(const QString& content);
    // Machine-name change: registered again.
    void settingsChanged();
    // Adoption and devices.
    void pushDeviceInfoAndPullAllSettingsOnBucketAdoption();
    void pushDeviceInfoOnMachineAdoptForDevice(const QVariantMap& record);
    void checkForDeviceInfo(const QJsonArray& devices);
    QString getDeviceIDForUser(const QString& user) const;
    void RemoveDeviceInfo(const QJsonObject& record);
    // Account status of the polling flow.
    void checkAccStatus();
    // Dashboard status: the log list queued; a "logOperationStatus" announcement of this
    // session's user and profile queues and flushes it; the backup-set size details queued
    // ("online", "local" or "" for both); the undelivered last backup status sent again.
    void addLogChangesToPersistentQueue();
    void updateLogs(const QVariantMap& userInfo);
    void addBackupSetDetailsToPersistentQueue(const QString& kind);
    void updateLastBackupStatusToServer();
    // Settings database (websocket flow): read or write one table.
    std::optional<QJsonObject> readFromDB(const QString& table, const QVariantMap& content, bool propagation = false);
    std::optional<QJsonObject> writeToDB(const QString& table, const QVariantMap& content);
    // Notify websocket: the current value of a channel, sent as {"bid":"dummy", ...}.
    void pushDataForChannel(const QString& channel);
    // The "RemoteManage" start-stop message for the profile's monitors.
    QJsonObject startStopMessage(bool disable, bool block) const;
    void sendStartStop(bool disable, bool block, bool keep);
    // "<prefix><device id><suffix>" with the values agreed with the dashboard.
    static QString wrappedDeviceId(const QString& deviceId);
    // Age after which another computer's device record is removed (seconds).
    static constexpr qint64 kDeviceRecordAgeSeconds = 172800;

    // Channel name of a queue item in the polling flow ("" for unknown types).
    QString channelNameFor(const QString& type) const;
    QString getAname() const;

    const QString& userName() const { return userName_; }
    const QString& profileName() const { return profileName_; }
    const QString& serverIP() const { return serverIP_; }
    const QString& macID() const { return macID_; }
    const QString& mpc() const { return mpc_; }
    bool shouldFollowPollingFlow() const { return polling_; }
    bool isRemoteAccessStarted() const { return remoteAccessStarted_.load(); }
    bool disableState() const { return disabled_.load(); }
    bool hasWebSocket() const;

private:
    bool waitFor(qint64 ms);             // false once stopping
    void startTimerThread();
    void startRemoteAccess();
    void startWebsocketFlow(const QString& dk);
    void registerMacUsingWebSocketConnection(const QString& dk);
    void monitorConnectedBrowsers();
    void writeActiveTimeInServer();
    void removeInactiveBrowsers(const QJsonArray& stale);
    void stopWebSocket();
    void updatePersistentStorageForWebSocketFlow();
    bool runDetached(std::function<void()> task);  // false once stopping
    QString homeFolder() const;
    QString userSupportFolder() const;
    QString lowerUser() const { return userName_.toLower(); }

    SessionHost host_;
    QString userName_, profileName_, serverIP_, httpsServerDomainName_, macID_, machineName_, mpc_, passwd_, parentName_;
    QVariantMap channelParams_;
    bool polling_ = false;
    std::atomic<bool> stop_{false}, disabled_{false}, network_{true}, awake_{true}, remoteAccessStarted_{false};
    std::atomic<bool> timeMacActive_{false};

    mutable std::mutex tokenLock_;
    QString serverTime_;
    qint64 incrementTimer_ = 0;          // server clock, seconds
    QDateTime lastReset_;

    std::mutex queueLock_, persistentLock_;
    std::deque<QueueItem> requestQueue_;

    mutable std::mutex browsersLock_;
    QStringList connectedBrowsers_;
    QStringList deviceList_;

    std::mutex waitLock_;
    std::condition_variable wake_;
    std::mutex threadsLock_;
    std::vector<std::thread> threads_;
    bool timerStarted_ = false, monitorStarted_ = false;

    std::mutex socketLock_;
    std::unique_ptr<WebSocketChannel> webSocket_;
};

}  // namespace cx::remote

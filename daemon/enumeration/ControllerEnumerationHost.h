#pragma once
#include <functional>
#include <optional>
// The enumeration inside the running daemon: the host the walks talk to (the
// controller's registry and writers), the registry of enumerators per profile,
// account user and backup-set type that the controller asks through
// IEnumerationServices, and the enumeration requests of the controller
// ("NormalEnumeration", "FileEnumeration"). The daemon's owner builds one
// EnumerationInstallation and links it to the controller.
#include "daemon/core/MessageHandlerRegistry.h"
#include "daemon/core/SubsystemServices.h"
#include "daemon/enumeration/EnumerationServices.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

class CaldrixDaemonController;
class DedupFileEnumeration;

namespace cx::backupsetdb {
class DataBaseController;
}

namespace cx::enumeration {

class DataBaseEnumerationDatabase;

// The backup-set database of (account user, profile); null when it cannot be opened.
using DatabaseProvider = std::function<cx::backupsetdb::DataBaseController*(const QString& user, const QString& profile)>;

// Databases opened with the key from configuration: the file "DatabaseKey" in the
// daemon's root folder ("ApplicationRootFolderPath"), root-owned, not a link, not
// readable by others, holding 8 lower-case hexadecimal characters. The daemon
// never makes a key up: without that file no database is opened.
class ConfiguredDatabaseProvider {
public:
    // accountKindStamp: moves when the registry's account kinds change (the
    // databases keep the kind they read until then, or until a walk begins).
    explicit ConfiguredDatabaseProvider(std::function<int(const QString& user)> typeOfUser,
                                        std::function<bool(const QString& user, const QString& profile,
                                                           const QString& backupType)> isEnumerating,
                                        std::function<quint64()> accountKindStamp = {});
    ~ConfiguredDatabaseProvider();
    cx::backupsetdb::DataBaseController* databaseFor(const QString& user, const QString& profile);
    // The configured key, or empty (with the reason in *why).
    static QByteArray readDatabaseKey(QString* why);

private:
    std::function<int(const QString&)> typeOfUser_;
    std::function<bool(const QString&, const QString&, const QString&)> isEnumerating_;
    std::function<quint64()> accountKindStamp_;
    // One lock per database: opening one (key derivations) never holds up another.
    struct Opening {
        std::mutex mutex;
        std::shared_ptr<cx::backupsetdb::DataBaseController> db;
    };
    std::mutex mutex_;
    QHash<QString, std::shared_ptr<Opening>> open_;
};

class ControllerEnumerationHost : public EnumerationHost {
public:
    ControllerEnumerationHost(CaldrixDaemonController& controller, DatabaseProvider databases);
    ~ControllerEnumerationHost() override;

    int typeOfUser(const QString& user) override;
    EnumerationDatabase* dbControllerForUserprofileName(const QString& user, const QString& profile) override;
    bool hasMainController() override { return true; }
    void sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(const QVariantMap& message, int tag,
                                                                    const QString& profile,
                                                                    const QString& user) override;
    void sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(const QString& backupType,
                                                                        const QString& profile, const QString& user,
                                                                        bool shouldStop, bool isDBUpdate) override;
    QString dedupUserStatusPlistPath() override;
    // Set by the backup-set change check; read by the walks.
    bool ShouldSkipCacheDBCheck() override { return skipCacheDBCheck_.load(); }
    void setShouldSkipCacheDBCheck(bool skip) override { skipCacheDBCheck_ = skip; }

    cx::backupsetdb::DataBaseController* databaseControllerFor(const QString& user, const QString& profile);

    // Continuous protection's entry for deduplicating accounts (the scheduler's);
    // set once by the owner before walks start. Unset: nothing starts.
    struct CDPEntry {
        std::function<bool(const QString& user, const QString& profile)> enabled;
        // The account check: a text refuses the run.
        std::function<std::optional<QString>(const QString& user, const QString& profile)> checkAccount;
        std::function<void(const QString& user, const QString& profile, bool fromTimer)> initiate;
        std::function<void(const QString& user, const QString& profile, const QString& reason)> skipLog;
    };
    void setCDPEntry(CDPEntry entry);
    bool checkCDPEnabled(const QString& user, const QString& profile) override;
    bool dailyAccountCheckForCDP(const QString& user, const QString& profile, QString* failure) override;
    void initiateCDPBackup(const QString& user, const QString& profile, bool fromTimer) override;
    void writeLogsForCDPOperationSkip(const QString& user, const QString& profile, const QString& reason) override;

private:
    CDPEntry cdpEntry() const;
    mutable std::mutex cdpMutex_;
    CDPEntry cdp_;
    CaldrixDaemonController& controller_;
    DatabaseProvider databases_;
    std::atomic<bool> skipCacheDBCheck_{false};
    std::mutex mutex_;
    QHash<cx::backupsetdb::DataBaseController*, std::shared_ptr<DataBaseEnumerationDatabase>> adapters_;
};

// The enumerators of the daemon, one per profile and backup-set type (with the
// account user beside it), and what the controller asks of them.
//
// Each backup set (profile + account user, that is one backup-set database) has
// one actor: a thread of its own that alone opens, empties and walks that set,
// one message at a time, in the order the requests came. Requests are posted to
// it and return at once: the caller (the daemon's main loop) never waits for a
// database, a copy or another walk. A stop takes effect at once (flags only) and
// is kept even when the walk has not begun yet. A walk runs on a thread its actor
// owns and joins before the next walk of the set and before the table is emptied.
//
// shutdown() stops every walk and joins every thread of this object; the owner
// calls it before the database provider and the host go away.
class ControllerEnumerationServices : public cx::core::IEnumerationServices {
public:
    explicit ControllerEnumerationServices(ControllerEnumerationHost& host);
    ~ControllerEnumerationServices() override;  // shutdown()

    bool hasEnumerationController(const QString& profile, const QString& user, const QString& backupType) override;
    QString enumerationControllerUser(const QString& profile, const QString& user, const QString& backupType) override;
    void stopEnumerationAndRemoveController(const QString& profile, const QString& user,
                                            const QString& backupType) override;
    // Also true while a start of the set is asked for and its walk has not been made yet.
    bool isEnumerationInProgressForUserprofileNamebackupsetType(const QString& user, const QString& profile,
                                                               const QString& backupType) override;
    void sendCurrentFileCountAndSizeToClient(const QString& profile, const QString& user) override;
    // Mount-point notices of the controller, for every enumerator. An unmount is
    // recorded at once; a mount walks the set's entries on that volume again on
    // the set's actor, after any walk of the set that is running.
    void volumeMounted(const QString& devicePath) override;
    void volumeUnmounted(const QString& devicePath) override;

    // The full enumeration of a request, replacing any running one. Posted; returns at once.
    void startEnumeration(const QVariantMap& request);
    // Only the request's "Delete" items, unless no walk of the set exists yet or one runs.
    void insertFilesDB(const QVariantMap& request);
    // Waits until every request posted so far was handled and every walk it started has ended.
    void waitForWalks();

    std::shared_ptr<DedupFileEnumeration> enumeratorFor(const QString& profile, const QString& backupType) const;

    // The walk a fresh start made: its enumerator (null when none was started:
    // names refused, no database, the table could not be emptied, shut down) and
    // a future that is ready once the walk's thread has returned.
    struct StartedWalk {
        std::shared_ptr<DedupFileEnumeration> enumerator;
        std::shared_future<void> ended;
    };
    // As startEnumeration, for a caller that needs that walk (the database road of
    // a backup). The future is always made ready, also when the request is dropped.
    std::future<StartedWalk> startFreshEnumeration(const QString& user, const QString& profile,
                                                   const QString& backupType);

    // Stops every walk, drops the requests not handled yet and joins every thread
    // this object started. Later requests are refused. Safe to call twice.
    void shutdown();

    // Called on a walk's thread as the walk begins (ended false) and as it ends.
    using WalkObserver = std::function<void(DedupFileEnumeration& walk, bool ended)>;
    void setWalkObserver(WalkObserver observer);

private:
    class BackupSetActor;
    struct StartReply;
    // The registry's slot of a profile and backup-set type.
    struct Entry {
        std::shared_ptr<DedupFileEnumeration> enumerator;  // null while its start waits for the actor
        QString user;
        quint64 request = 0;  // the start that owns the slot
    };
    static QString keyFor(const QString& profile, const QString& backupType);
    std::shared_ptr<DedupFileEnumeration> createFileEnumerationObject(const QString& user, const QString& profile,
                                                                      const QString& backupType);
    // Posting side of a start (any thread, never blocks on work).
    void requestStart(const QVariantMap& request, std::shared_ptr<StartReply> reply);
    // The start on the set's actor thread.
    void runStart(BackupSetActor& actor, const QString& user, const QString& profile, const QString& kind,
                  const QVariantMap& request, quint64 id, const std::shared_ptr<StartReply>& reply);
    void runReindex(BackupSetActor& actor, const std::shared_ptr<DedupFileEnumeration>& e, const QString& key,
                    const QStringList& items);
    // The actor of (profile, user), made on first use; null once shut down. Called under mutex_.
    BackupSetActor* actorForLocked(const QString& profile, const QString& user);
    // Counts a posted message or a running walk for waitForWalks; the count drops when the token goes.
    std::shared_ptr<void> workToken();

    ControllerEnumerationHost& host_;
    mutable std::mutex mutex_;
    QHash<QString, Entry> enumerators_;
    std::map<QString, std::unique_ptr<BackupSetActor>> actors_;
    quint64 lastRequest_ = 0;
    bool shutDown_ = false;
    WalkObserver observer_;
    std::mutex workMutex_;
    std::condition_variable workDone_;
    int outstandingWork_ = 0;
    // What an enumerator's change passes reach this object through; cleared by
    // shutdown(), so an enumerator that outlives this object posts nothing.
    struct PassGate {
        std::mutex mutex;
        ControllerEnumerationServices* services = nullptr;
    };
    std::shared_ptr<PassGate> passGate_ = std::make_shared<PassGate>();
    void postChangePass(const QString& profile, const QString& user, std::weak_ptr<DedupFileEnumeration> e,
                        std::function<void()> work);
};

// The enumeration starts the controller asks for from sign-in and start-up;
// its other requests keep the traced defaults.
class EnumerationRequestHandlers : public cx::core::ICoreRequestHandlers {
public:
    explicit EnumerationRequestHandlers(ControllerEnumerationServices& services) : services_(services) {}
    void startEnumeration(const QVariantMap& data) override { services_.startEnumeration(data); }

private:
    ControllerEnumerationServices& services_;
};

// Everything above, built by the daemon's owner and linked to the controller.
struct EnumerationInstallation {
    // databases: empty = ConfiguredDatabaseProvider.
    explicit EnumerationInstallation(CaldrixDaemonController& controller, DatabaseProvider databases = {});
    ~EnumerationInstallation();
    EnumerationInstallation(const EnumerationInstallation&) = delete;
    EnumerationInstallation& operator=(const EnumerationInstallation&) = delete;

    // "Enumeration" with the sub-types "NormalEnumeration" and "FileEnumeration".
    void addMessageHandlers(cx::core::MessageHandlerRegistry& registry);

    std::unique_ptr<ConfiguredDatabaseProvider> configured;
    std::unique_ptr<ControllerEnumerationHost> host;
    std::unique_ptr<ControllerEnumerationServices> services;
    std::unique_ptr<EnumerationRequestHandlers> handlers;
};

}  // namespace cx::enumeration

#pragma once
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
#include <QVariantMap>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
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
    explicit ConfiguredDatabaseProvider(std::function<int(const QString& user)> typeOfUser,
                                        std::function<bool(const QString& user, const QString& profile,
                                                           const QString& backupType)> isEnumerating);
    ~ConfiguredDatabaseProvider();
    cx::backupsetdb::DataBaseController* databaseFor(const QString& user, const QString& profile);
    // The configured key, or empty (with the reason in *why).
    static QByteArray readDatabaseKey(QString* why);

private:
    std::function<int(const QString&)> typeOfUser_;
    std::function<bool(const QString&, const QString&, const QString&)> isEnumerating_;
    std::mutex mutex_;
    QHash<QString, std::shared_ptr<cx::backupsetdb::DataBaseController>> open_;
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

    cx::backupsetdb::DataBaseController* databaseControllerFor(const QString& user, const QString& profile);

private:
    CaldrixDaemonController& controller_;
    DatabaseProvider databases_;
    std::mutex mutex_;
    QHash<cx::backupsetdb::DataBaseController*, std::shared_ptr<DataBaseEnumerationDatabase>> adapters_;
};

// The enumerators of the daemon, one per profile and backup-set type (with the
// account user beside it), and what the controller asks of them.
class ControllerEnumerationServices : public cx::core::IEnumerationServices {
public:
    explicit ControllerEnumerationServices(ControllerEnumerationHost& host);
    ~ControllerEnumerationServices() override;

    bool hasEnumerationController(const QString& profile, const QString& user, const QString& backupType) override;
    QString enumerationControllerUser(const QString& profile, const QString& user, const QString& backupType) override;
    void stopEnumerationAndRemoveController(const QString& profile, const QString& user,
                                            const QString& backupType) override;
    bool isEnumerationInProgressForUserprofileNamebackupsetType(const QString& user, const QString& profile,
                                                               const QString& backupType) override;
    void sendCurrentFileCountAndSizeToClient(const QString& profile, const QString& user) override;

    // The full enumeration of a request, replacing any running one.
    void startEnumeration(const QVariantMap& request);
    // Only the request's "Delete" items, unless no walk of the set exists yet or one runs.
    void insertFilesDB(const QVariantMap& request);
    // Waits until every walk this object started has ended (tests, shut-down).
    void waitForWalks();

    std::shared_ptr<DedupFileEnumeration> enumeratorFor(const QString& profile, const QString& backupType) const;

private:
    struct Entry {
        std::shared_ptr<DedupFileEnumeration> enumerator;
        QString user;
    };
    static QString keyFor(const QString& profile, const QString& backupType);
    std::shared_ptr<DedupFileEnumeration> createFileEnumerationObject(const QString& user, const QString& profile,
                                                                      const QString& backupType);
    // `owner` names the enumerator whose work this is, so a restart can wait for it alone.
    void runDetached(std::function<void()> work, const void* owner = nullptr);
    // Waits until `owner`'s work has ended, at most `ms`.
    void waitForWorkOf(const void* owner, qint64 ms);

    ControllerEnumerationHost& host_;
    mutable std::mutex mutex_;
    QHash<QString, Entry> enumerators_;
    std::mutex walksMutex_;
    std::condition_variable walksDone_;
    int runningWalks_ = 0;
    std::map<const void*, int> workByOwner_;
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

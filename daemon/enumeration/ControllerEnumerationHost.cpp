#include "daemon/enumeration/ControllerEnumerationHost.h"

#include "common/MessageTypes.h"
#include "common/SafeNames.h"
#include "common/platform/Clock.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/enumeration/DataBaseEnumerationDatabase.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "daemon/enumeration/EnumerationFiles.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSysInfo>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace cx::enumeration {

namespace {

constexpr int kMessageTag = 100;

void dedupTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDedupTraceflush(text, true); }

QString firstText(const QVariantMap& m, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QString v = m.value(QLatin1String(k)).toString();
        if (!v.isEmpty()) return v;
    }
    return QString();
}

}  // namespace

// ============================================================================ databases

ConfiguredDatabaseProvider::ConfiguredDatabaseProvider(
    std::function<int(const QString&)> typeOfUser,
    std::function<bool(const QString&, const QString&, const QString&)> isEnumerating)
    : typeOfUser_(std::move(typeOfUser)), isEnumerating_(std::move(isEnumerating)) {}

ConfiguredDatabaseProvider::~ConfiguredDatabaseProvider() = default;

QByteArray ConfiguredDatabaseProvider::readDatabaseKey(QString* why) {
    const QString root = TvLocalizedString("ApplicationRootFolderPath");
    if (!root.startsWith('/')) {
        if (why) *why = QStringLiteral("no daemon root folder");
        return {};
    }
    const QByteArray path = QFile::encodeName(QDir::cleanPath(root + "/DatabaseKey"));
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (why) *why = QStringLiteral("no database key file %1").arg(QFile::decodeName(path));
        return {};
    }
    struct stat st {};
    QByteArray text;
    // Only a regular file of the daemon's own user that nobody else may read or write.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size <= 64) {
        char buf[65];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        if (n > 0) text = QByteArray(buf, static_cast<qsizetype>(n)).trimmed();
    } else if (why) {
        *why = QStringLiteral("database key file %1 refused (owner, mode or kind)").arg(QFile::decodeName(path));
    }
    ::close(fd);
    bool wellFormed = text.size() == 8;
    for (char c : text) wellFormed = wellFormed && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!wellFormed) {
        if (why && why->isEmpty()) *why = QStringLiteral("database key is not 8 lower-case hexadecimal characters");
        return {};
    }
    return text;
}

cx::backupsetdb::DataBaseController* ConfiguredDatabaseProvider::databaseFor(const QString& user,
                                                                            const QString& profile) {
    if (!cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const QString key = profile + '\n' + user;
    if (auto it = open_.constFind(key); it != open_.cend()) return it->get();
    QString why;
    const QByteArray dbKey = readDatabaseKey(&why);
    const QString home = homeOfProfile(profile);
    if (dbKey.isEmpty() || home.isEmpty()) {
        dedupTrace(QString("No backup-set database for user: %1 in profile: %2 (%3)")
                       .arg(user, profile, dbKey.isEmpty() ? why : QStringLiteral("profile has no home folder")));
        return nullptr;
    }
    cx::backupsetdb::DataBaseControllerSettings s;
    s.databaseKey = dbKey;
    s.profileHome = home;
    auto typeOf = typeOfUser_;
    auto enumerating = isEnumerating_;
    s.typeOfUser = [typeOf, user] { return typeOf ? typeOf(user) : 0; };
    s.isEnumerationInProgress = [enumerating, user, profile](const QString& type) {
        return enumerating && enumerating(user, profile, type);
    };
    s.currentMPCName = [] { return QSysInfo::machineHostName(); };
    auto db = std::make_shared<cx::backupsetdb::DataBaseController>(user, profile, s);
    const int kind = typeOfUser_ ? typeOfUser_(user) : 0;
    if (!db->initializeMainDataBase(kind != 0)) {
        dedupTrace(QString("No backup-set database for user: %1 in profile: %2 (%3)").arg(user, profile, db->lastOpenError()));
        return nullptr;
    }
    open_.insert(key, db);
    return db.get();
}

// ============================================================================ host

ControllerEnumerationHost::ControllerEnumerationHost(CaldrixDaemonController& controller, DatabaseProvider databases)
    : controller_(controller), databases_(std::move(databases)) {}

ControllerEnumerationHost::~ControllerEnumerationHost() = default;

int ControllerEnumerationHost::typeOfUser(const QString& user) {
    return static_cast<int>(controller_.registry().typeOfUser(user));
}

cx::backupsetdb::DataBaseController* ControllerEnumerationHost::databaseControllerFor(const QString& user,
                                                                                     const QString& profile) {
    return databases_ ? databases_(user, profile) : nullptr;
}

EnumerationDatabase* ControllerEnumerationHost::dbControllerForUserprofileName(const QString& user,
                                                                              const QString& profile) {
    cx::backupsetdb::DataBaseController* db = databaseControllerFor(user, profile);
    if (!db) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& adapter = adapters_[db];
    if (!adapter) adapter = std::make_shared<DataBaseEnumerationDatabase>(db);
    return adapter.get();
}

void ControllerEnumerationHost::sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(const QVariantMap& message,
                                                                                           int tag,
                                                                                           const QString& profile,
                                                                                           const QString& user) {
    controller_.sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(QJsonObject::fromVariantMap(message), tag,
                                                                           profile, user);
}

void ControllerEnumerationHost::sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(
    const QString& backupType, const QString& profile, const QString& user, bool shouldStop, bool isDBUpdate) {
    const QString state = isDBUpdate ? QStringLiteral("dbCleaning") : shouldStop ? QStringLiteral("stop") : QStringLiteral("start");
    const QVariantMap data{{"profile", profile}, {"UserName", user}, {"backuptype", backupType}, {"state", state}};
    sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser({{"type", "scanningStatus"}, {"data", data}}, kMessageTag,
                                                               profile, user);
    dedupTrace(QString("Send scanning status : %1 User : %2 Profile : %3").arg(state, user, profile));
}

QString ControllerEnumerationHost::dedupUserStatusPlistPath() { return controller_.pathForApplicationFile(8); }

// ============================================================================ registry and requests

ControllerEnumerationServices::ControllerEnumerationServices(ControllerEnumerationHost& host) : host_(host) {}

ControllerEnumerationServices::~ControllerEnumerationServices() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : enumerators_)
            if (e.enumerator) e.enumerator->stopEnumeration();
    }
    waitForWalks();
}

QString ControllerEnumerationServices::keyFor(const QString& profile, const QString& backupType) {
    return QStringLiteral("%1_%2").arg(profile, backupType.isEmpty() ? QStringLiteral("Online") : backupType);
}

std::shared_ptr<DedupFileEnumeration> ControllerEnumerationServices::enumeratorFor(const QString& profile,
                                                                                   const QString& backupType) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumerators_.value(keyFor(profile, backupType)).enumerator;
}

bool ControllerEnumerationServices::hasEnumerationController(const QString& profile, const QString& user,
                                                             const QString& backupType) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = enumerators_.constFind(keyFor(profile, backupType));
    return it != enumerators_.cend() && (user.isEmpty() || it->user == user);
}

QString ControllerEnumerationServices::enumerationControllerUser(const QString& profile, const QString&,
                                                                 const QString& backupType) {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumerators_.value(keyFor(profile, backupType)).user;
}

void ControllerEnumerationServices::stopEnumerationAndRemoveController(const QString& profile, const QString&,
                                                                       const QString& backupType) {
    std::shared_ptr<DedupFileEnumeration> e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        e = enumerators_.take(keyFor(profile, backupType)).enumerator;
    }
    if (e) e->stopEnumeration();
}

bool ControllerEnumerationServices::isEnumerationInProgressForUserprofileNamebackupsetType(const QString& user,
                                                                                          const QString& profile,
                                                                                          const QString& backupType) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = enumerators_.constFind(keyFor(profile, backupType));
    return it != enumerators_.cend() && it->user == user && it->enumerator && it->enumerator->isEnumerationProgress();
}

void ControllerEnumerationServices::sendCurrentFileCountAndSizeToClient(const QString& profile, const QString& user) {
    const auto e = enumeratorFor(profile, QStringLiteral("Online"));
    if (!e || e->userName() != user) return;
    const int kind = host_.typeOfUser(user);
    if (kind == 1 || kind == 2)
        e->updateUIfileSize(e->fileCountUpdationForDedup(), e->mTotalBytes());
    else
        e->updateUIfileSize(e->fileCountUpdation(), e->fileSizeUpdation());
}

std::shared_ptr<DedupFileEnumeration> ControllerEnumerationServices::createFileEnumerationObject(
    const QString& user, const QString& profile, const QString& backupType) {
    auto e = std::make_shared<DedupFileEnumeration>();
    e->setHost(&host_);
    e->setUserName(user);
    e->setProfileName(profile);
    e->setBackupType(backupType);
    std::lock_guard<std::mutex> lock(mutex_);
    enumerators_.insert(keyFor(profile, backupType), {e, user});
    return e;
}

void ControllerEnumerationServices::runDetached(std::function<void()> work, const void* owner) {
    {
        std::lock_guard<std::mutex> lock(walksMutex_);
        ++runningWalks_;
        if (owner) ++workByOwner_[owner];
    }
    std::thread([this, owner, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> lock(walksMutex_);
        --runningWalks_;
        if (owner && --workByOwner_[owner] == 0) workByOwner_.erase(owner);
        walksDone_.notify_all();
    }).detach();
}

void ControllerEnumerationServices::waitForWorkOf(const void* owner, qint64 ms) {
    std::unique_lock<std::mutex> lock(walksMutex_);
    walksDone_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !workByOwner_.count(owner); });
}

void ControllerEnumerationServices::waitForWalks() {
    std::unique_lock<std::mutex> lock(walksMutex_);
    walksDone_.wait(lock, [this] { return runningWalks_ == 0; });
}

void ControllerEnumerationServices::startEnumeration(const QVariantMap& request) {
    const QString user = firstText(request, {"Username", "UserName", "caldrixUserName"});
    QString profile = request.value("Profile").toString();
    if (profile.isEmpty()) profile = request.value("profileName").toString();
    QString kind = request.value("BackupsetType").toString();
    if (kind.isEmpty()) kind = QStringLiteral("Online");

    std::shared_ptr<DedupFileEnumeration> old = enumeratorFor(profile, kind);
    if (old) {
        if (request.contains("FirstTimeLogin") && old->isValidBackupSet()) return;
        old->stopEnumeration();
        host_.sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(kind, profile, old->userName(), false, true);
        std::lock_guard<std::mutex> lock(mutex_);
        enumerators_.remove(keyFor(profile, kind));
    } else if (user.isEmpty()) {
        return;
    }
    if (user.isEmpty() || !cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) {
        dedupTrace(QString("%1Backup enumeration refused for user: %2 in profile: %3").arg(kind, user, profile));
        return;
    }
    cx::backupsetdb::DataBaseController* db = host_.databaseControllerFor(user, profile);
    if (!db) return;
    host_.sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(kind, profile, user, false, true);
    if (request.contains("NewBucketOrAdoption")) db->removeCacheDB();
    const bool newBucket = request.contains("NewBucketOrAdoption");
    if (!db->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(newBucket,
                                                                                                          false)) {
        dedupTrace(QString("%1Backup Failed DB cleanup for proile name loggineduser: %2 in profile:  %3").arg(kind, user, profile));
        return;
    }
    if (old) {
        // The old walk's work lets go of the tables before the new walk writes; a walk
        // that ended long ago costs no wait.
        const qint64 ms = cx::platform::Clock::instance().scaledMs(3000);
        if (ms > 0) waitForWorkOf(old.get(), ms);
    }
    std::shared_ptr<DedupFileEnumeration> e = createFileEnumerationObject(user, profile, kind);
    runDetached([e] { e->startEnumeration(); }, e.get());
    db->deleteOldTables();
}

void ControllerEnumerationServices::insertFilesDB(const QVariantMap& request) {
    QString profile = request.value("Profile").toString();
    if (profile.isEmpty()) profile = request.value("profileName").toString();
    QString kind = request.value("BackupsetType").toString();
    if (kind.isEmpty()) kind = QStringLiteral("Online");
    const std::shared_ptr<DedupFileEnumeration> e = enumeratorFor(profile, kind);
    if (!e || e->isEnumerationProgress()) {
        startEnumeration(request);
        return;
    }
    QStringList items;
    for (const QVariant& v : request.value("Delete").toList())
        if (!v.toString().isEmpty()) items << v.toString();
    runDetached([e, items] { e->startEnumerationForSelectedFoldersOrFiles(items); }, e.get());
}

// ============================================================================ installation

EnumerationInstallation::EnumerationInstallation(CaldrixDaemonController& controller, DatabaseProvider databases) {
    if (!databases) {
        // The registry is read through the controller; the walk state through the services made below.
        configured = std::make_unique<ConfiguredDatabaseProvider>(
            [&controller](const QString& user) { return static_cast<int>(controller.registry().typeOfUser(user)); },
            [this](const QString& user, const QString& profile, const QString& type) {
                auto* s = services.get();
                return s && s->isEnumerationInProgressForUserprofileNamebackupsetType(user, profile, type);
            });
        databases = [p = configured.get()](const QString& user, const QString& profile) {
            return p->databaseFor(user, profile);
        };
    }
    host = std::make_unique<ControllerEnumerationHost>(controller, std::move(databases));
    services = std::make_unique<ControllerEnumerationServices>(*host);
    handlers = std::make_unique<EnumerationRequestHandlers>(*services);
}

EnumerationInstallation::~EnumerationInstallation() {
    // Walks end before the registry and the databases they write go.
    if (services) services->waitForWalks();
    handlers.reset();
    services.reset();
    host.reset();
    configured.reset();
}

void EnumerationInstallation::addMessageHandlers(cx::core::MessageHandlerRegistry& registry) {
    registry.add(cx::msg::Enumeration, [this](const cx::core::IPCMessage&, const QVariantMap& data) {
        const QString type = data.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("NormalEnumeration")) services->startEnumeration(data);
        else if (type == QLatin1String("FileEnumeration")) services->insertFilesDB(data);
    });
}

}  // namespace cx::enumeration

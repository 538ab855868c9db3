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
#include "common/platform/SerialQueue.h"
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
    std::function<bool(const QString&, const QString&, const QString&)> isEnumerating,
    std::function<quint64()> accountKindStamp)
    : typeOfUser_(std::move(typeOfUser)),
      isEnumerating_(std::move(isEnumerating)),
      accountKindStamp_(std::move(accountKindStamp)) {}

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
    std::shared_ptr<Opening> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<Opening>& s = open_[profile + '\n' + user];
        if (!s) s = std::make_shared<Opening>();
        slot = s;
    }
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->db) return slot->db.get();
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
    s.accountKindStamp = accountKindStamp_;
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
    slot->db = db;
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

void ControllerEnumerationHost::setCDPEntry(CDPEntry entry) {
    std::lock_guard<std::mutex> g(cdpMutex_);
    cdp_ = std::move(entry);
}

ControllerEnumerationHost::CDPEntry ControllerEnumerationHost::cdpEntry() const {
    std::lock_guard<std::mutex> g(cdpMutex_);
    return cdp_;
}

bool ControllerEnumerationHost::checkCDPEnabled(const QString& user, const QString& profile) {
    const CDPEntry e = cdpEntry();
    return e.enabled && e.enabled(user, profile);
}

bool ControllerEnumerationHost::dailyAccountCheckForCDP(const QString& user, const QString& profile, QString* failure) {
    const CDPEntry e = cdpEntry();
    if (!e.checkAccount) return true;
    const std::optional<QString> error = e.checkAccount(user, profile);
    if (error && failure) *failure = *error;
    return !error;
}

void ControllerEnumerationHost::initiateCDPBackup(const QString& user, const QString& profile, bool fromTimer) {
    const CDPEntry e = cdpEntry();
    if (e.initiate) e.initiate(user, profile, fromTimer);
}

void ControllerEnumerationHost::writeLogsForCDPOperationSkip(const QString& user, const QString& profile,
                                                             const QString& reason) {
    const CDPEntry e = cdpEntry();
    if (e.skipLog) e.skipLog(user, profile, reason);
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

// The actor of one backup set: a mailbox worked by one thread, and the thread of
// the set's current walk. Both are joined by the destructor.
class ControllerEnumerationServices::BackupSetActor {
public:
    explicit BackupSetActor(const QString& name) : mailbox_(QStringLiteral("enumeration:") + name) {}
    ~BackupSetActor() {
        close();
        joinWalk();
    }
    // Runs `message` on the mailbox thread after everything posted before it.
    void post(std::function<void()> message) { mailbox_.async(std::move(message)); }
    // Drops what waits in the mailbox and waits for the message being handled.
    void close() {
        mailbox_.cancelAllOperations();
        mailbox_.waitUntilAllOperationsAreFinished();
    }

    // ---- mailbox thread only
    // Waits for the set's current walk and the work it left on its enumerator's queues.
    void joinWalk() {
        if (walk_.joinable()) walk_.join();
        if (walking_) walking_->waitForQueuedWork();
        walking_.reset();
    }
    void launchWalk(std::shared_ptr<DedupFileEnumeration> e, std::function<void()> thread) {
        joinWalk();
        walking_ = std::move(e);
        walk_ = std::thread(std::move(thread));
    }

private:
    cx::platform::SerialQueue mailbox_;
    std::thread walk_;
    std::shared_ptr<DedupFileEnumeration> walking_;
};

// The answer to a start; a request that is dropped still answers (with no walk).
struct ControllerEnumerationServices::StartReply {
    std::promise<StartedWalk> promise;
    std::once_flag once;
    void answer(StartedWalk walk) {
        std::call_once(once, [&] { promise.set_value(std::move(walk)); });
    }
    ~StartReply() { answer({}); }
};

ControllerEnumerationServices::ControllerEnumerationServices(ControllerEnumerationHost& host) : host_(host) {}

ControllerEnumerationServices::~ControllerEnumerationServices() { shutdown(); }

void ControllerEnumerationServices::shutdown() {
    {
        std::lock_guard<std::mutex> lock(passGate_->mutex);
        passGate_->services = nullptr;
    }
    std::map<QString, std::unique_ptr<BackupSetActor>> actors;
    QList<std::shared_ptr<DedupFileEnumeration>> enumerators;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutDown_ = true;
        for (const Entry& e : enumerators_)
            if (e.enumerator) e.enumerator->requestStop();
        actors.swap(actors_);
    }
    // A start being handled sees shutDown_ and makes its walk a stopped one.
    for (auto& [name, actor] : actors) actor->close();
    actors.clear();  // joins every mailbox thread and walk thread
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : enumerators_)
            if (e.enumerator) enumerators << e.enumerator;
        enumerators_.clear();
    }
    for (const auto& e : enumerators) {
        e->stopEnumeration();
        e->waitForQueuedWork();
    }
    waitForWalks();
}

void ControllerEnumerationServices::setWalkObserver(WalkObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

std::shared_ptr<void> ControllerEnumerationServices::workToken() {
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        ++outstandingWork_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard<std::mutex> lock(workMutex_);
        if (--outstandingWork_ == 0) workDone_.notify_all();
    });
}

ControllerEnumerationServices::BackupSetActor* ControllerEnumerationServices::actorForLocked(const QString& profile,
                                                                                             const QString& user) {
    if (shutDown_) return nullptr;
    std::unique_ptr<BackupSetActor>& a = actors_[profile + '\n' + user];
    if (!a) a = std::make_unique<BackupSetActor>(profile + '/' + user);
    return a.get();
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
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = enumerators_.constFind(keyFor(profile, backupType));
    if (it == enumerators_.cend()) return;
    const Entry entry = *it;
    enumerators_.erase(it);
    // A start of this slot that has not made its walk yet finds the slot gone and
    // makes a stopped walk; a walk already made stops now and cleans up on its actor.
    if (!entry.enumerator) return;
    entry.enumerator->requestStop();
    if (BackupSetActor* a = actorForLocked(profile, entry.user))
        a->post([e = entry.enumerator, token = workToken()] { e->stopEnumeration(); });
}

bool ControllerEnumerationServices::isEnumerationInProgressForUserprofileNamebackupsetType(const QString& user,
                                                                                          const QString& profile,
                                                                                          const QString& backupType) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = enumerators_.constFind(keyFor(profile, backupType));
    if (it == enumerators_.cend() || it->user != user) return false;
    return !it->enumerator || it->enumerator->isEnumerationProgress();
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

void ControllerEnumerationServices::volumeUnmounted(const QString& devicePath) {
    QList<std::shared_ptr<DedupFileEnumeration>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : enumerators_)
            if (e.enumerator) all << e.enumerator;
    }
    for (const auto& e : all) e->volumeUnmounted(devicePath);
}

void ControllerEnumerationServices::volumeMounted(const QString& devicePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = enumerators_.cbegin(); it != enumerators_.cend(); ++it) {
        if (!it->enumerator) continue;
        BackupSetActor* actor = actorForLocked(it->enumerator->profileName(), it->user);
        if (!actor) return;
        // After the set's running walk: the exclusions and the set are that walk's.
        actor->post([this, actor, e = it->enumerator, key = it.key(), devicePath, token = workToken()] {
            actor->joinWalk();
            const QStringList again = e->fetchAndSendForrEnumertionForDisk(devicePath);
            if (!again.isEmpty()) runReindex(*actor, e, key, again);
        });
    }
}

std::shared_ptr<DedupFileEnumeration> ControllerEnumerationServices::createFileEnumerationObject(
    const QString& user, const QString& profile, const QString& backupType) {
    auto e = std::make_shared<DedupFileEnumeration>();
    e->setHost(&host_);
    e->setUserName(user);
    e->setProfileName(profile);
    e->setBackupType(backupType);
    // Change passes and re-walks of continuous protection go to the set's actor.
    {
        std::lock_guard<std::mutex> lock(passGate_->mutex);
        passGate_->services = this;
    }
    std::weak_ptr<DedupFileEnumeration> weak = e;
    e->setChangePassPoster([gate = passGate_, profile, user, weak](std::function<void()> work) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->services) gate->services->postChangePass(profile, user, weak, std::move(work));
    });
    return e;
}

void ControllerEnumerationServices::postChangePass(const QString& profile, const QString& user,
                                                   std::weak_ptr<DedupFileEnumeration> e, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    BackupSetActor* actor = actorForLocked(profile, user);
    if (!actor) return;
    actor->post([e, work = std::move(work), token = workToken()] {
        if (auto alive = e.lock()) work();
    });
}

void ControllerEnumerationServices::waitForWalks() {
    std::unique_lock<std::mutex> lock(workMutex_);
    workDone_.wait(lock, [this] { return outstandingWork_ == 0; });
}

void ControllerEnumerationServices::startEnumeration(const QVariantMap& request) { requestStart(request, nullptr); }

std::future<ControllerEnumerationServices::StartedWalk> ControllerEnumerationServices::startFreshEnumeration(
    const QString& user, const QString& profile, const QString& backupType) {
    auto reply = std::make_shared<StartReply>();
    std::future<StartedWalk> answer = reply->promise.get_future();
    requestStart({{QStringLiteral("UserName"), user}, {QStringLiteral("Profile"), profile},
                  {QStringLiteral("BackupsetType"), backupType}},
                 std::move(reply));
    return answer;
}

void ControllerEnumerationServices::requestStart(const QVariantMap& request, std::shared_ptr<StartReply> reply) {
    const QString user = firstText(request, {"Username", "UserName", "caldrixUserName"});
    QString profile = request.value("Profile").toString();
    if (profile.isEmpty()) profile = request.value("profileName").toString();
    QString kind = request.value("BackupsetType").toString();
    if (kind.isEmpty()) kind = QStringLiteral("Online");
    const QString key = keyFor(profile, kind);

    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    const auto it = enumerators_.constFind(key);
    if (it != enumerators_.cend()) {
        const Entry old = *it;
        // A first sign-in leaves a walk that has a set, or one that is still to be made, alone.
        if (request.contains("FirstTimeLogin") && (!old.enumerator || old.enumerator->isValidBackupSet())) return;
        enumerators_.erase(it);
        if (old.enumerator) old.enumerator->requestStop();
        // The old walk's clean-up and its user's "dbCleaning" come from its own actor.
        if (BackupSetActor* a = actorForLocked(profile, old.user)) {
            a->post([this, e = old.enumerator, kind, profile, oldUser = old.user, token = workToken()] {
                if (e) e->stopEnumeration();
                host_.sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(kind, profile, oldUser, false, true);
            });
        }
    } else if (user.isEmpty()) {
        return;
    }
    if (user.isEmpty() || !cx::isSafePathComponent(user) || !cx::isSafePathComponent(profile)) {
        dedupTrace(QString("%1Backup enumeration refused for user: %2 in profile: %3").arg(kind, user, profile));
        return;
    }
    BackupSetActor* actor = actorForLocked(profile, user);
    const quint64 id = ++lastRequest_;
    enumerators_.insert(key, Entry{nullptr, user, id});
    actor->post([this, actor, user, profile, kind, request, id, reply = std::move(reply), token = workToken()] {
        runStart(*actor, user, profile, kind, request, id, reply);
    });
}

void ControllerEnumerationServices::runStart(BackupSetActor& actor, const QString& user, const QString& profile,
                                             const QString& kind, const QVariantMap& request, quint64 id,
                                             const std::shared_ptr<StartReply>& reply) {
    const QString key = keyFor(profile, kind);
    // The slot gives way when this start cannot make a walk.
    auto dropSlot = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = enumerators_.constFind(key);
        if (it != enumerators_.cend() && it->request == id) enumerators_.erase(it);
    };
    cx::backupsetdb::DataBaseController* db = host_.databaseControllerFor(user, profile);
    if (!db) {
        dropSlot();
        return;
    }
    host_.sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(kind, profile, user, false, true);
    // The table is emptied only once no walk of this set runs (a replaced walk was
    // stopped when this start was asked for).
    actor.joinWalk();
    const bool newBucket = request.contains("NewBucketOrAdoption");
    if (newBucket) db->removeCacheDB();
    if (!db->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlagshouldSkipDBRemovable(newBucket,
                                                                                                          false)) {
        dedupTrace(QString("%1Backup Failed DB cleanup for proile name loggineduser: %2 in profile:  %3").arg(kind, user, profile));
        dropSlot();
        return;
    }
    std::shared_ptr<DedupFileEnumeration> e = createFileEnumerationObject(user, profile, kind);
    WalkObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = enumerators_.find(key);
        if (!shutDown_ && it != enumerators_.end() && it->request == id)
            it->enumerator = e;
        else
            e->requestStop();  // stopped or replaced before its walk began: the walk keeps that
        observer = observer_;
    }
    auto ended = std::make_shared<std::promise<void>>();
    StartedWalk walk{e, ended->get_future().share()};
    actor.launchWalk(e, [e, observer, ended, token = workToken()] {
        if (observer) observer(*e, false);
        e->runEnumeration();
        if (observer) observer(*e, true);
        ended->set_value();
    });
    if (reply) reply->answer(std::move(walk));
    db->deleteOldTables();
}

void ControllerEnumerationServices::insertFilesDB(const QVariantMap& request) {
    QString profile = request.value("Profile").toString();
    if (profile.isEmpty()) profile = request.value("profileName").toString();
    QString kind = request.value("BackupsetType").toString();
    if (kind.isEmpty()) kind = QStringLiteral("Online");
    const QString key = keyFor(profile, kind);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutDown_) return;
        const auto it = enumerators_.constFind(key);
        if (it != enumerators_.cend() && it->enumerator && !it->enumerator->isEnumerationProgress()) {
            QStringList items;
            for (const QVariant& v : request.value("Delete").toList())
                if (!v.toString().isEmpty()) items << v.toString();
            BackupSetActor* actor = actorForLocked(profile, it->user);
            actor->post([this, actor, e = it->enumerator, key, items, token = workToken()] {
                runReindex(*actor, e, key, items);
            });
            return;
        }
    }
    startEnumeration(request);
}

void ControllerEnumerationServices::runReindex(BackupSetActor& actor, const std::shared_ptr<DedupFileEnumeration>& e,
                                               const QString& key, const QStringList& items) {
    WalkObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A start or stop since the request replaced this enumerator: its items are in that walk.
        if (shutDown_ || enumerators_.value(key).enumerator != e) return;
        observer = observer_;
    }
    actor.launchWalk(e, [e, items, observer, token = workToken()] {
        if (observer) observer(*e, false);
        e->startEnumerationForSelectedFoldersOrFiles(items);
        if (observer) observer(*e, true);
    });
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
            },
            [&controller] { return controller.registry().userTypeStamp(); });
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
    if (services) services->shutdown();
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

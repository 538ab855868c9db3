#include "daemon/localdb/LocalCaldrixDBManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <thread>

#include "common/SafeNames.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/localdb/LocalDatabaseFormat.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"
#include "daemon/operations/CaldrixCoreOperationManager.h"
#include "daemon/operations/CaldrixOperationDataModel.h"
#include "daemon/operations/CaldrixOperationPaths.h"

namespace cx::localdb {

namespace {
std::mutex gRegistryMutex;
QHash<QString, std::shared_ptr<LocalCaldrixDBManager>> gManagers;

const QString kDateFormat = QStringLiteral("MM/dd/yyyy HH:mm:ss");

QString dateText(const QDateTime& t) { return t.toString(kDateFormat); }
}  // namespace

std::shared_ptr<LocalCaldrixDBManager> LocalCaldrixDBManager::dbManagerForUser(const QString& user, bool dedup) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    auto& m = gManagers[user];
    if (!m) {
        m = std::make_shared<LocalCaldrixDBManager>();
        m->setIsDedupServer(dedup);
    }
    return m;
}

void LocalCaldrixDBManager::removeDbManagerForUser(const QString& user) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    gManagers.remove(user);
}

bool LocalCaldrixDBManager::anyLocalBackupRunning() {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    for (const auto& m : std::as_const(gManagers))
        if (m && m->mIsLocalBackupRunning_.load()) return true;
    return false;
}

LocalCaldrixDBManager::~LocalCaldrixDBManager() = default;

void LocalCaldrixDBManager::setCoreOperationUserObject(CaldrixCoreOperationManager* manager) {
    if (!manager || !manager->operationData()) return;
    Attachment a;
    a.userData = manager->userObject();
    a.destinationPath = manager->operationData()->localBackupDrivePath();
    a.detailedType = manager->operationData()->operationDetailedType();
    a.profileHome = manager->profileHome();
    a.profile = manager->profile();
    attach(a, manager);
}

bool LocalCaldrixDBManager::attach(const Attachment& a, const void* controller) {
    if (!a.userData) return false;
    {
        std::lock_guard<std::recursive_mutex> g(mBLock_);
        userData_ = a.userData;
        mpcName_ = a.userData->mpcName();
        userName_ = a.userData->userName();
        destinationPath_ = a.destinationPath;
    }
    if (!TvUtility::isMountedVolumeAtPath(a.destinationPath)) {
        interactiveTrace(QStringLiteral("Local backup destination path doesn't exists:%1").arg(a.destinationPath));
        return false;
    }
    if (a.detailedType == 10) setExpressPathToUpdate(a.profileHome, a.profile);
    else setPathToUpdate();
    startDBOperation();
    setLDBDetailsPList();
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    controllerObj_ = controller;
    return true;
}

void LocalCaldrixDBManager::setPathToUpdate() {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    // Volumes are mount points of their own here, so the folder is used as the table gives it.
    pathToUpdate_ = cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {destinationPath_, userName_});
    if (pathToUpdate_.isEmpty()) {
        interactiveTrace(QStringLiteral("No local database folder for %1 on %2").arg(userName_, destinationPath_));
        return;
    }
    if (TvUtility::isMountedVolumeAtPath(destinationPath_) && !QFileInfo::exists(pathToUpdate_)) {
        QString why;
        if (!makeFolder(pathToUpdate_, &why)) interactiveTrace(why);
    }
}

void LocalCaldrixDBManager::setExpressPathToUpdate(const QString& profileHome, const QString& profile) {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    pathToUpdate_.clear();
    const QString file = cx::operations::tablePath(QStringLiteral("ExpressDestinationDrivePath"), {profileHome, userName_});
    QString drive;
    if (!file.isEmpty()) {
        const auto r = cx::platform::readUserFile(file, profile);
        if (r.ok) drive = QString::fromUtf8(r.bytes).trimmed();
        else if (!r.missing) interactiveTrace(QStringLiteral("Express destination file not read: %1").arg(r.why));
    }
    // The file lies in the user's home: its text is used only as a canonical absolute path.
    drive = canonicalDatabasePath(drive);
    if (drive.isEmpty()) {
        interactiveTrace(QStringLiteral("Express destination file unusable: %1").arg(file));
        return;
    }
    pathToUpdate_ = cx::operations::tablePath(QStringLiteral("LDBLocalFolder"), {drive, userName_});
    if (!pathToUpdate_.isEmpty() && TvUtility::isMountedVolumeAtPath(destinationPath_) && !QFileInfo::exists(pathToUpdate_)) {
        QString why;
        if (!makeFolder(pathToUpdate_, &why)) interactiveTrace(why);
    }
}

void LocalCaldrixDBManager::setLDBDetailsPList() {
    std::shared_ptr<CaldrixUserData> u;
    QString user;
    {
        std::lock_guard<std::recursive_mutex> g(mBLock_);
        u = userData_;
        user = userName_;
    }
    if (!cx::isSafePathComponent(user)) return;
    const QString path = cx::operations::tablePath(QStringLiteral("LDBDetailsLocalFilePath"), {user});
    if (path.isEmpty()) return;
    QVariantMap d = cx::platform::Plist::readDictionary(path);
    if (u) {
        const bool storageServer = u->serverType() == 0;
        d.insert("User Name", u->userName());
        d.insert("Server Address", u->zebServerIP());
        d.insert("WebDAVServer", u->webServerIP());
        d.insert("Server IP", u->zebServerIP());
        d.insert("Account Type", storageServer);
        if (storageServer) d.insert("Encryption Key", u->isDefaultKeyAccount() ? QStringLiteral("NA") : QStringLiteral("key"));
    }
    if (!makeFolder(QFileInfo(path).absolutePath())) return;
    if (!cx::platform::Plist::writeFile(path, d, cx::platform::PlistFormat::Xml, 0600))
        daemonTrace(QStringLiteral("Local-destination details not written: %1").arg(path));
}

void LocalCaldrixDBManager::startDBOperation() {
    stopDBOperation_ = false;
    stopDBOperationImmidietly_ = false;
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    failedRecords_ = 0;
    failureReason_.clear();
    lastingFailure_ = false;
}

void LocalCaldrixDBManager::recordFailure(quint64 files, const QString& reason, bool lasting) {
    daemonTrace(QStringLiteral("Local database: %1 file(s) not recorded: %2").arg(files).arg(reason));
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    failedRecords_ += files;
    // The first lasting reason says most.
    if (failureReason_.isEmpty() || (lasting && !lastingFailure_)) failureReason_ = reason;
    lastingFailure_ = lastingFailure_ || lasting;
}

quint64 LocalCaldrixDBManager::failedRecords(QString* reason, bool* lasting) const {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    if (reason) *reason = failureReason_;
    if (lasting) *lasting = lastingFailure_;
    return failedRecords_;
}

void LocalCaldrixDBManager::backupOperationFinished() {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    controllerObj_ = nullptr;
}

void LocalCaldrixDBManager::addBackedUpFile(const QVariantMap& r) {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    const QString name = r.value(QStringLiteral("filename")).toString();
    if (name.isEmpty() || !r.contains(QStringLiteral("VersionNumber"))) return;
    mZebInfo_.insert(name, r);
    if (!name.startsWith(QLatin1String("/private/"))) mFilesToBackup_.insert(name, r.value(QStringLiteral("VersionNumber")));
    if (mFilesToBackup_.size() > kBatchThreshold) addFilesToDB();
}

void LocalCaldrixDBManager::addFilesToDB() {
    QVariantMap batch;
    {
        std::lock_guard<std::recursive_mutex> g(mBLock_);
        batch = {{"ZebInfo", mZebInfo_}, {"backupFileSet", mFilesToBackup_}};
        mZebInfo_.clear();
        mFilesToBackup_.clear();
    }
    if (batch.value("backupFileSet").toMap().isEmpty()) return;
    {
        std::lock_guard<std::mutex> g(activeMutex_);
        ++activeWriters_;
    }
    auto self = shared_from_this();
    std::thread([self, batch] {
        self->threadToUpDateBackupFiles(batch);
        std::lock_guard<std::mutex> g(self->activeMutex_);
        --self->activeWriters_;
        self->activeCv_.notify_all();
    }).detach();
}

void LocalCaldrixDBManager::waitForWriters() {
    std::unique_lock<std::mutex> g(activeMutex_);
    activeCv_.wait(g, [&] { return activeWriters_ == 0; });
}

bool LocalCaldrixDBManager::waitForRecords(int ms) {
    std::unique_lock<std::mutex> g(activeMutex_);
    return activeCv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return activeWriters_ == 0; });
}

QString LocalCaldrixDBManager::ldbWindowsPathWithStringforBackup(const QString& path, bool forBackup) const {
    if (!forBackup) return path;
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    // Whole components only: "/Mac" is not the front of "/Mac2/x".
    auto isUnder = [](const QString& p, const QString& folder) {
        return folder.isEmpty() || p == folder || (p.startsWith(folder) && (folder.endsWith(u'/') || p.at(folder.size()) == u'/'));
    };
    if (mpcName_.isNull() || isUnder(path, mpcName_)) return path;
    if (!mpcName_.isEmpty() && mpcName_.size() > 1 && isUnder(path, mpcName_.mid(1))) return u'/' + path;
    return mpcName_ + path;
}

void LocalCaldrixDBManager::threadToUpDateBackupFiles(const QVariantMap& batch) {
    // Two batches of one manager never write at the same time.
    std::lock_guard<std::mutex> writer(writerMutex_);
    QString destination, toUpdate, user, mpc;
    {
        std::lock_guard<std::recursive_mutex> g(mBLock_);
        destination = destinationPath_;
        toUpdate = pathToUpdate_;
        user = userName_;
        mpc = mpcName_;
    }
    const QVariantMap set = batch.value("backupFileSet").toMap();
    const QVariantMap info = batch.value("ZebInfo").toMap();
    if (set.isEmpty()) return;
    if (!TvUtility::isMountedVolumeAtPath(destination) || toUpdate.isEmpty()) {
        if (!stopDBOperationImmidietly_)
            recordFailure(set.size(), QStringLiteral("The local backup destination %1 is not available").arg(destination));
        return;
    }

    QString folder = toUpdate;
    if (isDedupServer_) {
        const QString disk = info.value(set.firstKey()).toMap().value(QStringLiteral("mpcName")).toString();
        if (!cx::isSafePathComponent(disk)) {
            daemonTrace(QStringLiteral("Update LocalDatabase: unusable machine folder \"%1\"").arg(disk));
            recordFailure(set.size(), QStringLiteral("unusable machine folder \"%1\"").arg(disk));
            return;
        }
        folder = QStringLiteral("%1/LDBNEW/%2/").arg(QFileInfo(QDir::cleanPath(toUpdate)).path(), disk);
        std::lock_guard<std::recursive_mutex> g(mBLock_);
        diskId_ = disk;
    }
    {
        std::lock_guard<std::recursive_mutex> g(mBLock_);
        dbPath_ = folder;
    }

    QVariantList rows;
    int n = 0;
    for (auto it = set.cbegin(); it != set.cend(); ++it) {
        if (stopDBOperationImmidietly_) break;
        const QString p = it.key();
        const QVariantMap r = info.value(p).toMap();
        const bool idx = p.endsWith(QLatin1String(".idxlist"));
        struct stat st {};
        const bool exists = ::lstat(QFile::encodeName(p).constData(), &st) == 0;
        if (!idx && (!exists || S_ISDIR(st.st_mode))) continue;

        QString date;
        QVariant size;
        bool okMdt = false;
        const double mdt = r.value(QStringLiteral("file_mdt")).toString().toDouble(&okMdt);
        if (okMdt && r.contains(QStringLiteral("fileSizeInBytes"))) {
            date = dateText(QDateTime::fromMSecsSinceEpoch(qint64(mdt * 1000)));
            size = r.value(QStringLiteral("fileSizeInBytes"));
        } else {
            date = exists ? dateText(QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec)) : dateText(QDateTime::currentDateTime());
            size = exists ? qint64(st.st_size) : qint64(0);
        }
        if (idx) size = r.value(QStringLiteral("filesize"));

        QString path = isDedupServer_ ? u'/' + r.value(QStringLiteral("mpcName")).toString() + p
                                      : ldbWindowsPathWithStringforBackup(p, true);
        if (!path.startsWith(u'/')) path.prepend(u'/');

        QVariantList row{path};
        if (isDedupServer_) row << r.value(QStringLiteral("checkSum")).toString();
        row << date << size << QStringLiteral("NA") << QStringLiteral("NA") << false << QStringLiteral("NA")
            << QStringLiteral("NA") << it.value() << r.value(QStringLiteral("folderID")).toString()
            << r.value(QStringLiteral("mpcName")).toString() << r.value(QStringLiteral("encFilename")).toString();
        rows << QVariant(row);
        if (++n % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (stopDBOperationImmidietly_) return;
    if (!TvUtility::isMountedVolumeAtPath(destination)) {
        recordFailure(rows.size(), QStringLiteral("The local backup destination %1 is not available").arg(destination));
        return;
    }
    QString why;
    auto wrapper = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(
        QDir::cleanPath(folder) + QStringLiteral("/%1.tvenc").arg(user), isDedupServer_, &why);
    if (!wrapper) {
        daemonTrace(QStringLiteral("Update LocalDatabase EXC1"));
        recordFailure(rows.size(), QStringLiteral("The local database could not be opened: %1").arg(why));
        return;
    }
    // The wrapper lives for this batch only: wait for its write before letting it go.
    auto result = std::make_shared<LocalQbaseQueueWrapper::BatchResult>();
    auto op = wrapper->localDBInsertOperation(rows, result);
    if (!op->wait()) recordFailure(rows.size(), QStringLiteral("The local database write was cancelled"));
    else if (result->failedRows > 0) recordFailure(quint64(result->failedRows), result->reason, result->lasting);
}

QString LocalCaldrixDBManager::pathToUpdate() const {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    return pathToUpdate_;
}
QString LocalCaldrixDBManager::destinationPath() const {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    return destinationPath_;
}
QString LocalCaldrixDBManager::dbPath() const {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    return dbPath_;
}
bool LocalCaldrixDBManager::isAttached() const {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    return controllerObj_ != nullptr;
}
int LocalCaldrixDBManager::waitingFiles() const {
    std::lock_guard<std::recursive_mutex> g(mBLock_);
    return int(mFilesToBackup_.size());
}

}  // namespace cx::localdb

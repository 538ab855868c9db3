#include "daemon/enumeration/CxXattrBackupManager.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/Plist.h"
#include "daemon/enumeration/CxXattrWrapper.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/transfer/Backup.h"

using cx::platform::FsIdentity;
using cx::platform::ScopedThreadFsIdentity;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, false); }

bool endsWithIdxlist(const QByteArray& name) { return name.endsWith(".idxlist"); }

// Writes the side file under a temporary name and renames it into place in
// the folder; no fsync: the folder is scratch space that the caller removes.
bool writeSideFile(int dirFd, const QByteArray& name, const QByteArray& bytes) {
    const QByteArray tmp = name + ".tmp" + QByteArray::number(::getpid());
    ::unlinkat(dirFd, tmp.constData(), 0);
    Fd f(::openat(dirFd, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(f.fd, bytes.constData() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlinkat(dirFd, tmp.constData(), 0);
            return false;
        }
        done += n;
    }
    if (::renameat(dirFd, tmp.constData(), dirFd, name.constData()) != 0) {
        ::unlinkat(dirFd, tmp.constData(), 0);
        return false;
    }
    return true;
}

// A regular file of the folder, not followed, at most `max` bytes.
bool readSideFile(int dirFd, const QByteArray& name, qint64 max, QByteArray* out, bool* missing, QString* why) {
    *missing = false;
    Fd f(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) {
        *missing = errno == ENOENT;
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = QStringLiteral("not a regular file");
        return false;
    }
    if (st.st_size > max) {
        *why = QStringLiteral("larger than %1 bytes").arg(max);
        return false;
    }
    out->resize(st.st_size);
    qsizetype done = 0;
    while (done < out->size()) {
        const ssize_t n = ::read(f.fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    out->resize(done);
    return true;
}

std::optional<FsIdentity> identityFor(const QString& localUser, bool* unknown) {
    *unknown = false;
    if (localUser.isEmpty()) return std::nullopt;
    auto id = cx::platform::fsIdentityOf(localUser);
    *unknown = !id.has_value();
    return id;
}

}  // namespace

struct CxXattrBackupManager::Upload {
    std::thread thread;
    std::atomic<bool> done{false};
};

CxXattrBackupManager* CxXattrBackupManager::SharedCxXattrBackupManager() {
    static CxXattrBackupManager shared;
    return &shared;
}

CxXattrBackupManager::CxXattrBackupManager() = default;

CxXattrBackupManager::~CxXattrBackupManager() { stopUploads(); }

#define CX_SETTER(fn, field)                        \
    void CxXattrBackupManager::fn(const QString& v) { \
        std::lock_guard<std::mutex> g(lock_);         \
        account_.field = v;                           \
    }
CX_SETTER(SetUserName, userName)
CX_SETTER(SetPassword, password)
CX_SETTER(SetServerIP, serverIP)
CX_SETTER(SetPortStr, portStr)
CX_SETTER(SetPrivateKeyPath, privateKeyPath)
CX_SETTER(SetExecutorPath, executorPath)
CX_SETTER(setNewServerIP, newServerIP)
#undef CX_SETTER

void CxXattrBackupManager::SetZebUser(bool) {
    std::lock_guard<std::mutex> g(lock_);
    account_.isZebUser = true;
}
void CxXattrBackupManager::SetDefaultKeyFlag(bool v) {
    std::lock_guard<std::mutex> g(lock_);
    account_.isDefaultKey = v;
}
void CxXattrBackupManager::setMIsLocalBackup(bool v) {
    std::lock_guard<std::mutex> g(lock_);
    account_.isLocalBackup = v;
}
void CxXattrBackupManager::setMMainController(QObject* c) {
    std::lock_guard<std::mutex> g(lock_);
    mainController_ = c;
}
XattrAccount CxXattrBackupManager::account() const {
    std::lock_guard<std::mutex> g(lock_);
    return account_;
}
QString CxXattrBackupManager::UserName() const { return account().userName; }
QString CxXattrBackupManager::ServerIP() const { return account().serverIP; }
QString CxXattrBackupManager::portString() const { return account().portStr; }
bool CxXattrBackupManager::isZebUser() const { return account().isZebUser; }
bool CxXattrBackupManager::isDefaultKey() const { return account().isDefaultKey; }
QString CxXattrBackupManager::privateKeyPath() const { return account().privateKeyPath; }
QString CxXattrBackupManager::exePath() const { return account().executorPath; }
QString CxXattrBackupManager::newServerIP() const { return account().newServerIP; }
bool CxXattrBackupManager::mIsLocalBackup() const { return account().isLocalBackup; }

CxXattrBackupManager::StoreResult CxXattrBackupManager::storeXattributesForTimeMachineInFile(
    const QString& folder, const QString& sideFileFolder, const QString& localUser) {
    StoreResult r;
    bool unknown = false;
    const auto id = identityFor(localUser, &unknown);
    if (unknown) {
        r.why = QStringLiteral("unknown local user %1").arg(localUser);
        trace(QStringLiteral("Extended attributes of %1 not saved: %2").arg(folder, r.why));
        return r;
    }
    Fd out(cx::platform::openFolderNoFollow(QFileInfo(sideFileFolder).absoluteFilePath()));
    if (out.fd < 0) {
        r.why = QStringLiteral("side-file folder %1: %2").arg(sideFileFolder, QString::fromLocal8Bit(std::strerror(errno)));
        trace(QStringLiteral("Extended attributes of %1 not saved: %2").arg(folder, r.why));
        return r;
    }
    QList<QByteArray> entries;
    Fd dir;
    {
        ScopedThreadFsIdentity as(id ? &*id : nullptr);
        if (as.failed()) {
            r.why = QStringLiteral("cannot act as %1").arg(localUser);
            return r;
        }
        dir.fd = cx::platform::openFolderNoFollow(QFileInfo(folder).absoluteFilePath());
        if (dir.fd >= 0) entries = cx::platform::entryNamesAt(dir.fd);
    }
    if (dir.fd < 0) {
        r.why = QStringLiteral("folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        trace(QStringLiteral("Extended attributes of %1 not saved: %2").arg(folder, r.why));
        return r;
    }
    r.ok = true;
    for (const QByteArray& x : entries) {
        QVariantMap side;
        {
            ScopedThreadFsIdentity as(id ? &*id : nullptr);
            if (as.failed()) break;
            Fd item(CxXattrWrapper::openItemAt(dir.fd, x, false));
            side.insert(QFile::decodeName(x), CxXattrWrapper::allXattributesOfFd(item.fd));
            // A folder's direct entries; a link in X's place is never entered.
            Fd sub(::openat(dir.fd, x.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd >= 0) {
                for (const QByteArray& c : cx::platform::entryNamesAt(sub.fd)) {
                    Fd child(CxXattrWrapper::openItemAt(sub.fd, c, false));
                    side.insert(QFile::decodeName(c), CxXattrWrapper::allXattributesOfFd(child.fd));
                }
            }
        }
        const QByteArray name = QFile::encodeName(sideFileName(QFile::decodeName(x)));
        if (writeSideFile(out.fd, name, cx::platform::Plist::toData(side))) ++r.sideFiles;
        else {
            ++r.failedSideFiles;
            trace(QStringLiteral("Side file %1 not written: %2")
                      .arg(QFile::decodeName(name), QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    return r;
}

void CxXattrBackupManager::backupFileTo(const QString& folder, const QString& destination) {
    QStringList names;
    {
        Fd dir(cx::platform::openFolderNoFollow(QFileInfo(folder).absoluteFilePath()));
        if (dir.fd >= 0)
            for (const QByteArray& n : cx::platform::entryNamesAt(dir.fd))
                if (endsWithIdxlist(n)) names << QFile::decodeName(n);
    }
    names.sort();
    const QString source = folder + QStringLiteral("/source.txt");
    if (!cx::platform::writeFileAtomically(source, names.join(u'\n').toUtf8(), 0600))
        trace(QStringLiteral("Source list %1 not written").arg(source));
    const QVariantMap job{{QStringLiteral("BACKUP_SOURCE_FILE"), source},
                          {QStringLiteral("DESTINATION_PATH"), destination},
                          {QStringLiteral("RELATIVE_PATH"), folder}};
    const XattrAccount acc = account();
    std::lock_guard<std::mutex> g(lock_);
    // Finished uploads are reaped here, so the list does not grow.
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if ((*it)->done) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = uploads_.erase(it);
        } else {
            ++it;
        }
    }
    auto up = std::make_unique<Upload>();
    Upload* raw = up.get();
    up->thread = std::thread([this, job, acc, raw] {
        backupXattributeList(job, acc);
        raw->done = true;
    });
    uploads_.push_back(std::move(up));
}

int CxXattrBackupManager::backupXattributeList(const QVariantMap& job, const XattrAccount& acc) {
    const QString folder = job.value(QStringLiteral("RELATIVE_PATH")).toString();
    const QString source = job.value(QStringLiteral("BACKUP_SOURCE_FILE")).toString();
    const QString destination = job.value(QStringLiteral("DESTINATION_PATH")).toString();
    const QString errorFile = folder + QStringLiteral("/error.rtf");
    int result = -1;
    for (int attempt = 1; attempt <= kMaxAttempts && !stopping_; ++attempt) {
        cx::platform::writeFileAtomically(errorFile, QByteArray(), 0600);
        Backup runner(acc.executorPath, acc.userName, acc.password, acc.portStr, acc.serverIP, errorFile,
                      folder + u'/', destination, false, acc.isZebUser, acc.isDefaultKey, acc.privateKeyPath,
                      acc.isLocalBackup ? Backup::kLocalBackup : Backup::kOnlineBackup);
        runner.setUploadLogFlag(false);
        runner.setThumbnailUploadFlag(false);
        runner.setNewServerIP(acc.newServerIP);
        result = runner.BackupDataServerPath(source, destination);
        if (result == 0) break;
        trace(QStringLiteral("Side files of %1: upload attempt %2 failed").arg(folder).arg(attempt));
    }
    if (result != 0) trace(QStringLiteral("Side files of %1 not uploaded to %2").arg(folder, destination));
    return result;
}

void CxXattrBackupManager::waitForUploads() {
    std::vector<std::unique_ptr<Upload>> all;
    {
        std::lock_guard<std::mutex> g(lock_);
        all.swap(uploads_);
    }
    for (auto& u : all)
        if (u->thread.joinable()) u->thread.join();
}

void CxXattrBackupManager::stopUploads() {
    stopping_ = true;
    waitForUploads();
    stopping_ = false;
}

CxXattrBackupManager::ResetResult CxXattrBackupManager::resetXattributesForTimeMachine(const QString& folder,
                                                                                       const QString& localUser) {
    ResetResult r;
    bool unknown = false;
    const auto id = identityFor(localUser, &unknown);
    if (unknown) {
        r.refused << QStringLiteral("unknown local user %1").arg(localUser);
        return r;
    }
    // The whole restore acts with the owner's rights: a side file can only
    // change what its owner could change anyway.
    ScopedThreadFsIdentity as(id ? &*id : nullptr);
    if (as.failed()) {
        r.refused << QStringLiteral("cannot act as %1").arg(localUser);
        return r;
    }
    Fd dir(cx::platform::openFolderNoFollow(QFileInfo(folder).absoluteFilePath()));
    if (dir.fd < 0) {
        trace(QStringLiteral("Extended attributes not restored in %1: %2")
                  .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        return r;
    }
    r.ok = true;
    for (const QByteArray& x : cx::platform::entryNamesAt(dir.fd)) {
        if (endsWithIdxlist(x)) continue;
        const QString xName = QFile::decodeName(x);
        const QByteArray sideName = QFile::encodeName(sideFileName(xName));
        QByteArray bytes;
        bool missing = false;
        QString why;
        if (!readSideFile(dir.fd, sideName, kMaxSideFileBytes, &bytes, &missing, &why)) {
            if (!missing) {
                r.refused << QStringLiteral("%1: %2").arg(QFile::decodeName(sideName), why);
                trace(QStringLiteral("Side file %1 not applied: %2").arg(QFile::decodeName(sideName), why));
            }
            continue;
        }
        ++r.sideFiles;
        bool ok = false;
        const QVariant parsed = cx::platform::Plist::fromData(bytes, &ok);
        if (!ok || parsed.typeId() != QMetaType::QVariantMap) {
            r.refused << QStringLiteral("%1: not a property list of attributes").arg(QFile::decodeName(sideName));
            trace(QStringLiteral("Side file %1 is not a property list of attributes; kept").arg(QFile::decodeName(sideName)));
            continue;
        }
        const QVariantMap side = parsed.toMap();
        int failed = 0;
        auto apply = [&](int parentFd, const QByteArray& name, const QString& key) {
            const auto it = side.constFind(key);
            if (it == side.cend()) return;
            if (it->typeId() != QMetaType::QVariantMap) {
                r.refused << QStringLiteral("%1: entry %2 is no attribute dictionary").arg(QFile::decodeName(sideName), key);
                return;
            }
            Fd item(CxXattrWrapper::openItemAt(parentFd, name, false));
            const QVariantMap attrs = it->toMap();
            if (item.fd < 0) {
                if (!attrs.isEmpty())
                    r.refused << QStringLiteral("%1: %2 takes no attributes (%3)")
                                     .arg(QFile::decodeName(sideName), key, QString::fromLocal8Bit(std::strerror(errno)));
                return;
            }
            const auto res = CxXattrWrapper::setAllXattributesOnFd(attrs, item.fd);
            r.applied += res.applied;
            failed += res.failed;
            for (const QString& w : res.refused) {
                r.refused << QStringLiteral("%1: %2").arg(key, w);
                trace(QStringLiteral("Side file %1: %2 refused: %3").arg(QFile::decodeName(sideName), key, w));
            }
        };
        apply(dir.fd, x, xName);
        Fd sub(::openat(dir.fd, x.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd >= 0)
            for (const QByteArray& c : cx::platform::entryNamesAt(sub.fd)) apply(sub.fd, c, QFile::decodeName(c));
        r.failed += failed;
        // Removed once applied, so a failed write can be tried again later.
        if (failed == 0) ::unlinkat(dir.fd, sideName.constData(), 0);
        else trace(QStringLiteral("Side file %1: %2 attributes not written; kept").arg(QFile::decodeName(sideName)).arg(failed));
    }
    return r;
}

#include "daemon/oplogs/ClientOnlineLogController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <atomic>
#include <condition_variable>
#include <set>
#include <mutex>
#include <thread>

#include "common/ActivityLog.h"
#include "common/platform/Clock.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/UserFileAccess.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/oplogs/BackupSummary.h"
#include "daemon/oplogs/LogText.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/transfer/CxCommandExcecuter.h"

namespace cx::oplogs {

namespace {

std::mutex gMutex;
std::condition_variable gIdle;
int gRunning = 0;
std::atomic<bool> gStopping{false};
std::set<CxCommandExcecuter*> gRuns;  // upload runs in progress, under gMutex
SessionUploader gDefaultUploader;
ClientOnlineLogController::SummarySender gSummarySender;  // under gMutex

QString now(const char* pattern) { return cx::platform::Clock::instance().now().toString(QLatin1String(pattern)); }

void trace(const QString& text) { TvBackupProgressLogger::progressLogger()->logInteractiveTraceflush(text, false); }

cx::activitylog::WriteOptions rootPrivate() {
    cx::activitylog::WriteOptions o;
    o.fileMode = 0600;
    o.folderMode = 0700;
    return o;
}

// Regular files of a folder (no links, nothing else), by name.
QStringList regularFilesIn(const QString& folder) {
    QStringList out;
    const int fd = cx::platform::openFolderNoFollow(folder);
    if (fd < 0) return out;
    for (const QByteArray& name : cx::platform::entryNamesAt(fd)) {
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out << QString::fromUtf8(name);
    }
    ::close(fd);
    return out;
}

bool removeEntry(const QString& path) {
    const int fd = cx::platform::openFolderNoFollow(QFileInfo(path).path());
    if (fd < 0) return false;
    const bool ok = cx::platform::removeTreeAt(fd, QFileInfo(path).fileName().toUtf8()).ok;
    ::close(fd);
    return ok;
}

// Moves regular files of `from` into `to` (created); links and other entries are dropped, never moved.
QStringList moveRegularFiles(const QString& from, const QString& to) {
    QStringList moved;
    const int src = cx::platform::openFolderNoFollow(from);
    if (src < 0) return moved;
    const int dst = cx::activitylog::openFolderCreating(to, 0700);
    if (dst >= 0) {
        for (const QByteArray& name : cx::platform::entryNamesAt(src)) {
            struct stat st {};
            if (::fstatat(src, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                trace(QStringLiteral("Dropped failed upload that is not a regular file: %1").arg(QString::fromUtf8(name)));
                cx::platform::removeTreeAt(src, name);
                continue;
            }
            if (::renameat(src, name.constData(), dst, name.constData()) == 0) moved << QString::fromUtf8(name);
        }
        ::close(dst);
    }
    ::close(src);
    return moved;
}

struct UploadJob {
    SessionUploader uploader;
    SessionUploadRequest request;
    QString uploadFolder, staging, device, user;
};

void runUpload(const UploadJob& job) {
    SessionUploadResult result;
    QString errorString;
    for (int attempt = 1; attempt <= ClientOnlineLogController::kAttempts && !gStopping; ++attempt) {
        cx::activitylog::replaceFile(job.request.errorFile, QByteArray(), rootPrivate());
        result = job.uploader ? job.uploader(job.request) : SessionUploadResult{false, QStringLiteral("no uploader")};
        if (!result.error.isEmpty()) errorString = result.error;
        if (result.ok) break;
    }
    const QString failed = job.uploadFolder + QStringLiteral("/FailedUploads");
    // Stopped by the daemon's shutdown: the logs wait for the next upload as after a network error.
    if (!result.ok && (gStopping || ClientOnlineLogController::shouldConsiderFailedUpload(errorString)))
        moveRegularFiles(job.staging + job.device + QStringLiteral("/log"), failed);
    else
        removeEntry(failed);
    // Staging clean-up: this run's folder, then all leftovers once three or more pile up.
    removeEntry(QDir::cleanPath(job.staging));
    const int fd = cx::platform::openFolderNoFollow(job.uploadFolder);
    if (fd < 0) return;
    QList<QByteArray> temps;
    for (const QByteArray& name : cx::platform::entryNamesAt(fd))
        if (name.startsWith("TEMP")) temps << name;
    if (temps.size() >= 3) {
        trace(QStringLiteral("Client-Removing TEMP folders for user: %1").arg(job.user));
        for (const QByteArray& name : temps) {
            struct stat st {};
            if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            trace(QStringLiteral("Removed TEMP folders for user: %1").arg(job.user));
            cx::platform::removeTreeAt(fd, name);
        }
    }
    ::close(fd);
}

}  // namespace

void ClientOnlineLogController::setDefaultUploader(SessionUploader uploader) {
    std::lock_guard g(gMutex);
    gDefaultUploader = std::move(uploader);
}

void ClientOnlineLogController::stopUploads(int timeoutMs) {
    gStopping = true;
    // A run may start between a check of the flag and its child's start: stop until every upload thread has ended.
    for (QDeadlineTimer t(timeoutMs); !waitForUploads(100) && !t.hasExpired();) {
        {
            std::lock_guard g(gMutex);
            for (CxCommandExcecuter* run : gRuns) run->stopProcess();
        }
        cx::transfer::stopAllChildren(500);
    }
}

bool ClientOnlineLogController::waitForUploads(int timeoutMs) {
    std::unique_lock l(gMutex);
    return gIdle.wait_for(l, std::chrono::milliseconds(timeoutMs), [] { return gRunning == 0; });
}

ClientOnlineLogController::ClientOnlineLogController() {
    std::lock_guard g(gMutex);
    uploader_ = gDefaultUploader;
}

bool ClientOnlineLogController::shouldConsiderFailedUpload(const QString& e) {
    if (e.contains(QLatin1String("password mismatch"))) return true;
    for (const char* t : {"Network is unreachable", "io timeout after", "Operation timed out", "Network is down",
                          "account is under maintenance", "connection unexpectedly closed", "connection refused"})
        if (e.contains(QLatin1String(t), Qt::CaseInsensitive)) return true;
    return false;
}

ClientOnlineLogController::~ClientOnlineLogController() {
    flushPending();
    if (fileFd_ >= 0) ::close(fileFd_);
    if (intFd_ >= 0) ::close(intFd_);
}

bool ClientOnlineLogController::ensureSessionFolder() {
    if (intFd_ >= 0) return true;
    if (mSessionPath.isEmpty()) return false;
    // The parent stays the daemon's; the session folder itself is the profile user's.
    const QString parent = QFileInfo(mSessionPath).path();
    const int pfd = cx::activitylog::openFolderCreating(parent, 0711);
    if (pfd < 0) return false;
    const QByteArray name = QFileInfo(mSessionPath).fileName().toUtf8();
    if (::mkdirat(pfd, name.constData(), 0700) == 0) {
        const int fd = ::openat(pfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (const auto rec = cx::platform::UserDatabase::byName(profileName); fd >= 0 && rec && ::geteuid() == 0)
            (void)::fchown(fd, rec->uid, rec->gid);
        if (fd >= 0) ::close(fd);
    }
    // Reached by descriptor from here on: the folder above may be closed to the user.
    intFd_ = ::openat(pfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(pfd);
    return intFd_ >= 0;
}

std::optional<QByteArray> ClientOnlineLogController::readSessionFile() {
    if (fileFd_ < 0 || !flushPending()) return std::nullopt;
    QByteArray out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fileFd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, n);
        at += n;
    }
}

bool ClientOnlineLogController::flushPending() {
    if (pending_.isEmpty()) return true;
    const QByteArray bytes = std::exchange(pending_, QByteArray());
    return writeSessionFile(bytes, false, true);
}

bool ClientOnlineLogController::writeSessionFile(const QByteArray& bytes, bool replace, bool now) {
    if (fileFd_ < 0) return false;
    // Lines are gathered and written in blocks, like the session log's.
    if (!replace && !now) {
        pending_ += bytes;
        return pending_.size() < kPendingLimit || flushPending();
    }
    if (replace) pending_.clear();
    if (replace && ::ftruncate(fileFd_, 0) != 0) return false;
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fileFd_, p, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

void ClientOnlineLogController::closeSessionFile() {
    flushPending();
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    mOperationSessionFile.clear();
}

int ClientOnlineLogController::AppendOperationMessage(const QString& text) {
    const QByteArray line = (text.endsWith(u'\n') ? text + u'\r' : text + QStringLiteral("\r\n")).toUtf8();
    if (fileFd_ >= 0) {
        writeSessionFile(line, false);
        return 0;
    }
    if (!ensureSessionFolder()) return 0;  // no session folder: the line is dropped
    const QString name = isCDP ? now("MM-dd-yyyy") + QStringLiteral("_00-00-00.txt")
                               : now("MM-dd-yyyy") + u'_' + now("MMddyyyyHHmmss") + QStringLiteral(".txt");
    cx::core::ScopedUserFileAccess scope(profileName);
    cx::core::FsIdentityGuard identity;
    // Created with the profile user's identity; a link or anything but a regular file is refused.
    const int fd = ::openat(intFd_, name.toUtf8().constData(),
                            O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        trace(QStringLiteral("Session file %1 refused").arg(name));
        return 0;
    }
    fileFd_ = fd;
    mOperationSessionFile = mSessionPath + u'/' + name;
    writeSessionFile(line, true);
    return 0;
}

void ClientOnlineLogController::removeSuccessFileEntries(const QStringList& paths) {
    if (fileFd_ < 0 || paths.isEmpty()) return;
    const auto text = readSessionFile();
    if (!text) return;
    const QByteArray out = removeLinesOfPaths(*text, QSet<QString>(paths.cbegin(), paths.cend()));
    if (out.size() != text->size()) writeSessionFile(out, true);
}

QString ClientOnlineLogController::SessionFile(const QString& folder) {
    const QString today = now("MM-dd-yyyy");
    const QString cdpLog = now("MMddyyyy") + QStringLiteral("_cdplogs.txt");
    QString candidate;
    for (const QString& name : regularFilesIn(folder)) {
        if (name.contains(today)) {
            candidate = name;
            continue;
        }
        if (name == u"BackupTime.txt" || name == u"FileCountInfo.plist" || name == cdpLog) continue;
        removeEntry(folder + u'/' + name);
    }
    return candidate.isEmpty() ? today + u'_' + now("MMddyyyyHHmmss") + QStringLiteral(".xml") : candidate;
}

int ClientOnlineLogController::AppendMessageSessionUploadPathServerPath(const QString& record, const QString& folderIn,
                                                                        const QString& serverPath) {
    const QString folder = QDir::cleanPath(folderIn);
    const int ffd = cx::activitylog::openFolderCreating(folder, 0700);
    if (ffd < 0) return 0;
    ::close(ffd);
    const QString daily = SessionFile(folder);
    const QString dailyPath = folder + u'/' + daily;
    if (!record.isEmpty()) cx::activitylog::appendToFile(dailyPath, record.toUtf8(), rootPrivate());
    const auto dailyText = cx::activitylog::readFile(dailyPath);
    if (!dailyText) return 0;
    const QString stamp = now("MMddyyyyHHmmss");
    QString staging = folder + QStringLiteral("/TEMP") + stamp + u'/';
    for (int i = 1; QFileInfo::exists(staging); ++i) staging = folder + QStringLiteral("/TEMP%1-%2/").arg(stamp).arg(i);
    const QString x = QFileInfo(QDir::cleanPath(serverPath)).fileName();
    cx::activitylog::replaceFile(staging + x + u'/' + daily,
                                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><records>" + *dailyText + "</records>", rootPrivate());
    const QString entry = QStringLiteral("/%1/%2").arg(x, daily);

    if (isCDP && fileFd_ >= 0) {
        // The day's protection log, newest run first, is what goes up.
        const QString dayLog = folder + u'/' + now("MMddyyyy") + QStringLiteral("_cdplogs.txt");
        writeSessionFile(cdpcompllog.toUtf8(), false);
        const QByteArray own = readSessionFile().value_or(QByteArray());
        if (const auto old = cx::activitylog::readFile(dayLog)) {
            const QByteArray all = own + "\n" + *old;
            cx::activitylog::replaceFile(dayLog, all, rootPrivate());
            writeSessionFile(all, true);
        } else {
            for (const QString& name : regularFilesIn(folder))
                if (name.contains(QLatin1String("_cdplogs.txt"))) removeEntry(folder + u'/' + name);
            cx::activitylog::replaceFile(dayLog, own, rootPrivate());
        }
    }

    QString failedList;
    for (const QString& name : moveRegularFiles(folder + QStringLiteral("/FailedUploads"), staging + x + QStringLiteral("/log")))
        failedList += QStringLiteral("/%1/log/%2\n").arg(mpcName, name);
    QString list;
    if (fileFd_ >= 0) {
        // Copied from the open descriptor into the daemon's own staging; a name that a
        // failed file of the same second already holds is not overwritten.
        const QString own = QFileInfo(mOperationSessionFile).fileName();
        QString name = own;
        for (int n = 1; QFileInfo::exists(staging + x + QStringLiteral("/log/") + name); ++n)
            name = QFileInfo(own).completeBaseName() + QStringLiteral("_%1.txt").arg(n);
        if (const auto text = readSessionFile())
            cx::activitylog::replaceFile(staging + x + QStringLiteral("/log/") + name, *text, rootPrivate());
        if (!isCDP) {
            cx::core::ScopedUserFileAccess scope(profileName);
            cx::core::FsIdentityGuard identity;
            ::unlinkat(intFd_, own.toUtf8().constData(), 0);
        }
        list = QStringLiteral("%1\n/%2/log/%3\n%4").arg(entry, x, name, failedList);
        closeSessionFile();
    } else {
        list = entry + u'\n' + failedList;
    }
    const QString listFile = folder + QStringLiteral("/BAckup_01.txt");
    cx::activitylog::replaceFile(listFile, list.toUtf8(), rootPrivate());

    UploadJob job;
    job.uploader = uploader_;
    job.request.listFile = listFile;
    job.request.serverPath = QFileInfo(QDir::cleanPath(serverPath)).path() + u'/';
    job.request.sourceFolder = staging;
    job.request.errorFile = staging + QStringLiteral("error.rtf");
    job.request.executerPath = mExecuterPath;
    job.request.user = mUserName;
    job.request.password = mPassword;
    job.request.privateKey = mPrivateKeyPath;
    job.request.serverIP = mServerIP;
    job.request.newServerIP = serverIP;
    job.request.port = mPort;
    job.request.isZebUser = mIsZebuser;
    job.request.isDefaultKey = mIsDefaultKey;
    job.uploadFolder = folder;
    job.staging = staging;
    job.device = x;
    job.user = mUserName;
    if (gStopping) {
        // The daemon is ending: the logs go up with the next upload.
        moveRegularFiles(staging + x + QStringLiteral("/log"), folder + QStringLiteral("/FailedUploads"));
        removeEntry(QDir::cleanPath(staging));
        return 0;
    }
    {
        std::lock_guard g(gMutex);
        ++gRunning;
    }
    std::thread([job] {
        runUpload(job);
        std::lock_guard g(gMutex);
        if (--gRunning == 0) gIdle.notify_all();
    }).detach();
    return 0;
}

void ClientOnlineLogController::setSummarySender(SummarySender sender) {
    std::lock_guard g(gMutex);
    gSummarySender = std::move(sender);
}

bool ClientOnlineLogController::sendDashboardInfoforUser(const QString& user, const QString& password, qint64 deviceType,
                                                         const QString& status, const QString& backupType,
                                                         const QString& quota, const QString& date, const QString& deviceName,
                                                         qint64 fileCount, qint64 successCount, qint64 failureCount,
                                                         qint64 existingCount) {
    const BackupSummary s{user, password, deviceType, status, backupType, quota, date, deviceName, profileName,
                          fileCount, successCount, failureCount, existingCount};
    SummarySender sender;
    {
        std::lock_guard g(gMutex);
        if (gStopping) {
            trace(QStringLiteral("Backup summary not sent: the daemon is ending"));
            return false;
        }
        sender = gSummarySender;
        ++gRunning;
    }
    // The thread owns copies of everything it uses.
    std::thread([s, sender] {
        if (sender)
            sender(s);
        else
            sendBackupSummary(s, false);
        std::lock_guard g(gMutex);
        if (--gRunning == 0) gIdle.notify_all();
    }).detach();
    return true;
}

SessionUploadResult transferUtilityUpload(const SessionUploadRequest& r) {
    // One upload run of the list, SSL off; secrets reach the utility only through its 0600 files.
    QStringList args;
    if (!r.password.isEmpty()) args << QStringLiteral("--encode") << QStringLiteral("--password-file=") + r.password;
    if (!r.isDefaultKey && !r.privateKey.isEmpty()) args << QStringLiteral("--pvt-key=") + r.privateKey;
    args << QStringLiteral("--files-from=") + r.listFile;
    args << (r.port.startsWith(QLatin1String("--port=")) ? r.port : QStringLiteral("--port=") + (r.port.isEmpty() ? QStringLiteral("443") : r.port));
    args << r.sourceFolder << QStringLiteral("%1@%2::home%3").arg(r.user.toLower(), r.serverIP, r.serverPath);
    CxCommandExcecuter run;
    run.setCommandString(r.executerPath);
    run.setCommandArguments(args);
    run.setZebServerIP(r.serverIP);
    run.setServerIP(r.newServerIP);
    QString error;
    qint32 pid = 0;
    {
        std::lock_guard g(gMutex);
        if (gStopping) return {false, QStringLiteral("stopped")};
        gRuns.insert(&run);
    }
    run.excecutewithProcessID(&error, &pid);
    {
        std::lock_guard g(gMutex);
        gRuns.erase(&run);
    }
    cx::activitylog::replaceFile(r.errorFile, error.toUtf8());
    return {error.trimmed().isEmpty(), error};
}

}  // namespace cx::oplogs

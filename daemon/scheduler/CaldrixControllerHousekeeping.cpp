#include "daemon/scheduler/CaldrixControllerHousekeeping.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/ConsoleUser.h"
#include "common/platform/FsIdentity.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/Plist.h"
#include "common/platform/ProcessTable.h"
#include "common/platform/SleepWakeMonitor.h"
#include "common/platform/UserDatabase.h"
#include "common/platform/UserFileReader.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/TvLocalizedString.h"

namespace cx::scheduler {

namespace {

constexpr int kKillPasses = 5;

// Group and other write bits off every item below `dirFd`, links left alone,
// each item changed through its own descriptor.
bool dropOthersWriteBelow(int dirFd, int depth = 0) {
    if (depth > 256) return false;
    bool ok = true;
    for (const QByteArray& name : cx::platform::entryNamesAt(dirFd)) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISLNK(st.st_mode) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
        const int fd = ::openat(dirFd, name.constData(), flags);
        if (fd < 0) {
            ok = false;
            continue;
        }
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            ::close(fd);
            ok = false;
            continue;
        }
        if ((now.st_mode & (S_IWGRP | S_IWOTH)) && ::fchmod(fd, now.st_mode & 07755 & ~mode_t(S_IWGRP | S_IWOTH)) != 0)
            ok = false;
        if (S_ISDIR(now.st_mode)) ok = dropOthersWriteBelow(fd, depth + 1) && ok;
        ::close(fd);
    }
    return ok;
}

// A folder of root's: created when missing, then readable by all and writable by root only.
void ensureRootFolder(const QString& path) {
    if (path.isEmpty()) return;
    QDir().mkpath(path);
    const int fd = cx::platform::openFolderNoFollow(path);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0755);
    ::close(fd);
}

// A folder in the user's home, created with the user's rights.
bool createAsUser(const QString& path, const QString& user) {
    const auto id = cx::platform::fsIdentityOf(user);
    if (!id) return false;
    cx::platform::ScopedThreadFsIdentity as(&*id);
    if (as.failed()) return false;
    return QDir().mkpath(path);
}

}  // namespace

HousekeepingSettings HousekeepingSettings::fromPathTable() {
    // A key missing from the table reads as its own name: no path then.
    auto text = [](const char* key) {
        const QString v = TvLocalizedString(QLatin1String(key));
        return v == QLatin1String(key) ? QString() : v;
    };
    auto value = [&text](const char* key) {
        const QString v = cx::PathRules::standardize(text(key));
        return QDir::isAbsolutePath(v) ? v : QString();
    };
    HousekeepingSettings s;
    const std::pair<const char*, qint64> table[] = {
        {"DaemonTraceFilePath", 204800},    {"DeduplicationTraceFilePath", 204800}, {"ScheduledBackupLog", 204800},
        {"MonitorTraceFilePath", 102400},   {"RemoteTraceFile", 204800},            {"AppInterfaceTraceFilePath", 204800},
        {"ScheduleTraceFilePath", 204800}};
    for (const auto& [key, limit] : table) s.traces.append({value(key), limit});
    s.scheduleLog = value("ScheduledBackupLog");
    s.rootFolder = value("ApplicationRootFolderPath");
    s.logsFolder = value("LogsFolderPath");
    s.userFolder = text("ApplicationUserFolderPath");
    s.sessionLogsFolder = text("SessionLogsNewFolderPath");
    for (const char* key : {"LDB_NEW_Folder", "LDB_PROD_Folder"}) {
        const QString t = text(key);
        const QString name = t.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
        if (!name.isEmpty() && !name.contains(QStringLiteral("%@"))) s.databaseFolderNames << name;
    }
    s.lastUserLoginDetails = text("LastUserLoginDetailsFilePath");
    s.uninstallRequest = value("UninstallPath");
    s.tunnelName = text("SchedulerSTunnelName");
    return s;
}

CaldrixControllerHousekeeping::CaldrixControllerHousekeeping(HousekeepingSettings settings, Host host)
    : settings_(std::move(settings)), host_(std::move(host)) {
    if (!host_.kill) host_.kill = [](pid_t pid) { return ::kill(pid, SIGKILL) == 0 || errno == ESRCH; };
}

CaldrixControllerHousekeeping::~CaldrixControllerHousekeeping() { detach(); }

void CaldrixControllerHousekeeping::trace(const QString& text) const {
    if (host_.trace) host_.trace(text);
}

// ---------------------------------------------------------------- console user

bool CaldrixControllerHousekeeping::isValidConsoleUserName(const QString& name) {
    static const QStringList system{QStringLiteral("loginwindow"), QStringLiteral("nobody"), QStringLiteral("root"),
                                    QStringLiteral("daemon")};
    if (name.trimmed().isEmpty() || system.contains(name)) return false;
    const QString home = cx::platform::UserDatabase::homeDirectory(name);
    return !home.isEmpty() && QFileInfo(home).isDir();
}

bool CaldrixControllerHousekeeping::isConsoleUserNameNIL() {
    const QString now = cx::platform::ConsoleUser::current();
    return now.trimmed().isEmpty() || now == QLatin1String("loginwindow");
}

QVariantMap CaldrixControllerHousekeeping::getActiveUserDetails() const {
    const QString user = host_.consoleUser ? host_.consoleUser() : QString();
    const QString home = user.isEmpty() ? QString() : cx::platform::UserDatabase::homeDirectory(user);
    if (home.isEmpty() || settings_.lastUserLoginDetails.isEmpty()) return {};
    return cx::platform::readUserPlist(cx::PathRules::fillStandardized(settings_.lastUserLoginDetails, {home}), user)
        .toMap();
}

// ---------------------------------------------------------------- system events

void CaldrixControllerHousekeeping::attachSleepWakeMonitor(cx::platform::SleepWakeMonitor& monitor) {
    detach();
    std::lock_guard<std::mutex> g(mutex_);
    monitor_ = &monitor;
    listener_ = monitor.addListener([this](cx::platform::SleepWakeMonitor::Event e) {
        if (e == cx::platform::SleepWakeMonitor::Event::WillSleep)
            sleepEventHandler();
        else
            wakeEventHandler();
    });
}

void CaldrixControllerHousekeeping::detach() {
    std::lock_guard<std::mutex> g(mutex_);
    // Waits for a delivery in progress: no call reaches this object afterwards.
    if (monitor_) monitor_->removeListener(listener_);
    monitor_ = nullptr;
    listener_ = 0;
}

void CaldrixControllerHousekeeping::sleepEventHandler() {
    trace(QStringLiteral("System will sleep"));
    if (host_.systemSleep) host_.systemSleep(true);
}

void CaldrixControllerHousekeeping::wakeEventHandler() {
    trace(QStringLiteral("System did wake"));
    if (host_.systemSleep) host_.systemSleep(false);
}

// ---------------------------------------------------------------- processes

QList<pid_t> CaldrixControllerHousekeeping::childrenRunning(const QString& name, pid_t parent) {
    QList<pid_t> out;
    if (name.isEmpty()) return out;
    // Only the parent's children are looked at: the kernel lists them per thread.
    const QString proc = qEnvironmentVariableIsEmpty("CALDRIX_PROC_DIR") ? QStringLiteral("/proc")
                                                                         : qEnvironmentVariable("CALDRIX_PROC_DIR");
    const QString tasks = proc + QLatin1Char('/') + QString::number(parent) + QStringLiteral("/task");
    QList<pid_t> children;
    bool listed = false;
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + QLatin1Char('/') + tid + QStringLiteral("/children"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        listed = true;
        for (const QByteArray& p : f.readAll().simplified().split(' '))
            if (const pid_t pid = pid_t(p.toInt()); pid > 0 && !children.contains(pid)) children << pid;
    }
    if (!listed) {  // a kernel without those lists: the whole table
        if (const auto all = cx::platform::ProcessTable::list())
            for (const auto& p : *all)
                if (p.ppid == parent) children << p.pid;
    }
    for (pid_t pid : children) {
        const auto e = cx::platform::ProcessTable::entry(pid);
        if (e && e->ppid == parent && e->commandLine.contains(name)) out << pid;
    }
    return out;
}

int CaldrixControllerHousekeeping::cleanExecutables() {
    int n = 0;
    // A child not yet waited for keeps its process id, so the id cannot name another process meanwhile.
    for (pid_t pid : childrenRunning(settings_.tunnelName, ::getpid()))
        if (host_.kill(pid)) ++n;
    return n;
}

void CaldrixControllerHousekeeping::killPreviousTarvexSchRsyncExcutables() {
    if (host_.setRsyncCancelFlag) host_.setRsyncCancelFlag();
    for (int i = 0; i < kKillPasses; ++i) cleanExecutables();
}

bool CaldrixControllerHousekeeping::killFileManagerWithProcessID(pid_t pid) {
    if (pid <= 0) return false;
    const auto e = cx::platform::ProcessTable::entry(pid);
    if (!e) return true;  // already ended
    if (e->ppid != ::getpid()) {
        trace(QStringLiteral("Process %1 is not the daemon's own: not ended").arg(pid));
        return false;
    }
    return host_.kill(pid);
}

// ---------------------------------------------------------------- logs and folders

void CaldrixControllerHousekeeping::cleanupLogFiles() {
    if (host_.shouldRetainLogs && host_.shouldRetainLogs()) return;
    for (const auto& t : settings_.traces) {
        if (t.path.isEmpty()) continue;
        struct stat st {};
        if (::lstat(QFile::encodeName(t.path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size <= t.limit) continue;
        if (t.path == settings_.scheduleLog) trace(QStringLiteral("Removing ScheduleBackupLog"));
        QFile::remove(t.path);
    }
}

void CaldrixControllerHousekeeping::checkForApplicationSupportFolders() {
    ensureRootFolder(settings_.rootFolder);
    const QString user = host_.consoleUser ? host_.consoleUser() : QString();
    const auto rec = user.isEmpty() ? std::nullopt : cx::platform::UserDatabase::byName(user);
    if (rec && !rec->home.isEmpty() && rec->uid != 0) {
        if (!settings_.userFolder.isEmpty()) {
            const QString folder = cx::PathRules::fillStandardized(settings_.userFolder, {rec->home});
            createAsUser(folder, user);
            // One descriptor from the check to the last change; the user's own group in place of "staff".
            const int fd = cx::platform::openFolderNoFollow(folder);
            if (fd >= 0) {
                // The backup-set database folders in it stay the daemon's: it opens
                // none that another user owns.
                const QStringList keepNames = settings_.databaseFolderNames;
                const uid_t daemonUid = ::geteuid();
                auto keep = [&keepNames, daemonUid](const char* name, const struct stat& st) {
                    return st.st_uid == daemonUid && keepNames.contains(QFile::decodeName(name));
                };
                const bool ok = ::fchmod(fd, 0755) == 0 && ::fchown(fd, rec->uid, rec->gid) == 0 &&
                                cx::platform::chownTreeAt(fd, rec->uid, rec->gid, keep).ok;
                ::close(fd);
                if (!ok) trace(QStringLiteral("Could not give %1 to %2").arg(folder, user));
            } else {
                trace(QStringLiteral("Could not open %1 without following a link").arg(folder));
            }
        }
        if (!settings_.sessionLogsFolder.isEmpty()) {
            const QString folder = cx::PathRules::fillStandardized(settings_.sessionLogsFolder, {rec->home});
            createAsUser(folder, user);
        }
    }
    ensureRootFolder(settings_.logsFolder);
}

bool CaldrixControllerHousekeeping::setPermission() {
    if (settings_.rootFolder.isEmpty()) return false;
    const int fd = cx::platform::openFolderNoFollow(settings_.rootFolder);
    if (fd < 0) {
        trace(QStringLiteral("Permission repair: %1 cannot be opened").arg(settings_.rootFolder));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchmod(fd, 0755) == 0;
    ok = ok && dropOthersWriteBelow(fd);
    ::close(fd);
    if (!ok) {
        trace(QStringLiteral("Permission repair of %1 failed").arg(settings_.rootFolder));
        return false;
    }
    if (host_.sendToMonitors) host_.sendToMonitors(QJsonObject{{"type", "SetPermisson"}, {"data", ""}}, 9);
    return true;
}

bool CaldrixControllerHousekeeping::checkKillForUninstall() {
    const QString path = settings_.uninstallRequest;
    if (path.isEmpty()) return false;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    // Only root (the uninstaller) may ask root's daemon to end.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        trace(QStringLiteral("Uninstall request %1 ignored: not root's own file").arg(path));
        return false;
    }
    bool ok = false;
    const QVariantMap request = cx::platform::Plist::readDictionary(path, &ok);
    const QVariant kill = request.value(QStringLiteral("KILLDAEMON"));
    if (!ok || kill.typeId() != QMetaType::Bool || !kill.toBool()) return false;
    killPreviousTarvexSchRsyncExcutables();
    trace(QStringLiteral("cleanupLogFiles2"));
    cleanupLogFiles();
    QFile::remove(path);
    if (host_.exitAfterStoppingWork) host_.exitAfterStoppingWork(QStringLiteral("uninstall"));
    return true;
}

}  // namespace cx::scheduler

// ---------------------------------------------------------------- the scheduler's services

#include "daemon/scheduler/CaldrixSchedulerController.h"

namespace cx::scheduler {

QDateTime CaldrixSchedulerController::currentConsideredScheduleTime() {
    const auto c = current();
    return c ? c->item.scheduleTime : QDateTime();
}

void CaldrixSchedulerController::setPermission() {
    if (housekeeping_) housekeeping_->setPermission();
    else ISchedulerServices::setPermission();
}

void CaldrixSchedulerController::killPreviousTarvexSchRsyncExcutables() {
    if (housekeeping_) housekeeping_->killPreviousTarvexSchRsyncExcutables();
    else ISchedulerServices::killPreviousTarvexSchRsyncExcutables();
}

void CaldrixSchedulerController::cleanExecutables() {
    if (housekeeping_) housekeeping_->cleanExecutables();
    else ISchedulerServices::cleanExecutables();
}

void CaldrixSchedulerController::cleanupLogFiles() {
    if (housekeeping_) housekeeping_->cleanupLogFiles();
    else ISchedulerServices::cleanupLogFiles();
}

void CaldrixSchedulerController::checkForApplicationSupportFolders() {
    if (housekeeping_) housekeeping_->checkForApplicationSupportFolders();
    else ISchedulerServices::checkForApplicationSupportFolders();
}

}  // namespace cx::scheduler

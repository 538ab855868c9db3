#include "daemon/core/UninstallFlow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/FsIdentity.h"
#include "common/platform/NoFollowFs.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/PathRules.h"

namespace cx::core {

namespace {

// Closes a descriptor at the end of a scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool isRootsOwnFolder(int dirFd, const QByteArray& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

bool removeCaldrixMonitorFromLoginItems(const UninstallerSettings& s) {
    daemonTrace(QStringLiteral("***** Remove MonitorFromLoginItems  ********"));
    if (s.monitorName.isEmpty() || s.consoleUser.isEmpty() || s.monitorName.contains(QLatin1Char('/'))) return false;
    const auto user = cx::platform::UserDatabase::byName(s.consoleUser);
    const auto id = cx::platform::fsIdentityOf(s.consoleUser);
    if (!user || user->home.isEmpty() || !id) return false;
    // The user's own file, removed as the user.
    cx::platform::ScopedThreadFsIdentity as(&*id);
    if (as.failed()) return false;
    const Fd dir(cx::platform::openFolderNoFollow(cx::PathRules::joinToHome(user->home, QStringLiteral(".config/autostart"))));
    if (dir.fd < 0) return false;
    daemonTrace(QStringLiteral("***** ItemRefInLoginItems ********"));
    const QByteArray entry = QFile::encodeName(s.monitorName + QStringLiteral(".desktop"));
    struct stat st {};
    if (::fstatat(dir.fd, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlinkat(dir.fd, entry.constData(), 0) == 0;
}

bool putBackupAppToApplicationFolder(const UninstallerSettings& s, QString* why) {
    auto fail = [why](const QString& text) {
        if (why) *why = text;
        return false;
    };
    const QString install = QDir::cleanPath(s.installFolder);
    if (s.installFolder.isEmpty() || install == QLatin1String("/")) return fail(QStringLiteral("no application folder"));
    const auto user = s.consoleUser.isEmpty() ? std::nullopt : cx::platform::UserDatabase::byName(s.consoleUser);
    if (!user || user->home.isEmpty()) return fail(QStringLiteral("no console user"));
    const QByteArray name = QFile::encodeName(QFileInfo(install).fileName());
    const Fd trash(cx::platform::openFolderNoFollow(
        cx::PathRules::joinToHome(user->home, QStringLiteral(".local/share/Trash/files"))));
    const Fd parent(cx::platform::openFolderNoFollow(QFileInfo(install).path()));
    if (trash.fd < 0 || parent.fd < 0) return fail(QStringLiteral("the trash or the application's parent folder cannot be opened"));
    if (!isRootsOwnFolder(trash.fd, name))
        return fail(QStringLiteral("the folder in the trash is not root's own, writable by nobody else"));
    if (::renameat2(trash.fd, name.constData(), parent.fd, name.constData(), RENAME_NOREPLACE) != 0) {
        const int e = errno;
        return fail(e == EXDEV    ? QStringLiteral("the trash is not on the application's file system")
                    : e == EEXIST ? QStringLiteral("%1 exists already").arg(install)
                                  : QString::fromLocal8Bit(std::strerror(e)));
    }
    // What was renamed may have been swapped in after the check: only root's own stays.
    if (!isRootsOwnFolder(parent.fd, name)) {
        ::renameat2(parent.fd, name.constData(), trash.fd, name.constData(), RENAME_NOREPLACE);
        return fail(QStringLiteral("the folder in the trash was replaced meanwhile"));
    }
    // The trash's record of it is the user's file.
    if (const auto id = cx::platform::fsIdentityOf(s.consoleUser)) {
        cx::platform::ScopedThreadFsIdentity as(&*id);
        const Fd info(as.failed() ? -1
                                  : cx::platform::openFolderNoFollow(cx::PathRules::joinToHome(
                                        user->home, QStringLiteral(".local/share/Trash/info"))));
        if (info.fd >= 0) ::unlinkat(info.fd, (name + ".trashinfo").constData(), 0);
    }
    return true;
}

int runAndWait(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start();
    if (!p.waitForStarted() || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) return -1;
    return p.exitCode();
}

bool executeUninstallerScript(const UninstallerSettings& s, const QString& script, bool cleanUninstall,
                              const WaitingRunner& run) {
    QString why;
    if (script.isEmpty() || !isTrustedRootExecutable(script, &why)) {
        daemonTrace(QStringLiteral("The uninstall script is not run: %1").arg(script.isEmpty() ? QStringLiteral("none") : why));
        return false;
    }
    removeCaldrixMonitorFromLoginItems(s);
    daemonTrace(QStringLiteral("***** Entered into ExecuteUninstallerScript ********"));
    const int code = run(script, {});
    if (code != 0) daemonTrace(QStringLiteral("The uninstall script %1 ended with %2").arg(script).arg(code));
    if (cleanUninstall && !s.supportFolder.isEmpty()) {
        const QString folder = QDir::cleanPath(s.supportFolder);
        const Fd parent(cx::platform::openFolderNoFollow(QFileInfo(folder).path()));
        if (folder != QLatin1String("/") && parent.fd >= 0)
            cx::platform::removeTreeAt(parent.fd, QFile::encodeName(QFileInfo(folder).fileName()));
    }
    daemonTrace(QStringLiteral("***** Completed execute of uninstaller script ********"));
    return true;
}

}  // namespace cx::core

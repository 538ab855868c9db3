#include "daemon/oplogs/LaunchAsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <vector>

#include "common/SafeNames.h"
#include "common/platform/UserDatabase.h"

namespace cx::oplogs {

namespace {
// Owned by root and writable by nobody else (checked only when we are root).
bool rootOwnedAndLocked(const QString& path) {
    if (::geteuid() != 0) return true;
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}
}  // namespace

bool launchAsUser(const QString& path, const QString& user) {
    if (!QFileInfo(path).isAbsolute() || !cx::isSafePathComponent(user)) return false;
    const auto account = cx::platform::UserDatabase::byName(user);
    if (!account || account->uid == 0) return false;
    if (!QFileInfo(path).isExecutable() || !rootOwnedAndLocked(path) ||
        !rootOwnedAndLocked(QFileInfo(path).absolutePath()))
        return false;
    // Everything the child needs is made before the fork.
    const QByteArray program = QFile::encodeName(path);
    const QByteArray home = QFile::encodeName(account->home);
    const QString runtime = QStringLiteral("/run/user/%1").arg(account->uid);
    std::vector<QByteArray> envText = {
        "HOME=" + home, "USER=" + account->name.toUtf8(), "LOGNAME=" + account->name.toUtf8(),
        "PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.toUtf8(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.toUtf8() + "/bus", "DISPLAY=:0"};
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.constData()), nullptr};
    const uid_t uid = account->uid;
    const gid_t gid = account->gid;
    const bool switchUser = ::geteuid() == 0;
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return false;
    }
    if (child == 0) {
        // Detached grandchild; the pipe tells the daemon whether exec worked.
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            const char f = 1;
            (void)!::write(pipeFd[1], &f, 1);
            ::_exit(127);
        }
        (void)!::chdir(home.constData());
        ::execve(program.constData(), argv, env.data());
        const char f = 1;
        (void)!::write(pipeFd[1], &f, 1);
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char flag = 0;
    const ssize_t n = ::read(pipeFd[0], &flag, 1);  // EOF at a successful exec
    ::close(pipeFd[0]);
    return n == 0;
}

}  // namespace cx::oplogs

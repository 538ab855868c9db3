#include "daemon/remote/AutoUpdateCheck.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>
#include <vector>

#include "common/SafeNames.h"
#include "common/platform/AtomicFile.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/UserDatabase.h"
#include "daemon/core/ProcessLookup.h"
#include "daemon/foundation/PathRules.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

namespace {

void trace(const QString& t) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(t, true); }

constexpr int kVersionTimeoutMs = 60000;

// Owned by root and writable by nobody else (checked only when we are root).
bool rootOwnedAndLocked(const QString& path) {
    if (::geteuid() != 0) return true;
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

}  // namespace

AutoUpdateCheck::AutoUpdateCheck(Host host) : host_(std::move(host)) {
    if (!host_.consoleUser) host_.consoleUser = [] { return cx::platform::ConsoleUser::current(); };
    if (!host_.isRunning)
        host_.isRunning = [](const QString& name, const QString& user) { return processIDsForUserName(name, user) > 0; };
    if (!host_.installedVersion) host_.installedVersion = [] { return TvUtility::getUserAgent().section(':', 1); };
    if (!host_.later)
        host_.later = [](int ms, std::function<void()> f) {
            QTimer::singleShot(ms, QCoreApplication::instance(), std::move(f));
        };
    if (!host_.launch) host_.launch = &AutoUpdateCheck::launchAsUser;
}

void AutoUpdateCheck::handleAutoUpdate() {
    if (!checkForVersionScript()) {
        trace(QStringLiteral("Version update not required"));
        return;
    }
    const QString monitor = TvLocalizedString("MonitorName");
    const QString consoleUser = host_.consoleUser();
    if (host_.isRunning(monitor, consoleUser)) {
        trace(QStringLiteral("---Monitor is running----"));
        sendAutoUpdateMessage();
        return;
    }
    trace(QStringLiteral("---Monitor is not running----"));
    const QString marker = cx::PathRules::standardize(TvLocalizedString("UpdateOnDaemonRestart"));
    if (!cx::platform::writeFileAtomically(marker, "1", 0644))
        trace(QStringLiteral("Update marker could not be written"));
    const QString path = TvLocalizedString("NewMonitorExecPath");
    const QString byName = TvLocalizedString("MonitorExecPath");
    host_.later(3000, [this, path, byName, consoleUser] {
        if (!host_.launch(path, consoleUser) && !host_.launch(byName, consoleUser))
            trace(QStringLiteral("Monitor could not be started for the update"));
    });
}

bool AutoUpdateCheck::checkForVersionScript() {
    trace(QStringLiteral("Version script is called"));
    QString serverVersion;
    if (!DomainResponseHandler::isValidResponse()) {
        trace(QStringLiteral("Proxy Failure: invoke script not called"));
    } else {
        QString base = TvLocalizedString("ApplicationWebServerAddress");
        while (base.endsWith('/')) base.chop(1);
        URLRequest request;
        request.url = QUrl(base + QStringLiteral("/caldrix/app/getAppVersionAndSetup?appname=") +
                           QString::fromLatin1(QUrl::toPercentEncoding(TvLocalizedString("checkForLatestVersion"))));
        request.timeoutMs = kVersionTimeoutMs;
        request.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");
        URLConnection connection;
        if (auto c = cx::oplogs::storedProxyCredentials()) connection.SetUserNamePassword(c->user, c->password);
        std::optional<URLResponse> response;
        std::optional<URLError> error;
        const auto data = connection.sendSynchronousRequestreturningResponseerror(request, &response, &error);
        if (data) {
            const QJsonDocument doc = QJsonDocument::fromJson(*data);
            if (doc.isObject() && doc.object().value("version").isString())
                serverVersion = doc.object().value("version").toString();
        }
    }
    const QString installed = host_.installedVersion();
    trace(QStringLiteral("appversion :%1 bundle version %2 ").arg(serverVersion, installed));
    if (serverVersion.isEmpty()) return false;
    return tarvexExtension::isOlderThanVersion(installed, serverVersion);
}

void AutoUpdateCheck::sendAutoUpdateMessage() {
    if (TvUtility::isCleanInstallation()) {
        trace(QStringLiteral("--- Dont Auto Update As its clean instalaltion----"));
        return;
    }
    trace(QStringLiteral("--- Sending Auto Update Check message ----"));
    host_.later(5000, [this] {
        if (host_.sendToMonitors)
            host_.sendToMonitors(QJsonObject{{"type", "AutoUpdate"}, {"data", QJsonObject{{"type", "AutoUpdate"}}}}, 1);
    });
}

bool AutoUpdateCheck::launchAsUser(const QString& path, const QString& user) {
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

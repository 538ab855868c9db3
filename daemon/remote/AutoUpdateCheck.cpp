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
#include "daemon/oplogs/LaunchAsUser.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

namespace {

void trace(const QString& t) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(t, true); }

constexpr int kVersionTimeoutMs = 60000;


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
    return cx::oplogs::launchAsUser(path, user);
}

#include <unistd.h>

#include <QCoreApplication>

#include "common/platform/Bundle.h"
#include "daemon/Daemon.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/transfer/DaemonCredentialFolder.h"

int main(int argc, char* argv[]) {
    // The service acts for every user of the machine; anyone else gets nothing,
    // not even a line in a log.
    if (getuid() != 0) return 0;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("CaldrixDaemon");
    cx::platform::Bundle::setMainProgramName("CaldrixDaemon");

    // Every later lookup of localized resources in this process uses this language.
    const QString language = cx::core::resolvedDaemonLanguage();
    if (!cx::core::storeDaemonLanguage(language))
        qWarning("Daemon language %s could not be stored in the daemon's preferences", qPrintable(language));
    cx::core::waitForConsoleUserName();
    // Secrets for the transfer utility go to the daemon's own state folder.
    QString credentialProblem;
    if (!cx::transfer::installDaemonCredentialFolder(&credentialProblem))
        qWarning("Credential folder: %s", qPrintable(credentialProblem));

    // Operations leave their session logs and activity records.
    cx::oplogs::installOperationLogs();
    cx::Daemon daemon;
    daemon.run();
    // SIGTERM and the daemon's own exits end the loop; the shutdown is the same for both.
    const int status = app.exec();
    daemon.shutdown();
    // Session-log uploads that completions started must not outlive the daemon.
    cx::oplogs::ClientOnlineLogController::stopUploads(10000);
    return status;
}

#include <unistd.h>

#include <QCoreApplication>

#include "common/platform/Bundle.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "daemon/flows/InstallBackupFlows.h"
#include "daemon/localdb/LocalDatabaseInstall.h"
#include "daemon/operations/CoreOperationsInstaller.h"
#include "daemon/restore/InstallRestoreFlows.h"
#include "daemon/transfer/DaemonCredentialFolder.h"

int main(int argc, char* argv[]) {
    // The service acts for every user of the machine; anyone else gets nothing,
    // not even a line in a log.
    if (getuid() != 0) return 0;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("CaldrixDaemon");
    cx::platform::Bundle::setMainProgramName("CaldrixDaemon");

    // Every later lookup of localized resources in this process uses this language.
    cx::core::storeDaemonLanguage(QStringLiteral("en"));
    cx::core::waitForConsoleUserName();
    // Secrets for the transfer utility go to the daemon's own state folder.
    QString credentialProblem;
    if (!cx::transfer::installDaemonCredentialFolder(&credentialProblem))
        qWarning("Credential folder: %s", qPrintable(credentialProblem));

    CaldrixDaemonController controller;
    auto& enumeration = cx::enumeration::installEnumerationServices(controller);
    cx::operations::installCoreOperations(controller);
    cx::flows::installBackupFlows(enumeration);
    cx::localdb::installLocalDatabases();
    cx::restore::installRestoreFlows();
    controller.awakeFromNib();
    return app.exec();
}

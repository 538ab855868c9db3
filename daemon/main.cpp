#include <unistd.h>

#include <QCoreApplication>

#include "common/platform/Bundle.h"
#include "daemon/Daemon.h"
#include "daemon/core/DaemonEntry.h"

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

    cx::Daemon daemon;
    daemon.run();
    // SIGTERM and the daemon's own exits end the loop; the shutdown is the same for both.
    const int status = app.exec();
    daemon.shutdown();
    return status;
}

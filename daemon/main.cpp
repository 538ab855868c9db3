#include <unistd.h>

#include <QCoreApplication>

#include "common/platform/Bundle.h"

int main(int argc, char* argv[]) {
    // The service acts for every user of the machine; anyone else gets nothing.
    if (getuid() != 0) return 0;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("CaldrixDaemon");
    cx::platform::Bundle::setMainProgramName("CaldrixDaemon");
    return app.exec();
}

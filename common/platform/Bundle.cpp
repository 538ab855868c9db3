#include "common/platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace cx::platform {

Bundle& Bundle::mainBundle() {
    static Bundle bundle;
    return bundle;
}

void Bundle::setMainProgramName(const QString& program) { mainBundle().program_ = program; }

QString Bundle::resourceDirectory() const {
    const QByteArray env = qgetenv("CALDRIX_RESOURCE_DIR");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    QString exeDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                   : QFileInfo("/proc/self/exe").symLinkTarget();
    if (!QCoreApplication::instance()) exeDir = QFileInfo(exeDir).absolutePath();
    QString program = program_;
    if (program.isEmpty() && QCoreApplication::instance()) program = QCoreApplication::applicationName();
    return QDir::cleanPath(exeDir + "/../share/caldrix/" + program);
}

QString Bundle::pathForResource(const QString& name, const QString& type) const {
    const QString file = type.isEmpty() ? name : name + "." + type;
    const QString path = resourceDirectory() + "/" + file;
    return QFileInfo(path).isFile() ? path : QString();
}

}  // namespace cx::platform

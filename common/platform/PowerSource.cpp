#include "common/platform/PowerSource.h"

#include <QDir>
#include <QFile>

namespace cx::platform {
namespace {

QString attribute(const QString& dir, const char* name) {
    QFile f(dir + '/' + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readLine()).trimmed();
}

}  // namespace

QString PowerSource::root() {
    const QString o = QString::fromLocal8Bit(qgetenv("CALDRIX_POWER_SUPPLY_ROOT"));
    return o.isEmpty() ? QStringLiteral("/sys/class/power_supply") : o;
}

QVariantMap PowerSource::internalBattery() {
    const QDir dir(root());
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString d = dir.filePath(name);
        if (attribute(d, "type") != QLatin1String("Battery")) continue;
        // Batteries of mice and keyboards carry scope "Device"; they do not power the machine.
        if (attribute(d, "scope") == QLatin1String("Device")) continue;
        const QString status = attribute(d, "status");
        QVariantMap m;
        m["Type"] = QStringLiteral("InternalBattery");
        m["Name"] = name;
        m["Power Source State"] =
            status == QLatin1String("Discharging") ? QStringLiteral("Battery Power") : QStringLiteral("AC Power");
        m["Is Charging"] = status == QLatin1String("Charging");
        bool ok = false;
        const int capacity = attribute(d, "capacity").toInt(&ok);
        if (ok) m["Current Capacity"] = capacity;
        return m;
    }
    return {};
}

}  // namespace cx::platform

#include "common/platform/MachineIdentity.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>

namespace cx::platform {
namespace {

QByteArray readSmall(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(64 * 1024);
}

QString firstLine(const QString& path) {
    const QByteArray bytes = readSmall(path);
    return QString::fromUtf8(bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n'))).trimmed();
}

// KEY=value files (os-release, machine-info): quotes removed, simple escapes undone.
QString shellVar(const QString& path, const QString& key) {
    const QList<QByteArray> lines = readSmall(path).split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (!line.startsWith(key + QLatin1Char('='))) continue;
        QString v = line.mid(key.size() + 1);
        if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) && v.back() == v.front())
            v = v.mid(1, v.size() - 2);
        v.replace(QLatin1String("\\\""), QLatin1String("\"")).replace(QLatin1String("\\\\"), QLatin1String("\\"));
        return v;
    }
    return {};
}

bool isPlaceholderSerial(const QString& s) {
    static const QRegularExpression filler(
        QStringLiteral("^(0+|none|default string|to be filled by o\\.e\\.m\\.|system serial number|not specified|"
                       "not applicable|n/a|123456789|x+)$"),
        QRegularExpression::CaseInsensitiveOption);
    return s.isEmpty() || filler.match(s).hasMatch();
}

}  // namespace

QString MachineIdentity::hostPath(const QString& absolutePath) {
    const QByteArray root = qgetenv("CALDRIX_HOST_ROOT");
    return root.isEmpty() ? absolutePath : QString::fromLocal8Bit(root) + absolutePath;
}

QString MachineIdentity::hardwareSerial() {
    const QString serial = firstLine(hostPath("/sys/class/dmi/id/product_serial"));
    if (!isPlaceholderSerial(serial)) return serial;
    return firstLine(hostPath("/etc/machine-id"));
}

QString MachineIdentity::computerName() {
    const QString pretty = shellVar(hostPath("/etc/machine-info"), "PRETTY_HOSTNAME");
    return pretty.isEmpty() ? localHostName() : pretty;
}

QString MachineIdentity::localHostName() {
    if (!qEnvironmentVariableIsEmpty("CALDRIX_HOST_ROOT")) return firstLine(hostPath("/etc/hostname"));
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return QString::fromLocal8Bit(buf);
}

QString MachineIdentity::hardwareModel() { return firstLine(hostPath("/sys/class/dmi/id/product_name")); }

QString MachineIdentity::processorName() {
    for (const QByteArray& raw : readSmall(hostPath("/proc/cpuinfo")).split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(QLatin1String("model name")) && line.contains(QLatin1Char(':')))
            return line.section(QLatin1Char(':'), 1).trimmed();
    }
    return {};
}

qint64 MachineIdentity::memoryBytes() {
    for (const QByteArray& raw : readSmall(hostPath("/proc/meminfo")).split('\n')) {
        if (!raw.startsWith("MemTotal:")) continue;
        const QList<QByteArray> parts = raw.mid(9).simplified().split(' ');
        bool ok = false;
        const qint64 kb = parts.value(0).toLongLong(&ok);
        return ok ? kb * 1024 : 0;
    }
    return 0;
}

long MachineIdentity::activeProcessorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

QString MachineIdentity::machineArchitecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return QString::fromLocal8Bit(u.machine);
}

OsRelease MachineIdentity::osRelease() {
    OsRelease r;
    QString path = hostPath("/etc/os-release");
    if (!QFile::exists(path)) path = hostPath("/usr/lib/os-release");
    if (!QFile::exists(path)) return r;
    r.found = true;
    r.name = shellVar(path, "NAME");
    r.versionId = shellVar(path, "VERSION_ID");
    r.prettyName = shellVar(path, "PRETTY_NAME");
    return r;
}

}  // namespace cx::platform

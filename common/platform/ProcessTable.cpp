#include "common/platform/ProcessTable.h"

#include <dirent.h>

#include <QFile>
#include <QFileInfo>

namespace cx::platform {
namespace {

QString procDir() {
    const QByteArray env = qgetenv("CALDRIX_PROC_DIR");
    return env.isEmpty() ? QStringLiteral("/proc") : QString::fromLocal8Bit(env);
}

QByteArray readSmall(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(16 * 1024);
}

std::optional<ProcessEntry> readEntry(const QString& dir, pid_t pid) {
    const QString base = dir + QLatin1Char('/') + QString::number(pid);
    const QByteArray status = readSmall(base + QStringLiteral("/status"));
    if (status.isEmpty()) return std::nullopt;
    ProcessEntry e;
    e.pid = pid;
    bool haveUid = false;
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
            e.uid = static_cast<uid_t>(ids.value(0).toUInt(&haveUid));
            bool haveEuid = false;
            e.euid = static_cast<uid_t>(ids.value(1).toUInt(&haveEuid));
            if (!haveEuid) e.euid = e.uid;
        } else if (line.startsWith("PPid:")) {
            e.ppid = static_cast<pid_t>(line.mid(5).trimmed().toInt());
        } else if (line.startsWith("Name:") && e.name.isEmpty()) {
            e.name = QString::fromUtf8(line.mid(5).trimmed());
        }
    }
    if (!haveUid) return std::nullopt;
    const QString comm = QString::fromUtf8(readSmall(base + QStringLiteral("/comm"))).trimmed();
    if (!comm.isEmpty()) e.name = comm;
    e.executablePath = QFileInfo(base + QStringLiteral("/exe")).symLinkTarget();
    const QByteArray cmdline = readSmall(base + QStringLiteral("/cmdline"));
    QByteArray joined = cmdline;
    while (joined.endsWith('\0')) joined.chop(1);
    e.commandLine = QString::fromLocal8Bit(joined.replace('\0', ' '));
    if (e.executablePath.isEmpty()) {
        e.executablePath = QString::fromLocal8Bit(cmdline.left(cmdline.indexOf('\0') < 0 ? cmdline.size()
                                                                                         : cmdline.indexOf('\0')));
    }
    return e;
}

}  // namespace

std::optional<QList<ProcessEntry>> ProcessTable::list() {
    const QString dir = procDir();
    DIR* d = ::opendir(QFile::encodeName(dir).constData());
    if (!d) return std::nullopt;
    QList<ProcessEntry> out;
    while (dirent* ent = ::readdir(d)) {
        bool ok = false;
        const long pid = QByteArray(ent->d_name).toLong(&ok);
        if (!ok || pid <= 0) continue;
        if (auto e = readEntry(dir, static_cast<pid_t>(pid))) out.append(*e);  // gone meanwhile: skipped
    }
    ::closedir(d);
    return out;
}

std::optional<ProcessEntry> ProcessTable::entry(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return readEntry(procDir(), pid);
}

}  // namespace cx::platform

#include "daemon/foundation/TvUtility+ConsoleUser.h"

#include <arpa/inet.h>
#include <csignal>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <mutex>
#include <optional>

#include "common/platform/AtomicFile.h"
#include "common/platform/Bundle.h"
#include "common/platform/ConsoleUser.h"
#include "common/platform/MachineIdentity.h"
#include "common/platform/Plist.h"
#include "common/platform/ProcessTable.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"

using cx::platform::MachineIdentity;

namespace TvUtility {
namespace {

QString lettersAndDigits(const QString& s) {
    QString out;
    for (const QChar c : s)
        if (c.isLetterOrNumber()) out += c;
    return out;
}

bool hasLetterOrDigit(const QString& s) {
    for (const QChar c : s)
        if (c.isLetterOrNumber()) return true;
    return false;
}

// {major, minor, patch} of the OS release; nothing when it cannot tell.
std::optional<std::array<int, 3>> osVersion() {
    const auto r = MachineIdentity::osRelease();
    if (r.versionId.isEmpty()) return std::nullopt;
    std::array<int, 3> v{0, 0, 0};
    const QStringList parts = r.versionId.split(QLatin1Char('.'));
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        bool ok = false;
        v[i] = parts[i].toInt(&ok);
        if (!ok) {
            if (i == 0) return std::nullopt;
            v[i] = 0;
        }
    }
    return v;
}

std::mutex gSourceMutex;
std::function<QString()> gAccountUserSource;

}  // namespace

// Console user ---------------------------------------------------------------

QString currentConsoleUserName() {
    const QString name = cx::platform::ConsoleUser::current();
    return name.isEmpty() ? QString() : name;
}

QString getConsoleUserName() {
    const QString name = currentConsoleUserName();
    if (name.trimmed().isEmpty() || name == QLatin1String("loginwindow")) return lastConsoleUserName();
    const auto rec = cx::platform::UserDatabase::byName(name);
    // A greeter runs the login screen under a system account: that is nobody's session.
    if (!rec || rec->uid < cx::platform::UserDatabase::uidMin()) return lastConsoleUserName();
    if (rec->home.isEmpty() || !QFileInfo(rec->home).isDir()) return lastConsoleUserName();
    return name;
}

QString lastConsoleUserName() { return cx::platform::ConsoleUser::lastLoggedIn(); }

bool isApplicationRunningForUseruser(const QString& appName, const QString& user) {
    const auto procs = cx::platform::ProcessTable::list();
    if (!procs) return true;
    const auto rec = cx::platform::UserDatabase::byName(user);
    if (!rec) return false;
    for (const auto& p : *procs)
        if (p.uid == rec->uid && p.executablePath.contains(appName)) return true;
    return false;
}

// Processes ------------------------------------------------------------------

QStringList getBSDProcessList() {
    QStringList names;
    if (const auto procs = cx::platform::ProcessTable::list())
        for (const auto& p : *procs)
            if (!p.name.isEmpty()) names.append(p.name);
    return names;
}

QVariantMap infoForPID(pid_t pid) {
    const auto e = cx::platform::ProcessTable::entry(pid);
    if (!e) return {};
    return {{"pid", qint64(e->pid)}, {"name", e->name}, {"executable", e->executablePath}, {"uid", qint64(e->uid)}};
}

int killProcess(pid_t pid) {
    if (pid < 1) return 0;
    return ::kill(pid, SIGKILL);
}

// Machine identity -------------------------------------------------------------

namespace {
QString storedMachineId() {
    const QString path = TvLocalizedString(QStringLiteral("RootMachineInfoPath"));
    const QVariant v = cx::platform::Plist::readDictionary(path).value(QStringLiteral("machineId"));
    return v.isValid() ? v.toString() : QString();
}
}  // namespace

QString machineID() {
    const QString stored = storedMachineId();
    if (!stored.isEmpty()) return stored;
    const QString serial = MachineIdentity::hardwareSerial();
    return serial.isEmpty() ? QString() : serial;
}

QString machineIDForRemoteMange() {
    const QString stored = storedMachineId();
    if (!stored.isEmpty()) return stored;
    QString serial = MachineIdentity::hardwareSerial();
    if (serial.isEmpty()) return QString();
    return serial.remove(QLatin1Char('/'));
}

QString machineIDForNullCheck() {
    const QString serial = MachineIdentity::hardwareSerial();
    return serial.isEmpty() ? QStringLiteral("null") : serial;
}

QString machineName() {
    const QString name = lettersAndDigits(MachineIdentity::computerName());
    if (!name.isEmpty()) return name;
    const QString host = MachineIdentity::localHostName();
    const QString stripped = lettersAndDigits(host);
    TvBackupProgressLogger::progressLogger()->logRemoteTraceflush(
        QStringLiteral("Computer name is empty hence using local Hostname:%1 nName:%2").arg(host, stripped), true);
    return stripped;
}

QString currentMachineName() {
    const QString name = MachineIdentity::computerName();
    if (hasLetterOrDigit(name)) return name;
    const QString host = MachineIdentity::localHostName();
    TvBackupProgressLogger::progressLogger()->logRemoteTraceflush(
        QStringLiteral("Computer name is empty hence using local host name: %1").arg(host), true);
    return host;
}

void setAccountUserNameSource(std::function<QString()> source) {
    std::lock_guard lock(gSourceMutex);
    gAccountUserSource = std::move(source);
}

QString mpcNameForAccountUser(const QString& accountUser) {
    const QString path = TvLocalizedString(QStringLiteral("MultiplePCStateFilePath"));
    const QVariantMap state = cx::platform::Plist::readDictionary(path);
    const QVariant entry = state.value(accountUser).toMap().value(QStringLiteral("MultipleMacFolderName"));
    if (!accountUser.isEmpty() && entry.isValid() && !entry.toString().isEmpty())
        return QStringLiteral("/%1").arg(entry.toString());
    return QStringLiteral("/%1").arg(machineName());
}

QString mpcName() {
    std::function<QString()> source;
    {
        std::lock_guard lock(gSourceMutex);
        source = gAccountUserSource;
    }
    return mpcNameForAccountUser(source ? source() : QString());
}

QString getIPAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return QStringLiteral("error");
    QString best, loopback;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        if (a->ifa_flags & IFF_LOOPBACK) {
            loopback = QString::fromLatin1(text);
        } else if (a->ifa_flags & IFF_UP) {
            best = QString::fromLatin1(text);  // the last one, as the system lists them
        }
    }
    ::freeifaddrs(list);
    if (!best.isEmpty()) return best;
    return loopback.isEmpty() ? QStringLiteral("error") : loopback;
}

QString getUserAgent() {
    const QString info = cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("Info"), QStringLiteral("plist"));
    QString build = cx::platform::Plist::readDictionary(info).value(QStringLiteral("CFBundleVersion")).toString();
    if (build.isEmpty() && QCoreApplication::instance()) build = QCoreApplication::applicationVersion();
    return QStringLiteral("%1:%2").arg(QStringLiteral("Caldrix Mac"), build);
}

QString machineDetails() {
    const QString path = TvLocalizedString(QStringLiteral("MachineDetails"));
    {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            const QString stored = QString::fromUtf8(f.readAll());
            if (!stored.isEmpty()) return stored;
        }
    }
    // The hardware report: the model, processor and memory lines.
    QStringList lines;
    const QString model = MachineIdentity::hardwareModel();
    if (!model.isEmpty()) lines << QStringLiteral("Model Name: %1").arg(model);
    const QString cpu = MachineIdentity::processorName();
    if (!cpu.isEmpty()) lines << QStringLiteral("Processor Name: %1").arg(cpu);
    if (!cpu.isEmpty()) lines << QStringLiteral("Total Number of Processors: %1").arg(MachineIdentity::activeProcessorCount());
    const qint64 mem = MachineIdentity::memoryBytes();
    if (mem > 0) lines << QStringLiteral("Memory: %1 GB").arg((mem + (1LL << 29)) >> 30);
    const QString report = lines.join(QLatin1Char('\n')).trimmed();
    if (!report.isEmpty()) {
        if (QFileInfo(path).isAbsolute()) cx::platform::writeFileAtomically(path, report.toUtf8(), 0644);
        return report;
    }
    QString fallback;
    if (!model.isEmpty()) fallback += QStringLiteral("Hardware model: %1\n").arg(model);
    fallback += QStringLiteral("Active cpus:    %1\n").arg(MachineIdentity::activeProcessorCount());
    return fallback;
}

// Operating system and hardware ---------------------------------------------------

QString MacOSVersion() {
    const auto v = osVersion().value_or(std::array<int, 3>{0, 0, 0});
    return QStringLiteral("%1.%2").arg(v[0]).arg(v[1]);
}

QString MacOSVersionWithBugfix() {
    const auto v = osVersion().value_or(std::array<int, 3>{0, 0, 0});
    return QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]);
}

QString getMacOSVersion() {
    const auto r = MachineIdentity::osRelease();
    if (!r.found) {
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
            QStringLiteral("getMacOSVersion :- osVersionString is nil "), true);
        return QString("");
    }
    const QString versionString = QStringLiteral("Version %1").arg(r.versionId).trimmed();
    const QStringList words = versionString.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2) {
        TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(
            QStringLiteral("getMacOSVersion :- versionComponents is less than value "), true);
        return QString("");
    }
    return QStringLiteral("Mac OS X %1").arg(words.at(1));
}

bool isOSVersionGreaterThanminorVersion(int major, int minor) {
    const auto v = osVersion();
    if (!v) return false;
    return (*v)[0] > major || ((*v)[0] == major && (*v)[1] >= minor);
}

bool isMojaveOrLaterOS() { return isOSVersionGreaterThanminorVersion(10, 14); }

QString getHardwareType() { return MachineIdentity::machineArchitecture(); }

QString systemArchitecture() { return MachineIdentity::machineArchitecture(); }

}  // namespace TvUtility

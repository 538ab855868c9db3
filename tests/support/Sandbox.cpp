#include "support/Sandbox.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "common/SandboxPathTable.h"
#include "common/platform/Plist.h"
#include "support/TestPaths.h"

namespace cx::test {
namespace {

constexpr uid_t kFirstUid = 61001;

bool writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

}  // namespace

QString sanitizerReport(const QString& output) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "ThreadSanitizer:", "runtime error:"}) {
        const qsizetype at = output.indexOf(QLatin1String(mark));
        if (at >= 0) return output.mid(qMax<qsizetype>(0, at - 200), 6000);
    }
    return {};
}

void (*Sandbox::onSanitizerReport)(const QString& report) = nullptr;

Sandbox::Sandbox() : Sandbox(Options{}) {}

Sandbox::Sandbox(Options options) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return;
    }
    if (qEnvironmentVariableIsSet("CALDRIX_KEEP_SANDBOX")) dir_.setAutoRemove(false);
    setUp(options);
}

Sandbox::~Sandbox() {
    stopDaemon();
    if (onSanitizerReport) {
        const QString report = sanitizerReport(daemonOutput());
        if (!report.isEmpty()) onSanitizerReport(report);
    }
    for (const auto& [name, value] : savedEnv_) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
}

QString Sandbox::root() const { return dir_.path(); }
QString Sandbox::path(const QString& relative) const { return dir_.path() + '/' + relative; }
QString Sandbox::resourceDir() const { return path("resources/CaldrixDaemon"); }

std::optional<FakeUser> Sandbox::user(const QString& name) const {
    for (const auto& u : users_)
        if (u.name == name) return u;
    return std::nullopt;
}

bool Sandbox::setUp(const Options& options) {
    program_ = options.daemonProgram.isEmpty() ? programPath("CaldrixDaemon") : options.daemonProgram;
    // Programs running as fake users must reach the folder (the temporary folder is 0700).
    ::chmod(QFile::encodeName(root()).constData(), 0755);

    QByteArray passwd = "root:x:0:0:root:" + QFile::encodeName(path("root")) + ":/bin/sh\n";
    QDir().mkpath(path("root"));
    uid_t uid = kFirstUid;
    for (const QString& name : options.users) {
        FakeUser u{name, uid, static_cast<gid_t>(uid), path("home/" + name)};
        ++uid;
        QDir().mkpath(u.home);
        if (::geteuid() == 0) ::chown(QFile::encodeName(u.home).constData(), u.uid, u.gid);
        passwd += QStringLiteral("%1:x:%2:%3:%1:%4:/bin/sh\n").arg(u.name).arg(u.uid).arg(u.gid).arg(u.home).toUtf8();
        users_.append(u);
    }
    if (!writeText(path("etc/passwd"), passwd) || !writeText(path("etc/last_console_user"), "")) {
        error_ = QStringLiteral("cannot write the user database");
        return false;
    }
    setConsoleUser(options.consoleUser);
    return writePathTable(options.pathOverrides);
}

bool Sandbox::writePathTable(const QVariantMap& overrides) {
    // The shipped resources as they are installed next to the program.
    const QString shippedDir = QFileInfo(program_).absolutePath() + "/../share/caldrix/CaldrixDaemon";
    QDir().mkpath(resourceDir());
    QDirIterator it(shippedDir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString src = it.next();
        const QString dst = resourceDir() + '/' + QDir(shippedDir).relativeFilePath(src);
        QDir().mkpath(QFileInfo(dst).absolutePath());
        QFile::remove(dst);
        QFile::copy(src, dst);
    }
    bool ok = false;
    const QVariantMap shipped = platform::Plist::readDictionary(shippedDir + "/Localizable.plist", &ok);
    if (!ok) {
        error_ = QStringLiteral("cannot read the shipped path table in %1").arg(shippedDir);
        return false;
    }
    // Keys these tests rely on, in case the shipped table lacks them.
    QVariantMap all{{"TCPPortFile", path("run/caldrix/TCPPort.plist")},
                    {"DeamonPreferencePath", path("var/lib/caldrix/DaemonPreferences.plist")},
                    {"DaemonTraceFilePath", path("var/log/caldrix/DaemonTrace.log")}};
    for (auto k = all.begin(); k != all.end();)
        k = shipped.contains(k.key()) ? all.erase(k) : std::next(k);
    for (auto o = overrides.cbegin(); o != overrides.cend(); ++o) all.insert(o.key(), o.value());
    table_ = cx::sandboxPathTable(shipped, root(), all);
    if (!platform::Plist::writeFile(resourceDir() + "/Localizable.plist", table_, platform::PlistFormat::Xml, 0644)) {
        error_ = QStringLiteral("cannot write the sandbox path table");
        return false;
    }
    return true;
}

QString Sandbox::tablePath(const QString& key) const {
    const QString v = table_.value(key).toString();
    return v.isEmpty() ? QString() : QDir::cleanPath(v);
}

bool Sandbox::addUsbDrive(const QString& drive, const FakeUser& owner, QString* error) {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (!QDir().mkpath(drive) || ::chown(QFile::encodeName(drive).constData(), owner.uid, owner.gid) != 0)
        return fail("cannot make " + drive);
    // Spaces in a mount point are octal escapes in the table.
    QByteArray escaped = QFile::encodeName(drive);
    escaped.replace(" ", "\\040");
    QFile m(path("mountinfo"));
    if (!m.open(QIODevice::WriteOnly)) return fail("cannot write " + m.fileName());
    m.write("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    m.write("40 22 8:17 / " + escaped + " rw,relatime shared:2 - ext4 /dev/sdb1 rw\n");
    m.close();
    // The block device, a removable disk with one partition, as sysfs lays it out.
    const QString sys = path("sys");
    const QString disk = sys + "/devices/pci0000:00/0000:00:14.0/usb1/1-1/host6/block/sdb";
    QDir().mkpath(disk + "/sdb1");
    QDir().mkpath(sys + "/block");
    for (const QString& file : {disk + "/removable", disk + "/sdb1/partition"}) {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write("1\n") != 2) return fail("cannot write " + file);
    }
    if (!QFile::link(disk, sys + "/block/sdb")) return fail("cannot link " + sys + "/block/sdb");
    const std::pair<const char*, QString> overrides[] = {{"CALDRIX_MOUNTINFO_FILE", m.fileName()},
                                                         {"CALDRIX_SYSFS_ROOT", sys}};
    for (const auto& [name, value] : overrides) {
        if (std::none_of(savedEnv_.cbegin(), savedEnv_.cend(), [n = name](const auto& s) { return qstrcmp(s.first, n) == 0; }))
            savedEnv_.append({name, qgetenv(name)});
        qputenv(name, QFile::encodeName(value));
    }
    return true;
}

QProcessEnvironment Sandbox::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CALDRIX_RESOURCE_DIR", resourceDir());
    env.insert("CALDRIX_PASSWD_FILE", path("etc/passwd"));
    env.insert("CALDRIX_CONSOLE_USER_FILE", path("etc/console_user"));
    env.insert("CALDRIX_LAST_CONSOLE_USER_FILE", path("etc/last_console_user"));
    env.insert("HOME", path("root"));
    return env;
}

void Sandbox::setConsoleUser(const QString& name) {
    writeText(path("etc/console_user"), name.toUtf8() + "\n");
}

bool Sandbox::launch(std::optional<std::pair<uid_t, gid_t>> as) {
    if (!isValid()) return false;
    stopDaemon();
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProgram(program_);
    daemon_->setProcessEnvironment(environment());
    daemon_->setWorkingDirectory(root());
    // To a file, not a pipe: nobody drains a pipe while a test waits.
    daemon_->setStandardOutputFile(path("daemon.out"), QIODevice::Append);
    daemon_->setStandardErrorFile(path("daemon.out"), QIODevice::Append);
    daemon_->setChildProcessModifier([as] {
        ::setpgid(0, 0);  // its own group, so stopping reaches its children too
        if (as) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0) ::_exit(127);
        }
    });
    daemon_->start();
    if (!daemon_->waitForStarted(10000)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(program_, daemon_->errorString());
        daemon_.reset();
        return false;
    }
    return true;
}

bool Sandbox::startDaemon(int timeoutMs) {
    // A port file of an earlier daemon would be taken for this one's.
    if (isValid()) QFile::remove(tablePath("TCPPortFile"));
    if (!launch(std::nullopt)) return false;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (port() != 0) return true;
        if (daemon_->state() == QProcess::NotRunning || daemon_->waitForFinished(20)) {
            error_ = QStringLiteral("the daemon ended with %1 before publishing its port:\n%2")
                         .arg(daemon_->exitCode())
                         .arg(daemonOutput());
            return false;
        }
    }
    error_ = QStringLiteral("no port in %1 after %2 ms").arg(tablePath("TCPPortFile")).arg(timeoutMs);
    return false;
}

std::optional<int> Sandbox::runDaemonAs(uid_t uid, gid_t gid, int timeoutMs) {
    if (!launch(std::make_pair(uid, gid))) return std::nullopt;
    if (!daemon_->waitForFinished(timeoutMs)) {
        stopDaemon(0);
        return std::nullopt;
    }
    const int code = daemon_->exitStatus() == QProcess::NormalExit ? daemon_->exitCode() : -1;
    daemon_.reset();
    return code;
}

bool Sandbox::daemonRunning() const { return daemon_ && daemon_->state() == QProcess::Running; }

bool Sandbox::waitForDaemonExit(int timeoutMs, int* exitCode) {
    if (!daemon_) return false;
    if (daemon_->state() != QProcess::NotRunning && !daemon_->waitForFinished(timeoutMs)) return false;
    if (exitCode) *exitCode = daemon_->exitStatus() == QProcess::NormalExit ? daemon_->exitCode() : -1;
    return true;
}

qint64 Sandbox::daemonPid() const { return daemon_ ? daemon_->processId() : 0; }

void Sandbox::stopDaemon(int graceMs) {
    if (!daemon_) return;
    const qint64 pid = daemon_->processId();
    if (daemon_->state() != QProcess::NotRunning && pid > 0) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        if (!daemon_->waitForFinished(graceMs)) {
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
            daemon_->waitForFinished(10000);
        }
    }
    // Whatever the daemon started in its group goes too.
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    daemon_.reset();
}

QString Sandbox::daemonOutput() const {
    QFile f(path("daemon.out"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QVariantMap Sandbox::portFile() const { return platform::Plist::readDictionary(tablePath("TCPPortFile")); }

quint16 Sandbox::port() const {
    const qint64 p = portFile().value("port").toLongLong();
    return p > 0 && p < 65536 ? static_cast<quint16>(p) : 0;
}

QString Sandbox::daemonTrace() const {
    QFile f(tablePath("DaemonTraceFilePath"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool Sandbox::waitForTrace(const QString& text, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (daemonTrace().contains(text)) return true;
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
}

std::unique_ptr<FrameClient> Sandbox::connect(QString* error) const { return FrameClient::connectTo(port(), error); }

std::unique_ptr<FrameClient> Sandbox::connectAsUser(const QString& name, QString* error) const {
    const auto u = user(name);
    if (!u) {
        if (error) *error = QStringLiteral("no fake user %1").arg(name);
        return nullptr;
    }
    return FrameClient::connectAs(port(), u->uid, u->gid, error);
}

std::unique_ptr<FrameClient> Sandbox::application(const QString& profile, const QString& user,
                                                  const QString& asUser) const {
    auto c = asUser.isEmpty() ? connect() : connectAsUser(asUser);
    if (c && !c->identify(FrameClient::Role::Application, profile, user)) c.reset();
    return c;
}

std::unique_ptr<FrameClient> Sandbox::monitor(const QString& profile, const QString& user,
                                              const QString& asUser) const {
    auto c = asUser.isEmpty() ? connect() : connectAsUser(asUser);
    if (c && !c->identify(FrameClient::Role::Monitor, profile, user)) c.reset();
    return c;
}

}  // namespace cx::test

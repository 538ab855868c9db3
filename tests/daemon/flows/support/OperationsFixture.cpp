#include "OperationsFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "common/transfer/TransferRunnerCore.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/TestPaths.h"

namespace cx::test {

namespace {
bool writeText(const QString& path, const QByteArray& text, int mode = 0644) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) return false;
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return true;
}
const char* kEnv[] = {"CALDRIX_RESOURCE_DIR", "CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE",
                      "CALDRIX_LAST_CONSOLE_USER_FILE"};
}  // namespace

// ---------------------------------------------------------------- RecordingSender

void RecordingSender::sendToApplications(const QJsonObject& m, const QString&) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        sent_.append({m, false});
    }
    cv_.notify_all();
}
void RecordingSender::sendToMonitors(const QJsonObject& m, const QString&) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        sent_.append({m, true});
    }
    cv_.notify_all();
}
QList<RecordingSender::Sent> RecordingSender::all() const {
    std::lock_guard<std::mutex> g(mutex_);
    return sent_;
}
QList<QJsonObject> RecordingSender::ofType(int t) const {
    QList<QJsonObject> out;
    for (const Sent& s : all())
        if (!s.toMonitors && s.message.value("progressType").toInt() == t) out << s.message;
    return out;
}
QList<int> RecordingSender::progressTypes() const {
    QList<int> out;
    for (const Sent& s : all())
        if (!s.toMonitors) out << s.message.value("progressType").toInt();
    return out;
}
bool RecordingSender::waitForType(int t, int count, int timeoutMs) const {
    // The main thread's queue runs meanwhile: pending operations start there.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            int n = 0;
            for (const Sent& s : sent_)
                if (!s.toMonitors && s.message.value("progressType").toInt() == t) ++n;
            if (n >= count) return true;
            if (deadline.hasExpired()) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// ---------------------------------------------------------------- NumberedListCreator

NumberedListCreator::~NumberedListCreator() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void NumberedListCreator::startProcessFileCreation(CaldrixCoreOperationManager* m) {
    thread_ = std::thread([this, m] {
        for (qsizetype i = 0; i < lists_.size() && !stop_.load(); ++i) {
            quint64 bytes = 0;
            for (const QString& p : lists_[i]) bytes += quint64(QFileInfo(p).size());
            QFile f(m->pathForOperationFolder() + QStringLiteral("File_%1").arg(i));
            if (f.open(QIODevice::WriteOnly)) f.write(lists_[i].join(u'\n').toUtf8());
            f.close();
            m->inputFileCreatedAtIndex(i, quint64(lists_[i].size()), bytes);
            if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        }
        if (!stop_.load()) m->fileCreationCompleted();
    });
}

void NumberedListCreator::stopProcessFileCreation() { stop_ = true; }

// ---------------------------------------------------------------- fixture

OperationsFixture::OperationsFixture(qint64 divisor) : clock_(divisor) {
    for (int i = 0; i < 4; ++i) oldEnv_[i] = qgetenv(kEnv[i]);
    cx::platform::Clock::setInstance(&clock_);
    const QString built = programPath(QStringLiteral("cx-transfer-utility"));
    if (!QFileInfo(built).isExecutable()) {
        error_ = QStringLiteral("stand-in utility not built");
        return;
    }
    Sandbox::Options o;
    o.users = {QString::fromLatin1(kProfile), QStringLiteral("bob")};
    o.consoleUser = QString::fromLatin1(kProfile);
    sandbox_ = std::make_unique<Sandbox>(o);
    if (!sandbox_->isValid()) {
        error_ = sandbox_->error();
        return;
    }
    // The utility lives inside the sandbox, under a root-owned folder, with its configuration beside it.
    utilityLink_ = sandbox_->path(QStringLiteral("opt/caldrix/cx-transfer-utility"));
    stateRoot_ = sandbox_->path(QStringLiteral("server"));
    runLog_ = sandbox_->path(QStringLiteral("runlog"));
    QDir().mkpath(QFileInfo(utilityLink_).absolutePath());
    QFile::link(built, utilityLink_);
    writeText(utilityLink_ + QStringLiteral(".conf"),
              QStringLiteral("state_root=%1\nrun_log=%2\n").arg(stateRoot_, runLog_).toUtf8());
    // The table's own value must name this link (overrides are used as given).
    QVariantMap table = cx::platform::Plist::readDictionary(sandbox_->resourceDir() + "/Localizable.plist");
    table.insert("ExecuterPathZeb", utilityLink_);
    table.insert("ExecuterPathDedupZeb", utilityLink_);
    cx::platform::Plist::writeFile(sandbox_->resourceDir() + "/Localizable.plist", table, cx::platform::PlistFormat::Xml, 0644);

    const QProcessEnvironment env = sandbox_->environment();
    for (const char* k : kEnv) qputenv(k, env.value(QString::fromLatin1(k)).toUtf8());
    cx::foundation::resetLocalizedStringCache();
    cx::transfer::setCredentialFolder(sandbox_->path(QStringLiteral("cred")));

    writeText(sandbox_->path("pw"), kPassword);
    if (!admin({"init"}) || !admin({"add-account", QStringLiteral("--user=%1").arg(kUser), "--password-file=" + sandbox_->path("pw")})) {
        error_ = QStringLiteral("stand-in admin failed");
        return;
    }
    const QString home = sandbox_->user(kProfile)->home;
    const QVariantMap login{{"isZeb", true},
                            {"Username", QString::fromLatin1(kUser)},
                            {"serverName", "cxzeb.standin.test"},
                            {"serverIP", "127.0.0.9"},
                            {"EncType", "DEFAULT"}};
    QDir().mkpath(home + "/.local/share/caldrix/" + kUser);
    cx::platform::Plist::writeFile(QStringLiteral("%1/.local/share/caldrix/%2/CxLoginDetails.plist").arg(home, kUser), login);
}

OperationsFixture::~OperationsFixture() {
    cx::platform::Clock::setInstance(nullptr);
    cx::transfer::setCredentialFolder(QString());
    for (int i = 0; i < 4; ++i) {
        if (oldEnv_[i].isNull()) qunsetenv(kEnv[i]);
        else qputenv(kEnv[i], oldEnv_[i]);
    }
    cx::foundation::resetLocalizedStringCache();
}

bool OperationsFixture::admin(const QStringList& args, QString* out) const {
    QProcess p;
    p.start(programPath(QStringLiteral("cx-transfer-utility")),
            QStringList{"admin"} + args + QStringList{"--state-root=" + stateRoot_});
    if (!p.waitForFinished(60000)) return false;
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitCode() == 0;
}

QStringList OperationsFixture::makeFiles(int n, const QString& folder) {
    const QString dir = sandbox_->user(kProfile)->home + u'/' + folder;
    QDir().mkpath(dir);
    QStringList out;
    for (int i = 0; i < n; ++i) {
        const QString p = QStringLiteral("%1/file-%2.txt").arg(dir).arg(i, 4, 10, QChar(u'0'));
        writeText(p, QByteArray("content of file ") + QByteArray::number(i) + "\n");
        out << p;
    }
    return out;
}

QList<QStringList> OperationsFixture::split(const QStringList& paths, int per) {
    QList<QStringList> out;
    for (qsizetype i = 0; i < paths.size(); i += per) out << paths.mid(i, per);
    return out;
}

void OperationsFixture::writeBackupSet(const QStringList& paths) {
    const QString home = sandbox_->user(kProfile)->home;
    QVariantList list;
    for (const QString& p : paths) list << p;
    cx::platform::Plist::writeFile(QStringLiteral("%1/.local/share/caldrix/%2/Backupset.plist").arg(home, kUser), list);
}

void OperationsFixture::setUserDefault(const QString& key, const QVariant& value) {
    const QString path = sandbox_->user(kProfile)->home + QStringLiteral("/.config/caldrix/UserDefaults.plist");
    QVariantMap all = cx::platform::Plist::readDictionary(path);
    QVariantMap mine = all.value(kUser).toMap();
    mine.insert(key, value);
    all.insert(kUser, mine);
    QDir().mkpath(QFileInfo(path).absolutePath());
    cx::platform::Plist::writeFile(path, all);
}

QString OperationsFixture::operationFolder(const QString& kind) const {
    return sandbox_->tablePath(QStringLiteral("RootUserFolder")).replace(QStringLiteral("%@"), kUser) +
           QStringLiteral("/Operation/") + kind;
}

QString OperationsFixture::currentJobsPath() const { return sandbox_->tablePath(QStringLiteral("CurrentJobs")); }

std::unique_ptr<CaldrixCoreOperationsCoordinator> OperationsFixture::coordinator(
    std::function<QList<QStringList>()> lists, int delayMs) {
    auto c = std::make_unique<CaldrixCoreOperationsCoordinator>();
    c->setMessageSender(sender);
    c->setAccountKindProvider([](const QString&) { return 0; });
    c->setCredentialProvider([](const QString&, const QString&, int kind) {
        return kind == 0 ? QString::fromLatin1(kPassword) : QString();
    });
    c->setFilesCreatorFactory([lists, delayMs](const QVariantMap&) {
        return std::make_unique<NumberedListCreator>(lists(), delayMs);
    });
    return c;
}

QVariantMap OperationsFixture::backupRequest(int type, int detailed, int startType) const {
    return {{"actionType", 0},        {"operationStartType", startType}, {"userName", QString::fromLatin1(kUser)},
            {"profileName", kProfile}, {"operationType", type},          {"operationDetailedType", detailed},
            {"serverType", 0}};
}

QVariantMap OperationsFixture::restoreRequest(const QVariantMap& data, int type, int detailed) const {
    QVariantMap r = backupRequest(type, detailed);
    r.insert("operationData", data);
    return r;
}

}  // namespace cx::test

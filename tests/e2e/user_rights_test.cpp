// The root daemon acting for one local user, end to end: a backup lists only
// what that user may read, files in the user's home that the daemon reads
// (the restore set) are refused when they are pipes, devices or huge, names
// from a restore request never climb out of the checked restore location, and
// a folder planted where credential files used to go changes nothing.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Plist.h"
#include "common/sqlcipher/SqlCipher.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "bobacct";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeOwned(const QString& path, const QByteArray& bytes, uid_t uid, gid_t gid, mode_t mode) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) return false;
    f.close();
    return ::chown(QFile::encodeName(path).constData(), uid, gid) == 0 && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QString json(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }

struct JobRun {
    QList<int> types;
    QJsonObject completion;
    qint64 elapsedMs = 0;
    int status() const { return completion.value("completionStatus").toInt(-1); }
    QString error() const { return completion.value("errorData").toObject().value("errorDescription").toString(); }
};

class UserRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        for (const char* p : {"cx-transfer-utility", "CaldrixDaemon"})
            if (!QFileInfo(cx::test::programPath(p)).isExecutable()) GTEST_SKIP() << p << " not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "bob";
        account.files = 0;
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        alice = *box->user("alice");
        bob = *box->user("bob");

        // Three items in bob's set: a file only root may read, one in alice's
        // closed home, and a folder of his own.
        rootOnly = box->path("srv/root-only.txt");
        ASSERT_TRUE(writeOwned(rootOnly, "root's\n", 0, 0, 0600));
        ::chmod(QFile::encodeName(box->path("srv")).constData(), 0755);
        alicesFile = alice.home + "/private.txt";
        ASSERT_TRUE(writeOwned(alicesFile, "alice's\n", alice.uid, alice.gid, 0600));
        ::chmod(QFile::encodeName(alice.home).constData(), 0700);
        mine = bob.home + "/Mine/mine.txt";
        ASSERT_TRUE(writeOwned(mine, "bob's\n", bob.uid, bob.gid, 0644));
        ::chown(QFile::encodeName(bob.home + "/Mine").constData(), bob.uid, bob.gid);
        const QString accountDir = bob.home + "/.local/share/caldrix/" + kUser;
        for (const char* set : {"/Backupset.plist", "/LocalBackupset.plist"}) {
            const QString p = accountDir + QLatin1StringView(set);
            ASSERT_TRUE(cx::platform::Plist::writeFile(p, QVariantList{rootOnly, alicesFile, bob.home + "/Mine"}));
            ::chown(QFile::encodeName(p).constData(), bob.uid, bob.gid);
        }
        const QString pacing = box->tablePath("FileEnumerationSettings");
        QDir().mkpath(QFileInfo(pacing).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            pacing, QVariantMap{{"filedelay", 0.0}, {"folderdelay", 0.0}, {"dbpagedelay", 0.0},
                                {"dbemptypagedelay", 0.05}, {"dbfulllistdelay", 0.0}}));
    }
    void TearDown() override {
        if (box) box->stopDaemon();
    }
    void start() {
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        app = box->application("bob", kUser, "bob");
        ASSERT_TRUE(app);
    }
    QJsonObject request(int action, int type, int detailed, int serverType = 0) const {
        return {{"actionType", action}, {"operationStartType", 0}, {"userName", kUser},        {"profileName", "bob"},
                {"operationType", type}, {"operationDetailedType", detailed}, {"serverType", serverType}};
    }
    // One job followed to its completion; `stopAtOnce` sends a stop right after the start.
    JobRun run(int type, int detailed, const QJsonObject& data = {}, int serverType = 0, bool stopAtOnce = false) {
        return runOn(*app, "bob", kUser, type, detailed, data, serverType, stopAtOnce);
    }
    JobRun runOn(FrameClient& client, const QString& profile, const QString& user, int type, int detailed,
                 const QJsonObject& data = {}, int serverType = 0, bool stopAtOnce = false) {
        JobRun out;
        QJsonObject r = request(0, type, detailed, serverType);
        r.insert("profileName", profile);
        r.insert("userName", user);
        if (!data.isEmpty()) r.insert("operationData", data);
        QElapsedTimer t;
        t.start();
        if (!client.send("clientCoreOperation", r)) return out;
        if (stopAtOnce) {
            QJsonObject stop = request(3, type, detailed, serverType);
            stop.insert("profileName", profile);
            stop.insert("userName", user);
            client.send("clientCoreOperation", stop);
        }
        while (auto f = client.waitFor("operationProgress", 180000)) {
            out.types << f->object.value("progressType").toInt(-1);
            if (out.types.last() == 6) {
                out.completion = f->object.value("operationData").toObject();
                break;
            }
        }
        out.elapsedMs = t.elapsed();
        return out;
    }
    QString trace() const {
        return box->daemonTrace().right(3000) + "\n" + QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))).right(4000);
    }
    // Every file below the sandbox (servers' stores and drives left out) whose text holds `needle`.
    QStringList filesHolding(const QString& needle) const {
        QStringList out;
        for (QDirIterator i(box->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); i.hasNext();) {
            const QString p = i.next();
            if (QFileInfo(p).size() > 4 * 1024 * 1024 || p.startsWith(account.stateRoot)) continue;
            if (QString::fromUtf8(readAll(p)).contains(needle)) out << p;
        }
        return out;
    }
    int completionsSoFar() const {
        int n = 0;
        for (const auto& f : app->framesOfType("operationProgress")) n += f.object.value("progressType").toInt() == 6;
        return n;
    }
    QString dump() const {
        QString out;
        account.admin({"dump", "--user=" + QString(kUser)}, &out);
        return out;
    }
    // Session lines that report the item as skipped because bob may not read it.
    bool reportedSkipped(const QString& path) const {
        for (const QString& f : filesHolding("[Skipped] " + path))
            if (QString::fromUtf8(readAll(f)).contains("does not have permission to read")) return true;
        return false;
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    cx::test::FakeUser alice, bob;
    QString rootOnly, alicesFile, mine;
    std::unique_ptr<FrameClient> app;
};

}  // namespace

// Online (through the set's database) and local (through the walk itself):
// only bob's own file travels; the other two are reported as skipped with the
// reason, and a restore of everything stored brings back his file alone.
TEST_F(UserRights, BackupsListOnlyWhatTheRequestingUserMayRead) {
    const QString drive = box->path("media/bob/Stick");
    QString why;
    ASSERT_TRUE(box->addUsbDrive(drive, bob, &why)) << why.toStdString();
    ASSERT_NO_FATAL_FAILURE(start());

    const JobRun online = run(0, 0);
    ASSERT_EQ(online.status(), 0) << json(online.completion).toStdString() << trace().toStdString();
    const QString stored = dump();
    EXPECT_EQ(account.serverFiles(), 1) << stored.toStdString();
    EXPECT_TRUE(stored.contains("mine.txt")) << stored.toStdString();
    EXPECT_FALSE(stored.contains("root-only.txt")) << stored.toStdString();
    EXPECT_FALSE(stored.contains("private.txt")) << stored.toStdString();
    EXPECT_TRUE(reportedSkipped(rootOnly)) << trace().toStdString();
    EXPECT_TRUE(reportedSkipped(alicesFile)) << trace().toStdString();

    const JobRun local = run(1, 8, QJsonObject{{"localBackupDestination", drive}});
    ASSERT_EQ(local.status(), 0) << json(local.completion).toStdString() << trace().toStdString();
    for (QDirIterator i(drive, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); i.hasNext();) {
        const QString p = i.next();
        EXPECT_FALSE(p.contains("root-only") || p.contains("private.txt")) << p.toStdString();
        const QByteArray bytes = readAll(p);
        EXPECT_FALSE(bytes.contains("root's") || bytes.contains("alice's")) << p.toStdString();
    }
    {
        // The drive's database records what went there: one file.
        cx::sql::Database d;
        const QString db = drive + "/CaldrixBackup/" + kUser + "/LDB/" + kUser + ".tvenc";
        ASSERT_TRUE(d.open(db, "0123abcd", false)) << db.toStdString();
        cx::sql::Statement st = d.prepare("SELECT COUNT(*) FROM tvfile");
        ASSERT_TRUE(st.isValid() && st.step());
        EXPECT_EQ(st.text(0).toInt(), 1) << trace().toStdString();
    }

    // A restore of every file the server holds for the account.
    QJsonArray set;
    QJsonObject dict;
    for (const QString& l : stored.split(u'\n')) {
        const QStringList c = l.split(u'\t');
        if (c.size() < 4 || c[0] != kUser || c[3] == "D") continue;
        if (c[2].contains("/backup_restore_logs_do_not_delete/")) continue;  // uploaded session logs
        set << QJsonObject{{"FileName", c[2]}, {"FileType", "File"}, {"fileSize", 6}};
        dict.insert(c[2], "File");
    }
    ASSERT_FALSE(set.isEmpty()) << stored.toStdString();
    const QString target = bob.home + "/Restored";
    const JobRun restore = run(2, 2, QJsonObject{{"restoreLocation", target}, {"restoreSetDictionary", dict}, {"restoreSetSize", set}});
    ASSERT_EQ(restore.status(), 0) << json(restore.completion).toStdString() << trace().toStdString();
    QStringList restored;
    for (QDirIterator i(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); i.hasNext();) restored << i.next();
    ASSERT_EQ(restored.size(), 1) << restored.join(", ").toStdString();
    EXPECT_EQ(readAll(restored.first()), "bob's\n");
}

// Root's own profile keeps root's reach: the same three items all travel.
TEST_F(UserRights, RootsOwnSetStillTakesEverything) {
    cx::test::StandInAccount roots;
    roots.user = "rootacct";
    roots.profile = "root";
    roots.files = 0;
    QString why;
    ASSERT_TRUE(roots.install(*box, &why)) << why.toStdString();
    const QString set = box->path("root/.local/share/caldrix/rootacct/Backupset.plist");
    ASSERT_TRUE(cx::platform::Plist::writeFile(set, QVariantList{rootOnly, alicesFile, bob.home + "/Mine"}));
    ASSERT_NO_FATAL_FAILURE(start());
    auto rootApp = box->application("root", "rootacct");
    ASSERT_TRUE(rootApp);
    const JobRun r = runOn(*rootApp, "root", "rootacct", 0, 0);
    ASSERT_EQ(r.status(), 0) << json(r.completion).toStdString() << trace().toStdString();
    QString stored;
    roots.admin({"dump", "--user=rootacct"}, &stored);
    EXPECT_EQ(roots.serverFiles(), 3) << stored.toStdString() << trace().toStdString();
    for (const char* name : {"root-only.txt", "private.txt", "mine.txt"}) EXPECT_TRUE(stored.contains(name)) << name;
}

// A pipe, a link to /dev/zero and a 1 GiB sparse file where the restore set
// lives: the restore ends at once with its reason; a stop sent right after the
// start is answered by that one completion.
TEST_F(UserRights, ARestoreSetThatIsNoPlainFileEndsTheRestoreAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    QString setPath = box->tablePath("RestoreSetSizePath");
    ASSERT_FALSE(setPath.isEmpty());
    setPath.replace(setPath.indexOf("%@"), 2, bob.home);
    setPath.replace(setPath.indexOf("%@"), 2, kUser);
    QDir().mkpath(QFileInfo(setPath).path());
    const struct {
        const char* name;
        std::function<bool(const QString&)> plant;
    } cases[] = {
        {"a pipe", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0644) == 0; }},
        {"a link to /dev/zero", [](const QString& p) { return QFile::link("/dev/zero", p); }},
        {"a 1 GiB sparse file",
         [&](const QString& p) {
             const int fd = ::open(QFile::encodeName(p).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             const bool ok = fd >= 0 && ::ftruncate(fd, qint64(1) << 30) == 0 && ::fchown(fd, bob.uid, bob.gid) == 0;
             if (fd >= 0) ::close(fd);
             return ok;
         }},
    };
    int seen = 0;
    for (const auto& c : cases) {
        for (const bool stop : {false, true}) {
            QFile::remove(setPath);
            ASSERT_TRUE(c.plant(setPath)) << c.name;
            const QString target = bob.home + "/FromBadSet";
            const JobRun r = run(2, 2, QJsonObject{{"restoreLocation", target}}, 0, stop);
            const std::string what = std::string(c.name) + (stop ? " (stopped)" : "") + "\n" + json(r.completion).toStdString();
            ASSERT_EQ(r.types.count(6), 1) << what << trace().toStdString();
            EXPECT_LT(r.elapsedMs, 20000) << what;
            EXPECT_NE(r.status(), 0) << what;
            if (!stop || r.status() == 1) {
                EXPECT_TRUE(r.error().contains("restore set cannot be read")) << what;
            }
            app->pump(300);
            const int completions = completionsSoFar();
            EXPECT_EQ(completions - seen, 1) << what;
            seen = completions;
        }
    }
    QFile::remove(setPath);
}

// Computer names from the request become one path component below the checked
// restore location, or the restore is refused before anything is written.
TEST_F(UserRights, ComputerNamesThatAreNoPlainNameAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const QString target = bob.home + "/Into";
    QDir().mkpath(target);
    ::chown(QFile::encodeName(target).constData(), bob.uid, bob.gid);
    const QStringList before = QDir(bob.home).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Engine runs only: the session-log upload that follows a finished job is not one.
    const auto engineRuns = [&] {
        int n = 0;
        for (const QString& run : QString::fromUtf8(readAll(account.runLog)).split("run\t").mid(1)) n += !run.contains("BAckup_01.txt");
        return n;
    };
    const int runsBefore = engineRuns();
    const QStringList names = {"..", "../..", "a/../../x", "/", "x/y", QStringLiteral("cr\rlf"), QStringLiteral("tab\tname"),
                               QString("nul") + QChar(0) + "x"};
    const QJsonArray set{QJsonObject{{"FileName", "/Mac/home/bob/Mine/mine.txt"}, {"FileType", "File"}, {"fileSize", 6}}};
    const QJsonObject dict{{"/Mac/home/bob/Mine/mine.txt", "File"}};
    for (const int serverType : {1, 2, 3}) {
        for (const char* key : {"selectedNickName", "nickName"}) {
            for (const QString& name : names) {
                const QJsonObject data{{"restoreLocation", target}, {"restoreSetDictionary", dict}, {"restoreSetSize", set},
                                       {QLatin1StringView(key), name}};
                const JobRun r = run(2, 2, data, serverType);
                const std::string what = QStringLiteral("server type %1, %2 = %3\n").arg(serverType).arg(key, name).toStdString() +
                                         json(r.completion).toStdString();
                ASSERT_EQ(r.types.count(6), 1) << what;
                EXPECT_EQ(r.status(), 1) << what;
                EXPECT_TRUE(r.error().contains("computer name")) << what << trace().toStdString();
            }
        }
    }
    EXPECT_EQ(QDir(bob.home).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    EXPECT_TRUE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(box->path("home/x")));
    EXPECT_EQ(engineRuns(), runsBefore) << "an engine ran";
}

// Someone made the shared temporary folder's old credential folder name first:
// the daemon keeps its secrets in its own state folder and backs up as before.
TEST_F(UserRights, AFolderPlantedAtTheOldCredentialPathChangesNothing) {
    const QString tmp = box->path("tmp");
    QDir().mkpath(tmp);
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    const QString planted = tmp + "/cxcred-0";
    QDir().mkpath(planted);
    ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), bob.uid, bob.gid), 0);
    ::chmod(QFile::encodeName(planted).constData(), 0777);
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp));
    ASSERT_NO_FATAL_FAILURE(start());
    if (savedTmp.isNull()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", savedTmp);

    const JobRun backup = run(0, 0);
    ASSERT_EQ(backup.status(), 0) << json(backup.completion).toStdString() << trace().toStdString();
    EXPECT_EQ(account.serverFiles(), 1);
    EXPECT_TRUE(QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) << "a secret went to the planted folder";
    const QString own = box->tablePath("ApplicationRootFolderPath") + "/Credentials";
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &st), 0) << own.toStdString();
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The session-log upload that follows the backup runs on its own thread: its
    // secret file goes when that run ends.
    for (QDeadlineTimer t(20000); !QDir(own).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty() && !t.hasExpired();)
        QThread::msleep(50);
    EXPECT_TRUE(QDir(own).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) << "secrets left behind";
}

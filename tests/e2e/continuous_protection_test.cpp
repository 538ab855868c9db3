// Continuous protection through the real daemon: a plain account signed in on
// alice's session with "Frequency" 1 (every 30 s, here 30 times as fast).
// Changes in the backup set reach the stand-in through start-type-2 backups of
// only the changed paths; a running online backup, a failed account check and
// a schedule about to start hold them back without losing one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include "common/ScheduleItem.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr char kStart[] = "Starting Zeb CDP backup: ";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

template <class F>
bool waitUntil(F&& done, int ms = 60000) {
    for (int i = 0; i < ms / 50; ++i) {
        if (done()) return true;
        ::usleep(50000);
    }
    return done();
}

class ContinuousProtection : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable());
        qputenv("CALDRIX_CLOCK_DIVISOR", "30");
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        account.files = 1;
        account.faultRules = faults();
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        alice = *box->user("alice");
        docs = alice.home + "/Docs";
        // The backup set is the folder; its sibling with a longer name is not in it.
        const QString accountDir = alice.home + "/.local/share/caldrix/" + kUser;
        ASSERT_TRUE(cx::platform::Plist::writeFile(accountDir + "/Backupset.plist", QVariantList{docs}));
        own(accountDir + "/Backupset.plist");
        QDir().mkpath(alice.home + "/Docs2");
        own(alice.home + "/Docs2");
        // Continuous protection on, real time.
        const QString state = box->tablePath("CDPFilePath").replace("%@", kUser);
        QDir().mkpath(QFileInfo(state).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            state, QVariantMap{{"Enabled", "1"}, {"Frequency", 1}, {"Username", kUser}}));
        // The account script counts as called: no web server answers here.
        const QString scriptTime = box->tablePath("ScriptCallTime").replace("%@", kUser);
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            scriptTime, QVariantMap{{"lastTimeScriptCalled", QDateTime::currentDateTime().addDays(2)}}));
        prepare();

        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 20000));
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app);
        ASSERT_TRUE(app->send("NormalLogin", QJsonObject{{"caldrixUserName", kUser}, {"profileName", "alice"}}));
        ASSERT_TRUE(box->waitForTrace(QStringLiteral("Initialize CDPController for user:%1").arg(kUser), 30000))
            << box->daemonTrace().right(3000).toStdString();
        ASSERT_TRUE(box->waitForTrace("Zeb CDP Timer started", 30000));
        // The watcher begins 2 s (here 67 ms) after its start.
        ::usleep(300000);
    }
    void TearDown() override { qunsetenv("CALDRIX_CLOCK_DIVISOR"); }
    virtual QStringList faults() const { return {}; }
    virtual void prepare() {}

    void own(const QString& path) const { ::chown(QFile::encodeName(path).constData(), alice.uid, alice.gid); }
    void write(const QString& path, const QByteArray& text, bool append = false) const {
        QFile f(path);
        ASSERT_TRUE(f.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate)));
        f.write(text);
        f.close();
        own(path);
    }
    // The path lists of every continuous backup started so far.
    QList<QStringList> startedSets() const {
        QList<QStringList> out;
        for (const QString& line : box->daemonTrace().split('\n')) {
            const qsizetype at = line.indexOf(kStart);
            if (at >= 0) out << line.mid(at + qsizetype(strlen(kStart))).trimmed().split(',', Qt::SkipEmptyParts);
        }
        return out;
    }
    QSet<QString> startedPaths() const {
        QSet<QString> all;
        for (const QStringList& s : startedSets())
            for (const QString& p : s) all.insert(p);
        return all;
    }
    QString serverDump() const {
        QString out;
        account.admin({"dump", "--user=" + QString(kUser)}, &out);
        return out;
    }
    QString tempFile() const { return box->tablePath("CDPTempFile").replace("%@", kUser); }
    QStringList tempLines() const { return QString::fromUtf8(readAll(tempFile())).split('\n', Qt::SkipEmptyParts); }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    cx::test::FakeUser alice;
    QString docs;
    std::unique_ptr<FrameClient> app;
};

class ChangesInTheSet : public ContinuousProtection {
protected:
    void prepare() override {
        write(docs + "/r1.txt", "to be renamed\n");
        write(docs + "/del.txt", "to be deleted\n");
    }
};

TEST_F(ChangesInTheSet, ReachTheStandInAsContinuousBackupsOfOnlyTheChangedPaths) {
    write(docs + "/new.txt", "created\n");
    write(docs + "/file-0.txt", "modified\n", true);
    ASSERT_EQ(::rename(QFile::encodeName(docs + "/r1.txt").constData(), QFile::encodeName(docs + "/r2.txt").constData()), 0);
    ASSERT_TRUE(QFile::remove(docs + "/del.txt"));
    QDir().mkpath(docs + "/sub");
    own(docs + "/sub");
    write(docs + "/sub/inner.txt", "inside a new folder\n");
    write(alice.home + "/Docs2/out.txt", "outside\n");
    ASSERT_TRUE(QFile::link(docs + "/new.txt", docs + "/link.txt"));
    const QByteArray sock = QFile::encodeName(docs + "/s.sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.constData(), size_t(sock.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const QSet<QString> expected{docs + "/new.txt", docs + "/file-0.txt", docs + "/r2.txt", docs + "/sub"};
    ASSERT_TRUE(waitUntil([&] { return startedPaths().contains(expected); }))
        << box->daemonTrace().right(4000).toStdString();
    // Nothing else was ever sent, and no run held a path below another of its paths.
    EXPECT_EQ(startedPaths(), expected);
    for (const QStringList& set : startedSets())
        for (const QString& p : set)
            for (const QString& q : set) EXPECT_FALSE(p.startsWith(q + '/')) << p.toStdString();
    // The new versions are stored.
    EXPECT_TRUE(waitUntil([&] {
        const QString dump = serverDump();
        return dump.contains(docs + "/new.txt") && dump.contains(docs + "/r2.txt") &&
               dump.contains(docs + "/sub/inner.txt") && dump.contains(docs + "/file-0.txt");
    })) << serverDump().toStdString();
    const QString dump = serverDump();
    EXPECT_FALSE(dump.contains("Docs2")) << dump.toStdString();
    EXPECT_FALSE(dump.contains("link.txt"));
    EXPECT_FALSE(dump.contains("s.sock"));
    // Continuous backups report no progress to the application.
    app->pump(500);
    EXPECT_TRUE(app->framesOfType("operationProgress").isEmpty());
    ::close(fd);
}

// The first engine of the first backup waits until it is stopped.
class ChangesDuringABackup : public ContinuousProtection {
protected:
    QStringList faults() const override { return {"1 stall"}; }
};

QJsonObject onlineBackup(int action) {
    return QJsonObject{{"actionType", action}, {"operationStartType", 0}, {"userName", kUser},
                       {"profileName", "alice"}, {"operationType", 0}, {"operationDetailedType", 0},
                       {"serverType", 0}};
}

TEST_F(ChangesDuringABackup, WaitInTheListFileAndAreSentAfterIt) {
    ASSERT_TRUE(app->send("clientCoreOperation", onlineBackup(0)));
    ASSERT_TRUE(waitUntil([&] { return readAll(account.runLog).contains("run\t"); })) << "the backup did not start";
    for (int i = 0; i < 1000; ++i) write(docs + QStringLiteral("/storm-%1.txt").arg(i), "x\n");
    ASSERT_TRUE(waitUntil([&] { return tempLines().size() >= 1000; }))
        << box->daemonTrace().right(3000).toStdString();
    EXPECT_TRUE(startedSets().isEmpty());
    // The backup ends (stopped); the next pass sends every deferred path.
    ASSERT_TRUE(app->send("clientCoreOperation", onlineBackup(3)));
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        for (const QString& p : startedPaths()) n += p.contains("/storm-");
        return n == 1000;
    })) << box->daemonTrace().right(3000).toStdString();
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(tempFile()); }));
}

TEST_F(ContinuousProtection, AFailedAccountCheckKeepsTheChangesForLater) {
    const QString info = box->tablePath("UserInfoPath").replace("%@", kUser);
    ASSERT_TRUE(cx::platform::Plist::writeFile(info, QVariantMap{{"accstat", "C"}}));
    write(docs + "/held.txt", "held\n");
    ASSERT_TRUE(waitUntil([&] { return tempLines().contains(docs + "/held.txt"); }))
        << box->daemonTrace().right(3000).toStdString();
    EXPECT_TRUE(startedSets().isEmpty());
    ASSERT_TRUE(cx::platform::Plist::writeFile(info, QVariantMap{{"accstat", "A"}}));
    EXPECT_TRUE(waitUntil([&] { return startedPaths().contains(docs + "/held.txt"); }));
}

TEST_F(ContinuousProtection, AScheduleDueInThreeMinutesDefersThePassOneInFiveDoesNot) {
    const QString archive = alice.home + "/.local/share/caldrix/SchedulerSettings.archive";
    auto schedule = [&](int minutes) {
        cx::CaldrixScheduleItem item;
        item.frequency = cx::CaldrixScheduleItem::EDaily;
        item.scheduleTime = QDateTime::currentDateTime().addSecs(minutes * 60 + 30);
        item.caldrixUserName = kUser;
        item.username = QString(kUser) + ": alice";
        item.profileName = "alice";
        ASSERT_TRUE(cx::ScheduleArchive::write(archive, {item}));
        own(archive);
        own(cx::ScheduleArchive::lockPathFor(archive));
    };
    schedule(3);
    write(docs + "/later.txt", "later\n");
    ASSERT_TRUE(box->waitForTrace("Skip CDP backup as schedule job is going to start", 30000))
        << box->daemonTrace().right(3000).toStdString();
    EXPECT_TRUE(startedSets().isEmpty());
    schedule(5);
    EXPECT_TRUE(waitUntil([&] { return startedPaths().contains(docs + "/later.txt"); }))
        << box->daemonTrace().right(3000).toStdString();
}

}  // namespace

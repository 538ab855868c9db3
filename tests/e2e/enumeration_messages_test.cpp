// The enumeration inside the daemon process: an "Enumeration" request walks a
// profile's backup set and the application of that profile hears the scanning
// states and the file count over the loopback link.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "a@example.com";

class EnumerationMessages : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        home = box->user("alice")->home;
    }
    void writeKey(const QByteArray& key, mode_t mode = 0600) {
        const QString root = box->tablePath("ApplicationRootFolderPath");
        QDir().mkpath(root);
        QFile f(root + "/DatabaseKey");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(key + "\n");
        f.close();
        ::chmod(QFile::encodeName(f.fileName()).constData(), mode);
    }
    // A tree of `files` files in alice's home named as her backup set.
    void writeBackupSet(int files) {
        const QString tree = home + "/Documents";
        QDir().mkpath(tree + "/sub");
        for (int i = 0; i < files; ++i) {
            QFile f(QString("%1/%2file%3.txt").arg(tree, i % 2 ? "sub/" : "").arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(i + 1, 'x'));
        }
        QString set = box->tablePath("BackupsetPath");
        set.replace(set.indexOf("%@"), 2, home);
        set.replace(set.indexOf("%@"), 2, QString(kUser));
        QDir().mkpath(QFileInfo(set).absolutePath());
        ASSERT_TRUE(cx::platform::Plist::writeFile(set, QStringList{tree}));
        // A plain account: an account of no known kind is walked as a deduplicating one.
        ASSERT_TRUE(cx::platform::Plist::writeFile(QFileInfo(set).absolutePath() + "/CxLoginDetails.plist",
                                                   QVariantMap{{"Username", kUser}, {"isZeb", true}, {"dedup", "off"}}));
        const auto u = box->user("alice");
        for (QString p = QFileInfo(set).absolutePath(); p.startsWith(home) && p != home; p = QFileInfo(p).absolutePath())
            ::chown(QFile::encodeName(p).constData(), u->uid, u->gid);
        ::chown(QFile::encodeName(set).constData(), u->uid, u->gid);
        ::chown(QFile::encodeName(QFileInfo(set).absolutePath() + "/CxLoginDetails.plist").constData(), u->uid, u->gid);
    }
    void requestEnumeration(FrameClient& app) {
        ASSERT_TRUE(app.send(cx::msg::name::Enumeration,
                             QJsonObject{{"type", "NormalEnumeration"}, {"UserName", kUser}, {"Profile", "alice"}}));
    }
    static QStringList states(const FrameClient& app) {
        QStringList out;
        for (const auto& f : app.framesOfType(cx::msg::name::scanningStatus)) out << f.data["state"].toString();
        return out;
    }
    std::unique_ptr<Sandbox> box;
    QString home;
};

}  // namespace

TEST_F(EnumerationMessages, WalkOfAPlainAccountSendsScanningStatesAndTheFileCount) {
    writeKey("0a1b2c3d");
    writeBackupSet(7);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    auto other = box->application("bob", "b@example.com");
    ASSERT_TRUE(other);
    // bob's account, of no known kind, is taken as deduplicating: it gets its count on identifying.
    ASSERT_TRUE(other->waitFor(cx::msg::name::UpdateFileCount));
    const auto otherCounts = other->framesOfType(cx::msg::name::UpdateFileCount).size();
    requestEnumeration(*app);

    auto count = app->waitFor(cx::msg::name::UpdateFileCount, 20000);
    ASSERT_TRUE(count) << box->daemonTrace().toStdString();
    // The totals of the walk, for this profile and user.
    EXPECT_EQ(count->data["fileCount"].toInt(), 7);
    EXPECT_EQ(count->data["UserName"].toString(), kUser);
    EXPECT_EQ(count->data["profile"].toString(), "alice");
    EXPECT_EQ(count->data["backuptype"].toString(), "Online");

    // Table emptied, walk started, walk ended, in that order.
    EXPECT_EQ(states(*app), (QStringList{"dbCleaning", "start", "stop"}));
    for (const auto& f : app->framesOfType(cx::msg::name::scanningStatus)) {
        EXPECT_EQ(f.data["UserName"].toString(), kUser);
        EXPECT_EQ(f.data["profile"].toString(), "alice");
    }
    // Another profile's application hears nothing of it.
    other->pump(200);
    EXPECT_TRUE(other->framesOfType(cx::msg::name::scanningStatus).isEmpty());
    EXPECT_EQ(other->framesOfType(cx::msg::name::UpdateFileCount).size(), otherCounts);
}

TEST_F(EnumerationMessages, WithoutAUsableDatabaseKeyNothingIsWalkedAndTheReasonIsTraced) {
    // Readable by others: refused, like a missing or malformed key.
    writeKey("0a1b2c3d", 0644);
    writeBackupSet(3);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    requestEnumeration(*app);
    const QString trace = box->tablePath("DeduplicationTraceFilePath");
    bool traced = false;
    for (int i = 0; i < 250 && !traced; ++i) {
        QFile f(trace);
        traced = f.open(QIODevice::ReadOnly) && f.readAll().contains("No backup-set database for user: a@example.com");
        if (!traced) ::usleep(20000);
    }
    EXPECT_TRUE(traced);
    app->pump(300);
    EXPECT_TRUE(app->framesOfType(cx::msg::name::scanningStatus).isEmpty());
    EXPECT_TRUE(app->framesOfType(cx::msg::name::UpdateFileCount).isEmpty());
}

TEST_F(EnumerationMessages, PingsAreAnsweredWithin100msWhileEnumerationRequestsMeetABigWalk) {
    constexpr int kFiles = 20000;
    writeKey("0a1b2c3d");
    writeBackupSet(kFiles);
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    auto monitor = box->monitor("alice", kUser);
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->waitFor("ResetProfileUser"));

    // A monitor's ping goes through the daemon's main loop and comes back as "ResetProfileUser".
    qint64 slowest = 0;
    int pings = 0;
    auto ping = [&] {
        while (monitor->waitFor("ResetProfileUser", 0)) {
        }
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(monitor->identify(FrameClient::Role::Monitor, "alice", kUser));
        ASSERT_TRUE(monitor->waitFor("ResetProfileUser", 5000)) << "no answer to a ping";
        slowest = std::max(slowest, t.elapsed());
        ++pings;
    };

    requestEnumeration(*app);
    int requests = 1;
    // Requests while the walk runs: each new "NormalEnumeration" replaces the walk,
    // a "FileEnumeration" meets a running walk and starts the set again as well.
    QElapsedTimer phase;
    phase.start();
    while (phase.elapsed() < 4000) {
        ping();
        if (phase.elapsed() > requests * 400) {
            const bool files = requests % 2;
            ASSERT_TRUE(app->send(cx::msg::name::Enumeration,
                                  QJsonObject{{"type", files ? "FileEnumeration" : "NormalEnumeration"},
                                              {"UserName", kUser},
                                              {"Profile", "alice"},
                                              {"Delete", QJsonArray{home + "/Documents/sub"}}}));
            ++requests;
        }
        app->pump(20);
    }
    ASSERT_FALSE(states(*app).contains("stop")) << "a walk ended before the requests were done; the test needs a bigger tree";
    // The last walk runs to its end, and pings keep being answered meanwhile.
    QElapsedTimer rest;
    rest.start();
    while (!states(*app).contains("stop") && rest.elapsed() < 300000) {
        ping();
        app->pump(50);
    }
    ASSERT_EQ(states(*app).count("stop"), 1) << "only the last walk completes";
    app->pump(300);
    const auto counts = app->framesOfType(cx::msg::name::UpdateFileCount);
    ASSERT_FALSE(counts.isEmpty());
    EXPECT_EQ(counts.last().data["fileCount"].toInt(), kFiles);
    EXPECT_GT(pings, 20);
#ifndef __SANITIZE_THREAD__
    constexpr qint64 kBoundMs = 100;
#else
    // ThreadSanitizer slows every thread several times over; the run without
    // it holds the 100 ms bound, this one only that pings are never left waiting.
    constexpr qint64 kBoundMs = 1000;
#endif
    EXPECT_LT(slowest, kBoundMs) << "slowest ping answer in ms over " << pings << " pings";
    std::printf("slowest of %d ping answers: %lld ms\n", pings, static_cast<long long>(slowest));
}

// Job-side services in the real daemon: a size request moves through the flag
// files in the console user's home on the daemon's own tick, written as that
// user and never through a planted link; an access check after a recorded
// refusal ends the daemon once with status 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <sys/stat.h>
#include <unistd.h>

#include "common/MessageTypes.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"

using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "a@example.com";

class JobServicesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        home = box->user("alice")->home;
    }
    QString filled(const char* key, const QString& user = QString()) const {
        QString p = box->tablePath(key);
        p.replace(p.indexOf("%@"), 2, home);
        if (!user.isEmpty()) p.replace(p.indexOf("%@"), 2, user);
        return p;
    }
    static QString readAll(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
    }
    static bool waitForText(const QString& path, const QString& text, int ms) {
        for (int i = 0; i < ms / 20; ++i) {
            if (readAll(path) == text) return true;
            ::usleep(20000);
        }
        return readAll(path) == text;
    }
    std::unique_ptr<Sandbox> box;
    QString home;
};

}  // namespace

TEST_F(JobServicesE2E, ASizeRequestBecomesUnderWayOnTheTickInTheConsoleUsersOwnFiles) {
    const auto alice = box->user("alice");
    const QString online = filled("BackupsetSizeFlagPath");
    const QString local = filled("LocalBackupsetSizeFlagPath");
    QDir().mkpath(QFileInfo(online).path());
    for (QString p = QFileInfo(online).path(); p.startsWith(home) && p != home; p = QFileInfo(p).path())
        ::chown(QFile::encodeName(p).constData(), alice->uid, alice->gid);
    // A link planted where the local flag goes, pointing at a file of root's.
    const QString victim = box->path("victim.txt");
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("root's");
    v.close();
    ASSERT_TRUE(QFile::link(victim, local));
    // The online set: two paths not measured yet.
    const QString sizes = filled("BackupsetSizePath", kUser);
    QDir().mkpath(QFileInfo(sizes).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(sizes, QVariantMap{{home + "/a", "--"}, {home + "/b", "--"}}));
    // An account of no known kind counts as deduplicating, whose unfinished set is measured from this file.
    ASSERT_TRUE(cx::platform::Plist::writeFile(QFileInfo(sizes).path() + "/NetworkDriveSize.plist",
                                               QVariantMap{{home + "/a", "--"}, {home + "/b", "--"}}));

    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send(cx::msg::name::CalculateSize, QJsonObject{{"caldrixUserName", kUser}}));
    // Asked at once, under way on the next tick (every 5 s); the two paths do not
    // exist, so the calculation may already have ended and emptied the flag.
    bool moved = false;
    for (int i = 0; i < 1000 && !moved; ++i) {
        const QString now = readAll(online);
        moved = now == QString(kUser) + ".progress" || now.isEmpty();
        if (!moved) ::usleep(20000);
    }
    EXPECT_TRUE(moved) << readAll(online).toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(online).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, alice->uid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The link was replaced, not followed.
    EXPECT_EQ(readAll(victim), "root's");
    ASSERT_EQ(::lstat(QFile::encodeName(local).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, alice->uid);

    // "StopSizeCalculation" is served (no "not available" trace).
    ASSERT_TRUE(app->send(cx::msg::name::StopSizeCalculation, QJsonObject{}));
    ASSERT_TRUE(box->waitForTrace("StopSizeCalculationOfUIDisplay online backup stop calculation", 10000));
    EXPECT_FALSE(box->daemonTrace().contains("CalculateSizeOnCaldrixAppLaunchAndSuccessfullLogin [")) << "traced as not served";
}

TEST_F(JobServicesE2E, AnAccessCheckAfterARecordedRefusalEndsTheDaemonOnceWithStatusZero) {
    const QString fda = box->tablePath("FDADaemonInfo");
    QDir().mkpath(QFileInfo(fda).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(fda, QVariantMap{{"isFDAGrantedForDaemon", "NO"}, {"isDaemonRestarted", "NO"}}));
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto app = box->application("alice", kUser);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send(cx::msg::name::FullDiskAccess, QJsonObject{{"profileName", "alice"}, {"caldrixUserName", kUser}}));
    auto answer = app->waitFor("FullDiskAccessCheck", 10000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data.toObject().value("IsDaemonFullDiskAccess").toString(), "YES");
    int code = -2;
    ASSERT_TRUE(box->waitForDaemonExit(30000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(cx::platform::Plist::readDictionary(fda),
              (QVariantMap{{"isFDAGrantedForDaemon", "YES"}, {"isDaemonRestarted", "YES"}}));
    // The next start has nothing to restart for.
    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto again = box->application("alice", kUser);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->send(cx::msg::name::FullDiskAccess, QJsonObject{{"profileName", "alice"}, {"caldrixUserName", kUser}}));
    ASSERT_TRUE(again->waitFor("FullDiskAccessCheck", 10000));
    EXPECT_FALSE(box->waitForDaemonExit(2000));
}

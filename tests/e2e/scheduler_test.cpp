// A scheduled backup through the real daemon on an accelerated clock: the
// scheduler starts the due item of alice's archive, the application sees the
// job's progress as a scheduled one, and the item moves to its next day.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include "common/ScheduleItem.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";
constexpr qint64 kSpeed = 60;  // a tick of 30 s every half second

class ScheduledBackup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable());
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        start = QDateTime::currentDateTime().addSecs(-30).toSecsSinceEpoch();
        qputenv("CALDRIX_CLOCK_DIVISOR", QByteArray::number(kSpeed));
        qputenv("CALDRIX_CLOCK_START", QByteArray::number(start));
    }
    void TearDown() override {
        qunsetenv("CALDRIX_CLOCK_DIVISOR");
        qunsetenv("CALDRIX_CLOCK_START");
    }
    QString archivePath() const {
        return box->user("alice")->home + "/.local/share/caldrix/SchedulerSettings.archive";
    }
    QList<cx::CaldrixScheduleItem> items() const { return cx::ScheduleArchive::read(archivePath()).items; }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    qint64 start = 0;
};

}  // namespace

TEST_F(ScheduledBackup, DueDailyItemRunsAsAScheduledJobAndMovesToTheNextDay) {
    const auto alice = box->user("alice");
    ASSERT_TRUE(alice);
    // The account script counts as just called for the whole run (the clock runs
    // 60 times as fast, and no account web server answers here).
    QString scriptTime = box->tablePath("ScriptCallTime").replace("%@", kUser);
    QDir().mkpath(QFileInfo(scriptTime).absolutePath());
    ASSERT_TRUE(cx::platform::Plist::writeFile(scriptTime, QVariantMap{{"lastTimeScriptCalled",
                                                                        QDateTime::fromSecsSinceEpoch(start + 86400)}}));
    cx::CaldrixScheduleItem item;
    item.frequency = cx::CaldrixScheduleItem::EDaily;
    item.scheduleTime = QDateTime::fromSecsSinceEpoch(start + 60);
    item.scheduleTime = QDateTime(item.scheduleTime.date(), QTime(item.scheduleTime.time().hour(),
                                                                  item.scheduleTime.time().minute(),
                                                                  item.scheduleTime.time().second()));
    item.caldrixUserName = kUser;
    item.username = QString(kUser) + ": alice";
    item.profileName = "alice";
    const QString folder = QFileInfo(archivePath()).absolutePath();
    QDir().mkpath(folder);
    ::chown(QFile::encodeName(folder).constData(), alice->uid, alice->gid);
    ASSERT_TRUE(cx::ScheduleArchive::write(archivePath(), {item}));
    ::chown(QFile::encodeName(archivePath()).constData(), alice->uid, alice->gid);
    ::chown(QFile::encodeName(cx::ScheduleArchive::lockPathFor(archivePath())).constData(), alice->uid, alice->gid);

    ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    auto app = box->application("alice", kUser, "alice");
    ASSERT_TRUE(app);
    bool sawStart = false, sawEnd = false;
    while (auto f = app->waitFor("operationProgress", 60000)) {
        if (f->object.value("operationStartType").toInt() != 1) continue;
        sawStart = true;
        if (f->object.value("progressType").toInt() == 6) {
            sawEnd = true;
            break;
        }
    }
    QFile trace(box->tablePath("ScheduleTraceFilePath"));
    trace.open(QIODevice::ReadOnly);
    EXPECT_TRUE(sawStart) << trace.readAll().right(4000).toStdString();
    EXPECT_TRUE(sawEnd);
    EXPECT_GT(account.serverFiles(), 0);  // the stand-in received the scheduled backup
    // The item is waiting again, a day later.
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
        const auto now = items();
        moved = now.size() == 1 && now.first().status == 0 && now.first().scheduleTime == item.scheduleTime.addDays(1);
        if (!moved) ::usleep(50000);
    }
    EXPECT_TRUE(moved);
    const auto st = items();
    ASSERT_EQ(st.size(), 1);
    struct stat s {};
    ASSERT_EQ(::stat(QFile::encodeName(archivePath()).constData(), &s), 0);
    EXPECT_EQ(s.st_uid, alice->uid);
}

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/ScheduleItem.h"
#include "common/platform/KeyedArchive.h"
#include "common/platform/Plist.h"

using cx::CaldrixScheduleItem;
using cx::ScheduleArchive;
using cx::ScheduleArchiveAccess;

namespace {

CaldrixScheduleItem full() {
    CaldrixScheduleItem i;
    i.scheduleType = 1;
    i.backupType = 2;
    i.scheduleTime = QDateTime(QDate(2026, 3, 29), QTime(1, 30, 15));
    i.frequency = 5;
    i.frequencyType = 1;
    i.status = 3;
    i.modified = 7;
    i.destination = "Dest";
    i.username = "acct: alice";
    i.caldrixUserName = "acct";
    i.profileName = "alice";
    i.emailids = "a@b.c";
    i.displayDesktopNotification = true;
    i.shouldStartMissedScheduleBackup = true;
    i.sendEmailNotification = true;
    i.userAtServer = "acct@srv::home";
    i.serverName = "srv";
    i.quotaServerName = "q";
    i.processReferenceFile = "/home/alice/ref.plist";
    i.isUseSSL = true;
    i.scheduleTimeSettings = 4;
    i.selectedDaysForSchedule = {qint64(1), QString("3"), QString("LAST")};
    i.sendLogExtract = true;
    i.notifyOnFailure = true;
    i.isAutoSyncEnabled = true;
    i.notifyMe = 1234567890123LL;
    i.scheduleBackupWillRestart = true;
    i.isSkippedDueToOtherScheduledTasks = true;
    i.selectHourTime = 3;
    return i;
}

}  // namespace

TEST(ScheduleItem, EveryArchivedFieldRoundTripsAndMonthsAreNotKept) {
    QTemporaryDir dir;
    const QString path = dir.filePath("SchedulerSettings.archive");
    CaldrixScheduleItem item = full();
    item.selectedMonthsForSchedule = {qint64(2)};
    item.password = "secret";
    ASSERT_TRUE(ScheduleArchive::write(path, {item, CaldrixScheduleItem::init()}));

    // The file holds all 30 keys (and the class), and never the password.
    const auto raw = cx::platform::KeyedArchive::readFile(path, {"CaldrixScheduleItem"});
    ASSERT_TRUE(raw);
    const QVariantMap obj = raw->value("Schedules").toList().first().toMap();
    EXPECT_EQ(obj.size(), 31);
    EXPECT_EQ(obj.value("password").toString(), "");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("secret"));

    const auto back = ScheduleArchive::read(path);
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.items.size(), 2);
    CaldrixScheduleItem expected = full();
    EXPECT_EQ(back.items[0], expected);
    EXPECT_TRUE(back.items[0].selectedMonthsForSchedule.isEmpty());
    EXPECT_EQ(back.items[1].frequency, 2);
    EXPECT_EQ(back.items[1].destination, "My Caldrix");
}

TEST(ScheduleItem, MissingKeysReadAsZeroNotInitValues) {
    const auto item = CaldrixScheduleItem::decode(cx::platform::KeyedArchive::object("CaldrixScheduleItem", {}));
    EXPECT_EQ(item.frequency, 0);
    EXPECT_EQ(item.selectHourTime, 0);
    EXPECT_TRUE(item.profileName.isNull());
    EXPECT_FALSE(item.scheduleBackupWillRestart);
    EXPECT_FALSE(item.scheduleTime.isValid());
    // Values of the wrong type read the same as missing ones.
    const auto odd = CaldrixScheduleItem::decode(cx::platform::KeyedArchive::object(
        "CaldrixScheduleItem", {{"frequency", "2"}, {"profileName", qint64(5)}, {"selectedDaysForSchedule", "1"}}));
    EXPECT_EQ(odd.frequency, 0);
    EXPECT_TRUE(odd.profileName.isNull());
    EXPECT_TRUE(odd.selectedDaysForSchedule.isEmpty());
}

TEST(ScheduleItem, TimeDropsFractionsAndMutableStringsAreRead) {
    QDateTime t(QDate(2026, 5, 1), QTime(9, 0, 5, 750));
    const auto item = CaldrixScheduleItem::decode(cx::platform::KeyedArchive::object(
        "CaldrixScheduleItem",
        {{"scheduleTime", t},
         {"username", cx::platform::KeyedArchive::object("NSMutableString", {{"NS.string", "x: y"}})}}));
    EXPECT_EQ(item.scheduleTime, QDateTime(QDate(2026, 5, 1), QTime(9, 0, 5)));
    EXPECT_EQ(item.username, "x: y");
}

TEST(ScheduleItem, Texts) {
    CaldrixScheduleItem i;
    i.setSSL("yes");
    EXPECT_FALSE(i.isUseSSL);
    i.setSSL("YES");
    EXPECT_TRUE(i.isUseSSL);
    i.frequency = 5;
    i.selectedDaysForSchedule = {qint64(1), QString("3"), qint64(9)};
    EXPECT_EQ(i.frequencyString(), "Monday,Wednesday");
    i.selectedDaysForSchedule.clear();
    EXPECT_EQ(i.scheduledDays(), "None");
    const struct {
        int frequency;
        const char* text;
    } freq[] = {{0, "Immediate"}, {1, "Hourly "}, {2, "Daily"}, {3, "Weekdays"}, {4, "Monthly"}, {6, "None"}, {42, "None"}};
    for (const auto& c : freq) {
        i.frequency = c.frequency;
        EXPECT_EQ(i.frequencyString(), c.text) << c.frequency;
        EXPECT_EQ(i.scheduledDays(), c.text) << c.frequency;
    }
    const char* kinds[] = {"Online backup", "Local backup", "Network and external drive backup", "Express backup", "-", ""};
    for (int k = 0; k < 6; ++k) {
        i.backupType = k;
        EXPECT_EQ(i.backupTypeString(), kinds[k]);
    }
    i.caldrixUserName = "acct: alice: x";
    EXPECT_EQ(i.accountName(), "acct");
}

TEST(ScheduleArchive, RefusesOtherClassesTruncatedFilesAndForeignOrOpenFiles) {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.archive");
    ASSERT_TRUE(ScheduleArchive::write(path, {full()}));
    const ScheduleArchiveAccess mine{::getuid(), nullptr};
    EXPECT_TRUE(ScheduleArchive::read(path, mine).ok);

    // Another owner (as this process sees it) or group/other-writable: not acted on.
    EXPECT_FALSE(ScheduleArchive::read(path, ScheduleArchiveAccess{::getuid() + 1, nullptr}).ok);
    ::chmod(QFile::encodeName(path).constData(), 0664);
    EXPECT_FALSE(ScheduleArchive::read(path, mine).ok);
    ::chmod(QFile::encodeName(path).constData(), 0644);

    // Another class anywhere refuses the whole file.
    const QString other = dir.filePath("b.archive");
    ASSERT_TRUE(cx::platform::KeyedArchive::writeFile(
        other, {{"Schedules", QVariantList{cx::platform::KeyedArchive::object("NSURL", {{"x", "y"}})}}}));
    EXPECT_FALSE(ScheduleArchive::read(other).ok);

    // A truncated file: no items, and an update leaves it as it was.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    const QString cut = dir.filePath("c.archive");
    QFile c(cut);
    ASSERT_TRUE(c.open(QIODevice::WriteOnly));
    c.write(bytes.left(bytes.size() / 2));
    c.close();
    const auto r = ScheduleArchive::read(cut);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.items.isEmpty());
    bool called = false;
    EXPECT_FALSE(ScheduleArchive::update(cut, [&](QList<CaldrixScheduleItem>&) { return called = true; }));
    EXPECT_FALSE(called);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    EXPECT_EQ(c.readAll(), bytes.left(bytes.size() / 2));

    // A symlink in place of the archive is not followed.
    const QString link = dir.filePath("d.archive");
    ASSERT_EQ(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_FALSE(ScheduleArchive::read(link).ok);

    // A missing archive is an empty one.
    const auto none = ScheduleArchive::read(dir.filePath("none.archive"));
    EXPECT_TRUE(none.ok);
    EXPECT_FALSE(none.exists);
}

TEST(ScheduleArchive, ConcurrentWritersLoseNoEdit) {
    QTemporaryDir dir;
    const QString path = dir.filePath("SchedulerSettings.archive");
    ASSERT_TRUE(ScheduleArchive::write(path, {}));
    constexpr int kThreads = 3, kEach = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n)
                ScheduleArchive::update(path, [&](QList<CaldrixScheduleItem>& items) {
                    CaldrixScheduleItem i;
                    i.caldrixUserName = QString("t%1-%2").arg(t).arg(n);
                    items.append(i);
                    return true;
                });
        });
    for (auto& t : threads) t.join();
    const auto r = ScheduleArchive::read(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.items.size(), kThreads * kEach);
}

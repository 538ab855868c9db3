// The controller's markers and schedule queries: run-status plists, the older
// engines' cancel flag, the "www." test, the next and immediate items, quota.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/scheduler/ControllerMarkers.h"

using cx::CaldrixScheduleItem;
using cx::platform::Plist;
namespace s = cx::scheduler;

namespace {

QByteArray bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(RunStatusMarkers, ClearingRemovesOnlyTheirKeysAndCreatesNothing) {
    QTemporaryDir dir;
    const QString status = dir.path() + "/ApplicationStatus.plist", cdp = dir.path() + "/CDPbkpstat.plist";
    // Neither file: none is created.
    s::clearSchedulerBackupStatus(status);
    EXPECT_FALSE(QFile::exists(status));
    EXPECT_FALSE(QFile::exists(cdp));
    ASSERT_TRUE(Plist::writeFile(status, QVariantMap{{"Schedule", "ann"}, {"Other", "x"}}));
    ASSERT_TRUE(Plist::writeFile(cdp, QVariantMap{{"CDP", "ann"}}));
    s::clearSchedulerBackupStatus(status);
    EXPECT_EQ(Plist::readDictionary(status), (QVariantMap{{"Other", "x"}}));
    EXPECT_TRUE(Plist::readDictionary(cdp).isEmpty());
    // Without the key the file is not rewritten.
    const QByteArray before = bytes(status);
    const QDateTime mtime = QFileInfo(status).lastModified();
    s::clearSchedulerBackupStatus(status);
    EXPECT_EQ(bytes(status), before);
    EXPECT_EQ(QFileInfo(status).lastModified(), mtime);
}

TEST(RunStatusMarkers, CancelFlagMagicFileAndAccountTests) {
    QTemporaryDir dir;
    const QString flag = dir.path() + "/RSyncCancel.txt";
    EXPECT_TRUE(s::stopRSyncOperation(flag));
    EXPECT_EQ(bytes(flag), "3");
    EXPECT_TRUE(s::startRSyncOperation(flag));
    EXPECT_EQ(bytes(flag), "");
    EXPECT_FALSE(s::isMagicFileExists(dir.path() + "/magic"));
    QFile(dir.path() + "/magic").open(QIODevice::WriteOnly);
    EXPECT_TRUE(s::isMagicFileExists(dir.path() + "/magic"));
    const QVariantMap login{{"ann", "www.example.test"}, {"bob", "server7"}};
    EXPECT_TRUE(s::isW2Account(login, "ann"));
    EXPECT_FALSE(s::isW2Account(login, "bob"));
    EXPECT_FALSE(s::isW2Account(login, "carl"));
    int asked = 0;
    auto counter = [&](const QString&, const QString&) {
        ++asked;
        return 1;
    };
    EXPECT_FALSE(s::isApplicationRunningForLogoff("Caldrix", "", counter));
    EXPECT_EQ(asked, 0);  // no user: the process table is not walked
    EXPECT_TRUE(s::isApplicationRunningForLogoff("Caldrix", "ann", counter));
}

CaldrixScheduleItem item(int frequency, const QString& account, const QString& profile, const QDateTime& at,
                         const QString& tag) {
    CaldrixScheduleItem i;
    i.frequency = frequency;
    i.caldrixUserName = account;
    i.profileName = profile;
    i.scheduleTime = at;
    i.destination = tag;
    return i;
}

TEST(ScheduleQueries, NextItemPrefersAPassedOneAndTheFirstOnATie) {
    const QDateTime now(QDate(2026, 5, 4), QTime(10, 0));
    const QList<CaldrixScheduleItem> items{
        item(2, "ann", "alice", now.addSecs(3600), "later"),
        item(0, "ann", "alice", now.addSecs(-7200), "immediate"),  // frequency 0 never counts
        item(2, "ann", "bob", now.addSecs(-3600), "other profile"),
        item(2, "carl", "alice", now.addSecs(-3600), "other account"),
        item(2, "ann", "alice", now.addSecs(-600), "passed"),
        item(1, "ann", "alice", now.addSecs(-600 - 30), "passed, same minute"),
    };
    auto next = s::nextScheduledItem(items, "ann", "alice", now);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->destination, "passed");
    EXPECT_FALSE(s::nextScheduledItem(items, "dora", "alice", now));
    auto immediate = s::getImmediateScheduledItem(items);
    ASSERT_TRUE(immediate);
    EXPECT_EQ(immediate->destination, "immediate");
    EXPECT_FALSE(s::getImmediateScheduledItem({}));
}

TEST(ScheduleQueries, QuotaReadsNumbersAndEncodedTextsNeverBelowZero) {
    EXPECT_EQ(s::getQuotaDetailsForUser({}), (QVariantMap{{"TOTALQUOTASIZE", 0.0}, {"USEDQUOTASIZE", 0.0}}));
    const QVariantMap q = s::getQuotaDetailsForUser(
        {{"TOTALQUOTASIZE", tarvexExtension::encryptedString("1024.5")}, {"USEDQUOTASIZE", -12.0}});
    EXPECT_DOUBLE_EQ(q.value("TOTALQUOTASIZE").toDouble(), 1024.5);
    EXPECT_DOUBLE_EQ(q.value("USEDQUOTASIZE").toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(s::getQuotaDetailsForUser({{"USEDQUOTASIZE", 7}}).value("USEDQUOTASIZE").toDouble(), 7.0);
}

}  // namespace

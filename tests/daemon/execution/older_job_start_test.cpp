// The start of an older-path job: which messages go out for which job, the
// refusals (empty set, cut-off at the start, no device root, a drive folder
// that is not plain names, a running job), the multiple-Mac folder, the
// engine-two rule of Wi-Fi devices, one throttle timer, and the restore start.
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

#include "common/platform/Plist.h"
#include "daemon/execution/OlderJobStart.h"

using cx::execution::OlderJob;
using cx::execution::OlderJobStart;

namespace {

struct Sent {
    QString type, state;
    int tag;
    bool toUser;
};

struct Harness {
    QTemporaryDir dir;
    cx::execution::OlderJobFiles files;
    cx::execution::OlderJobHost host;
    std::mutex m;
    QList<Sent> sent;
    QStringList traces, session, daemonSession, failures, notifications;
    int postSchedule = 0, cleared = 0, stops = 0;
    QStringList written;
    QString writtenTo;
    int writes = 0;
    bool wifi = false, ownWifi = false, consoleInProfile = false, writable = true;
    int restoreLists = 1;

    Harness() {
        files.notificationDetails = dir.path() + "/Notification.plist";
        files.daemonPreferences = dir.path() + "/DaemonPrefs.plist";
        files.multiplePCState = dir.path() + "/MultiplePC.plist";
        files.logoutState = dir.path() + "/LogoutState.plist";
        files.destinationDrive = dir.path() + "/DestinationDrive.txt";
        files.applicationPreference = dir.path() + "/AppPrefs.plist";
        files.restorePath = dir.path() + "/RestorePath";
        host.send = [this](const QJsonObject& o, int tag, bool toUser) {
            std::lock_guard<std::mutex> g(m);
            sent << Sent{o.value("type").toString(), o.value("State").toString(), tag, toUser};
        };
        host.trace = [this](const QString& t) { traces << t; };
        host.sessionLog = [this](const QString& t) { session << t; };
        host.daemonSessionLog = [this](const QString& t) { daemonSession << t; };
        host.countFailure = [this](const QString& t) { failures << t; };
        host.postScheduleSettings = [this] { ++postSchedule; };
        host.sendNotificationReports = [this](const QString& t) { notifications << t; };
        host.clearSchedulerStatus = [this] { ++cleared; };
        host.writeBackupsetObjectsToFile = [this](const QStringList& set, const QString& to) {
            std::lock_guard<std::mutex> g(m);
            written = set;
            writtenTo = to;
            ++writes;
        };
        host.writeRestoreSetObjectsToFile = [this](const QVariantList&) { return restoreLists; };
        host.isWifiDisk = [this] { return wifi; };
        host.isOwnWifiDevice = [this] { return ownWifi; };
        host.consoleUserInJobProfile = [this] { return consoleInProfile; };
        host.isWritableForProfile = [this](const QString&) { return writable; };
        host.isFATFileSystem = [](const QString& p) { return p.endsWith("FAT"); };
        host.stopEngines = [this] { ++stops; };
    }
    OlderJob job(bool continuous, bool local) {
        OlderJob j;
        j.accountUser = "ann";
        j.profile = "alice";
        j.continuous = continuous;
        j.local = local;
        if (!continuous) {
            cx::CaldrixScheduleItem s = cx::CaldrixScheduleItem::init();
            s.caldrixUserName = "ann";
            s.scheduleTime = QDateTime(QDate(2026, 5, 1), QTime(2, 0, 0));
            j.schedule = s;
        }
        j.selectedFilePaths = {"/home/alice/Documents", "/home/alice/Pictures"};
        return j;
    }
    void text(const QString& path, const QString& t) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(t.toUtf8());
    }
    QStringList types() const {
        QStringList t;
        for (const Sent& s : sent) t << QStringLiteral("%1/%2/%3").arg(s.type, s.state).arg(s.tag);
        return t;
    }
};

}  // namespace

TEST(OlderJobStart, MessagesAndTheListWriterFollowTheKindOfJob) {
    struct Case {
        const char* name;
        bool continuous, local, logoutFile;
        QString opType;
        QStringList messages;
        QString destination;
    };
    const Case cases[] = {
        {"continuous", true, false, false, "", {}, "/"},
        {"scheduled online", false, false, false, "SchOnlineBackup",
         {"Progress/Start/100", "ScheduledBackupStatus//4", "SetToolTip//2"}, "/"},
        {"scheduled online, logout state present", false, false, true, "SchOnlineBackup",
         {"Progress/Start/100", "Progress/Start/100", "ScheduledBackupStatus//4", "SetToolTip//2"}, "/"},
        {"scheduled local", false, true, false, "SchLocalBackup",
         {"Progress/Start/100", "ScheduledBackupStatus//4", "SetToolTip//2"}, "/Volumes/Drive/CaldrixLocal/ann"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.logoutFile) h.text(h.files.logoutState, "x");
        h.text(h.files.destinationDrive, "/Volumes/Drive\n");
        OlderJobStart s(h.files, h.host);
        s.setJob(h.job(c.continuous, c.local));
        s.ExecuteBackup();
        s.waitForListWriter();
        EXPECT_EQ(s.scheduleOpType(), c.opType);
        EXPECT_EQ(h.types(), c.messages);
        EXPECT_EQ(h.writes, 1);
        EXPECT_EQ(h.written, (QStringList{"/home/alice/Documents", "/home/alice/Pictures"}));
        EXPECT_EQ(h.writtenTo, c.destination);
        EXPECT_TRUE(s.isJobsInProgress());
        EXPECT_TRUE(s.shouldStartEngineTwo());
    }
}

TEST(OlderJobStart, ProgressReachesTheUsersClientsOnlyWhenTheConsoleUserIsInTheJobsProfile) {
    for (bool inProfile : {false, true}) {
        Harness h;
        h.consoleInProfile = inProfile;
        OlderJobStart s(h.files, h.host);
        s.setJob(h.job(false, false));
        s.ExecuteBackup();
        ASSERT_FALSE(h.sent.isEmpty());
        EXPECT_EQ(h.sent[0].toUser, inProfile);
        EXPECT_FALSE(h.sent.last().toUser) << "the tool tip goes to the monitors only";
    }
}

TEST(OlderJobStart, RefusalsEndTheStartWithTheirReasonAndNoListWriter) {
    Harness h;
    OlderJobStart s(h.files, h.host);
    OlderJob empty = h.job(false, true);
    empty.selectedFilePaths.clear();
    s.setJob(empty);
    s.ExecuteBackup();
    EXPECT_TRUE(s.isBackupSetNil());
    EXPECT_EQ(h.failures, QStringList{"Reason : There are no items found in the Backup set. Check the contents of the Backup set."});
    EXPECT_EQ(h.notifications,
              QStringList{"Unable to perform the local Backup operation, as there are no items found in the Backup set. Check the contents of the Backup set."});
    EXPECT_EQ(h.postSchedule, 1);
    EXPECT_EQ(h.cleared, 1);
    EXPECT_TRUE(h.session.first().contains("There are no items found in the Backup set. Please"));
    EXPECT_FALSE(s.isJobsInProgress());
    EXPECT_TRUE(h.sent.isEmpty());
    EXPECT_EQ(h.writes, 0);

    // A deduplicating local backup without the device's root: after the start messages.
    Harness d;
    d.text(d.files.destinationDrive, "/Volumes/Drive");
    OlderJobStart ds(d.files, d.host);
    OlderJob dedup = d.job(false, true);
    dedup.dedup = true;
    ds.setJob(dedup);
    ds.ExecuteBackup();
    EXPECT_TRUE(d.traces.contains("ExecuteBackup : No diskid , return"));
    EXPECT_EQ(d.types().size(), 3);
    EXPECT_EQ(d.writes, 0);

    // Drive folders that are not plain names never become a destination.
    for (const auto& [drive, root] : {std::pair<QString, QString>{"/Volumes/Drive", "../etc"}, {"/Volumes/Drive/../../etc", "dev1"},
                                      {"Volumes/Drive", "dev1"}}) {
        SCOPED_TRACE((drive + " " + root).toStdString());
        Harness b;
        b.text(b.files.destinationDrive, drive);
        OlderJobStart bs(b.files, b.host);
        OlderJob j = b.job(false, true);
        j.dedup = true;
        j.serverRoot = root;
        bs.setJob(j);
        bs.ExecuteBackup();
        EXPECT_EQ(b.writes, 0);
        EXPECT_FALSE(bs.destinationPath().contains(".."));
    }
    Harness ok;
    ok.text(ok.files.destinationDrive, "/Volumes/Drive");
    OlderJobStart oks(ok.files, ok.host);
    OlderJob j = ok.job(false, true);
    j.dedup = true;
    j.serverRoot = "dev1";
    oks.setJob(j);
    oks.ExecuteBackup();
    oks.waitForListWriter();
    EXPECT_EQ(ok.writtenTo, "/Volumes/Drive/CaldrixLocal/ann/dev1");
}

TEST(OlderJobStart, AScheduleAtExactlyItsCutOffTimeIsRefusedAndOneSecondApartStarts) {
    for (int offset : {-1, 0, 1}) {
        SCOPED_TRACE(offset);
        Harness h;
        OlderJob j = h.job(false, false);
        ASSERT_TRUE(cx::platform::Plist::writeFile(h.files.notificationDetails,
                                                   QVariantMap{{"CutoffTimeKey", j.schedule->scheduleTime.addSecs(offset)},
                                                               {"EnableCutoffTimeKey", true}}));
        OlderJobStart s(h.files, h.host);
        s.setJob(j);
        s.ExecuteBackup();
        s.waitForListWriter();
        EXPECT_EQ(h.writes, offset == 0 ? 0 : 1);
        EXPECT_EQ(h.postSchedule, offset == 0 ? 1 : 0);
        EXPECT_EQ(h.traces.contains("ExecuteBackup : Cutoff time before start, return"), offset == 0);
        if (offset != 0) {
            EXPECT_TRUE(s.enableCutoffFlag());
            EXPECT_EQ(s.cutOffTime(), j.schedule->scheduleTime.addSecs(offset));
        }
    }
}

TEST(OlderJobStart, AMultipleMacAccountWithoutAFolderNameGetsOneStoredAndUsed) {
    Harness h;
    ASSERT_TRUE(cx::platform::Plist::writeFile(h.files.multiplePCState,
                                               QVariantMap{{"ann", QVariantMap{{"EnableMultipleMacBackupKey", "1"}}},
                                                           {"bob", QVariantMap{{"EnableMultipleMacBackupKey", "1"},
                                                                               {"MultipleMacFolderName", "Other"}}}}));
    auto thumbs = ThumbnailOperationManager::init();
    OlderJobStart s(h.files, h.host);
    s.setThumbnailManager(thumbs);
    s.setJob(h.job(false, false));
    s.ExecuteBackup();
    s.waitForListWriter();
    EXPECT_EQ(s.destinationPath(), "MYMAC_MAC");
    EXPECT_EQ(h.writtenTo, "MYMAC_MAC");
    EXPECT_TRUE(s.isMultipleMacBackup());
    const QVariantMap stored = cx::platform::Plist::readDictionary(h.files.multiplePCState);
    EXPECT_EQ(stored.value("ann").toMap().value("MultipleMacFolderName").toString(), "MYMAC_MAC");
    EXPECT_EQ(stored.value("bob").toMap().value("MultipleMacFolderName").toString(), "Other");
    EXPECT_EQ(thumbs->mDestinationPath(), "MYMAC_MAC");
    ASSERT_TRUE(thumbs->mUser().has_value());
}

TEST(OlderJobStart, AWifiDeviceNotOfThisSystemRunsWithEngineOneOnly) {
    struct Case {
        bool local, wifi, own, engineTwo;
    };
    for (const Case c : {Case{true, true, false, false}, Case{true, true, true, true}, Case{false, true, false, true},
                         Case{true, false, false, true}}) {
        Harness h;
        h.wifi = c.wifi;
        h.ownWifi = c.own;
        h.text(h.files.destinationDrive, "/Volumes/Drive");
        OlderJobStart s(h.files, h.host);
        s.setJob(h.job(false, c.local));
        s.ExecuteBackup();
        EXPECT_EQ(s.shouldStartEngineTwo(), c.engineTwo) << c.local << c.wifi << c.own;
    }
}

TEST(OlderJobStart, DefaultsKeepOneThrottleTimerAndARunningJobIsNotReset) {
    Harness h;
    ASSERT_TRUE(cx::platform::Plist::writeFile(h.files.daemonPreferences,
                                               QVariantMap{{"SKeyL", false},
                                                           {"ann", QVariantMap{{"EnableBandwidthThrottleKey", true},
                                                                               {"BandwidthThrottleKey", "40"},
                                                                               {"BandwidthThrottleForIdleKey", "90"}}}}));
    QStringList throttles;
    h.host.writeThrottleValue = [&](const QString& v) { throttles << v; };
    OlderJobStart s(h.files, h.host);
    s.setJob(h.job(false, false));
    s.loadBackupDefaults();
    s.loadBackupDefaults();
    EXPECT_EQ(s.findChildren<QTimer*>().size(), 1);
    ASSERT_NE(s.bandwidthThrottleTimer(), nullptr);
    EXPECT_TRUE(s.bandwidthThrottleTimer()->isActive());
    EXPECT_EQ(s.bandwidthThrottleTimer()->interval(), 3000);
    EXPECT_EQ(s.throttleValue(), "90");
    s.ExecuteBackup();
    s.waitForListWriter();
    EXPECT_FALSE(s.useSSL());
    EXPECT_EQ(s.findChildren<QTimer*>().size(), 1);
    EXPECT_EQ(throttles.last(), "90");
    const int sent = h.sent.size();
    s.ExecuteBackup();  // still running
    EXPECT_TRUE(h.traces.contains("ExecuteBackup : Job already in progress, return"));
    EXPECT_EQ(h.writes, 1);
    EXPECT_EQ(h.sent.size(), sent);
    EXPECT_TRUE(s.isJobsInProgress());
}

TEST(OlderJobStart, TheCutOffStopsOnlyAScheduledJob) {
    for (bool continuous : {true, false}) {
        Harness h;
        OlderJobStart s(h.files, h.host);
        s.setJob(h.job(continuous, false));
        s.ExecuteBackup();
        s.waitForListWriter();
        s.stopBackupDueToCutoff();
        EXPECT_EQ(s.isCutoffBackup(), !continuous);
        EXPECT_EQ(s.filesEnumerationDone(), !continuous);
        EXPECT_EQ(h.stops, continuous ? 0 : 1);
        EXPECT_EQ(h.failures, continuous ? QStringList{} : QStringList{"Backup stopped due to cut off"});
    }
}

TEST(OlderJobStart, RestoreStartChecksItsLocationAndSet) {
    struct Case {
        const char* name;
        bool locationExists, writable;
        int items, lists;
        QString notification;
        bool running;
    };
    const Case cases[] = {
        {"missing location", false, true, 1, 1, "Unable to perform the Restore operation. Reason : Restore location does not exist.", false},
        {"read-only location", true, false, 1, 1,
         "Unable to perform the Restore operation. Reason :  Restore location does not have write permissions.", false},
        {"empty set", true, true, 0, 1,
         "Unable to perform the Restore operation, as there are no items found in the Restore set. Check the contents of the Restore set.", false},
        {"nothing listed", true, true, 2, 0, " ", false},
        {"runs", true, true, 2, 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.writable = c.writable;
        h.restoreLists = c.lists;
        h.text(h.files.restorePath, c.locationExists ? h.dir.path() : h.dir.path() + "/gone");
        OlderJobStart s(h.files, h.host);
        OlderJob j = h.job(false, false);
        for (int i = 0; i < c.items; ++i) j.selectedRestoreFilePaths << QVariantMap{{"path", QStringLiteral("/f%1").arg(i)}};
        s.setJob(j);
        s.ExecuteRestore();
        EXPECT_EQ(s.isRestore(), c.running);
        EXPECT_EQ(s.scheduleOpType(), "SchRestore");
        EXPECT_EQ(h.notifications, c.notification.isEmpty() ? QStringList{} : QStringList{c.notification});
        EXPECT_EQ(h.postSchedule, c.running ? 0 : 1);
        if (c.running) {
            EXPECT_EQ(h.types(), (QStringList{"Progress/Start/100", "ScheduledBackupStatus//4", "SetToolTip//2"}));
        }
    }
}

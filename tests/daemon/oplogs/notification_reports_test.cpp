// The older execution path's end-of-job report: the monitor's notification,
// the e-mail the maker's service decodes, once per job, and the restored
// items handed to their user.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <mutex>

#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/NotificationReports.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/CxAppLocalization.h"
#include "daemon/oplogs/WebRequestServices.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::core::NotificationReports;
using cx::platform::Plist;
using cx::test::AccountSandbox;
using cx::test::WebFixture;

namespace {
const QString kScript = "/cgi-bin/Notify_email";
const QString kUser = "ann+&=%@x.com";
const int kUid = 63031;
}  // namespace

class NotificationReportsTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        home = box.addUser("erin", kUid);
        box.setConsoleUser("erin");
        box.setKey("NotificationReportScriptAddress", server->baseUrl() + kScript);
        box.setKey("NotificationDetailsRootFilePath", box.root + "/app/%@/RootNotification.plist");
        box.setKey("UserFolder", "%@/.local/share/caldrix/%@");
        box.setKey("ApplicationFullName", "Caldrix Backup");
        const QString base = home + "/.local/share/caldrix";
        userFolder = base + "/" + kUser;
        QDir().mkpath(userFolder);
        for (const QString& d : {home + "/.local", home + "/.local/share", base, userFolder})
            ::chown(QFile::encodeName(d).constData(), kUid, kUid);
        QDir().mkpath(box.root + "/app/" + kUser);
    }
    NotificationReports::Host host() {
        NotificationReports::Host h;
        h.web = [this] { return &web; };
        h.sendToMonitor = [this](const QJsonObject& m, int tag, const QString& p) {
            std::lock_guard g(mutex);
            notices << m.value("data").toObject();
            tags << tag;
            profiles << p;
        };
        h.translate = [](const QString& e) { return e; };
        h.batteryButtonStatus = [this](const QString&) { return battery; };
        h.uploadSessionLog = [this](const QString& s) { sessionLogs << s; };
        h.writeSessionLog = [this](const QString& t, const QString& f) { written << f + ":" + t; };
        h.logDaemonSession = [](const QString&) {};
        h.nextScheduledItemText = [](const QString&, const QString&) { return QString("12/18/2026 02:05 PM"); };
        h.giveRestoredItemsToUser = [this](const QString& folder, const QString& user, qint64 since) {
            std::lock_guard g(mutex);
            handedOver << QString("%1|%2|%3").arg(folder, user).arg(since);
        };
        return h;
    }
    std::unique_ptr<NotificationReports> make() {
        auto r = std::make_unique<NotificationReports>(host());
        auto& s = r->state();
        s.signedInUser = kUser;
        s.gCurrentSchedule.profileName = "erin";
        s.gCurrentSchedule.caldrixUserName = kUser;
        s.gCurrentSchedule.username = kUser;
        s.gCurrentSchedule.scheduleTime = QDateTime(QDate(2026, 12, 17), QTime(10, 0));
        s.gCurrentSchedule.frequency = 2;
        s.scheduleStartTime = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 5));
        s.mTotalFileCount = 12;
        s.mSuccessCount = 9;
        s.mFileInSyncCount = 2;
        s.mFailureCount = 1;
        s.mSessionFilePath = "/logs/session.txt";
        s.memailNotify = true;
        s.backupStatus = "Success";
        return r;
    }
    void settings(const QVariantMap& m) {
        const QString p = userFolder + "/NotificationDetails.plist";
        Plist::writeFile(p, m);
        ::chown(QFile::encodeName(p).constData(), kUid, kUid);
    }
    int mails() const { return server->requestCount(kScript); }

    cx::oplogs::WebRequestServices web;
    QString home, userFolder;
    std::mutex mutex;
    QList<QJsonObject> notices;
    QList<int> tags;
    QStringList profiles, sessionLogs, written, handedOver;
    int battery = 0;
};

TEST_F(NotificationReportsTest, OneReportPerJobWithTheIntendedTexts) {
    settings({{"desktopNotfnState", true}, {"emailEnableState", 1}, {"notifyMe", 0}, {"emailIDs", "a+1@x.com; b@y.com"}});
    auto r = make();
    const QString status = "Backup completed & checked = 100% + more";
    r->sendNotificationReports(status);
    ASSERT_EQ(mails(), 1);
    const auto req = server->requests().last();
    EXPECT_EQ(req.form.size(), 3);
    EXPECT_EQ(req.form.value("EMAIL"), "a+1@x.com,,b@y.com");
    EXPECT_EQ(req.form.value("SUBJECT"), "Backup Status Report [" + kUser + "] [Backed up file(s): 9 of 12] [Successful backup]");
    const QString content = req.form.value("CONTENT");
    EXPECT_TRUE(content.startsWith("        \nDear Caldrix Backup User ,\nRef : UserName - " + kUser + " \n")) << content.toStdString();
    EXPECT_TRUE(content.contains("Backup scheduled at time : 12/17/2026 10:00:00 AM   \n" + status + "\n"));
    EXPECT_TRUE(content.contains("Backup Start Time : 12/17/2026 10:00:05 AM \n"));
    EXPECT_TRUE(content.contains("Files considered for backup: 12 \nFiles already present* in your account: 2 \n"
                                 "Files backed up now: 9 Size: "));
    EXPECT_TRUE(content.contains("Files failed to backup: 1 \n"));
    EXPECT_TRUE(content.endsWith(" \n \n \n"));
    EXPECT_EQ(written, QStringList{"/logs/session.txt:Email notification has been sent to: a+1@x.com; b@y.com\n"});
    EXPECT_EQ(sessionLogs, QStringList{status});

    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(tags[0], 1);
    EXPECT_EQ(profiles[0], "erin");
    EXPECT_EQ(notices[0].value("ScheduledType").toString(), "Backup");
    EXPECT_EQ(notices[0].value("isLocalBackup"), QJsonValue(false));
    EXPECT_EQ(notices[0].value("SuccessCount").toString(), "9");
    EXPECT_EQ(notices[0].value("FailureCount").toString(), "1");
    EXPECT_EQ(notices[0].value("NextScheduledItem").toString(), "12/18/2026 02:05 PM");
    EXPECT_EQ(notices[0].value("SessionLogPath").toString(), "/logs/session.txt");
    EXPECT_TRUE(r->state().mSentOnce);
    EXPECT_TRUE(r->state().mIsScheduleJobFinished);
    EXPECT_FALSE(r->state().memailNotify);

    // A later handler's call for the same job: the session log again, nothing more.
    r->sendNotificationReports(status);
    EXPECT_EQ(mails(), 1);
    EXPECT_EQ(notices.size(), 1);
    EXPECT_EQ(sessionLogs.size(), 2);
}

TEST_F(NotificationReportsTest, FinalTextsBlocksAndModesSendNothing) {
    settings({{"desktopNotfnState", true}, {"emailEnableState", 1}, {"notifyMe", 1}, {"emailIDs", "a@x.com"}});
    auto r = make();
    r->sendNotificationReports("Backup failed.");
    EXPECT_FALSE(r->state().mSentOnce);
    EXPECT_EQ(mails(), 0);
    EXPECT_TRUE(notices.isEmpty());

    // Mode 1: a successful job mails nothing, a failed one does.
    r->sendNotificationReports("done");
    EXPECT_EQ(mails(), 0);
    EXPECT_EQ(notices.size(), 1);
    r = make();
    r->state().operationOutcome = 2;
    r->sendNotificationReports("failed hard");
    EXPECT_EQ(mails(), 1);
    EXPECT_TRUE(server->requests().last().form.value("SUBJECT").endsWith("[Failed backup]"));

    // Not asked for by the scheduler: composed, not posted.
    r = make();
    r->state().operationOutcome = 2;
    r->state().memailNotify = false;
    r->sendNotificationReports("failed again");
    EXPECT_EQ(mails(), 1);

    // An administrator block posts nothing.
    Plist::writeFile(box.root + "/app/" + kUser + "/RootNotification.plist", QVariantMap{{"adminNotificationEnableState", true}});
    r = make();
    r->state().operationOutcome = 2;
    r->sendNotificationReports("failed once more");
    EXPECT_EQ(mails(), 1);
    EXPECT_TRUE(box.trace("daemon.log").contains(
        "Email Notification has failed due to  Email notification is blocked by Administrator for user " + kUser));

    // Nothing accepted by the service: traced, not written as sent.
    QFile::remove(box.root + "/app/" + kUser + "/RootNotification.plist");
    server->failNext(kScript, 1);
    r = make();
    r->state().operationOutcome = 2;
    r->sendNotificationReports("failed at last");
    EXPECT_EQ(mails(), 2);
    EXPECT_TRUE(box.trace("daemon.log").contains("Email Notification has failed due to HTTP status 500"));
    EXPECT_EQ(written.size(), 1);
}

TEST_F(NotificationReportsTest, TheNotificationSaysWhyTheJobEnded) {
    settings({{"desktopNotfnState", true}, {"desktopNotfnStateOfRestore", true}});
    const CxAppLocalization& loc = *CxAppLocalization::sharedInstance();
    struct Case {
        const char* name;
        std::function<void(cx::core::NotificationJobState&)> set;
        QString status;
        int battery;
        QStringList errors;  // one per notification sent
    };
    const QList<Case> cases = {
        {"cancelled restore", [](auto& s) { s.isRestore = true; s.mIsBackupCancel = true; }, "x", 0, {loc.getRestoreCancelled()}},
        {"low battery, button on",
         [](auto& s) { s.mIsBackupCancel = true; s.isBatteryBackupStopped = true; },
         " The scheduled backup has been cancelled.", 1, {loc.getBackupCancelledLowBattery()}},
        {"low battery, button off",
         [](auto& s) { s.mIsBackupCancel = true; s.isBatteryBackupStopped = true; },
         " The scheduled backup has been cancelled.", 0,
         {"Unable to perform the backup operation. Reason: Operation has been cancelled."}},
        {"local backup, disk ejected",
         [](auto& s) { s.mIsBackupCancel = true; s.mIsLocalBackup = true; s.mIsDiskEjectedWhileBackupIsInprogress = true; },
         "x", 0, {loc.getDiskEjected()}},
        {"password mismatch", [](auto&) {}, "Reason: Password mismatch.", 0,
         {"Unable to perform the backup operation. Reason: Password mismatch"}},
        {"expired, any case", [](auto&) {}, "Your Account Has Been Expired", 0,
         {"Unable to perform the backup operation. Reason: Account has been expired."}},
        {"network error: two notices", [](auto&) {}, "network Error", 0, {QString(), loc.getUnableToConnectServer()}},
        {"storage limit, nothing special", [](auto& s) { s.bNoBackup2GBLimit = true; }, "x", 0, {}},
        {"storage limit, unauthorized", [](auto& s) { s.bNoBackup2GBLimit = true; s.mIsUnauthorizedUser = true; }, "x", 0,
         {loc.getBackupUnexpectedError()}},
        {"administrator took over", [](auto& s) { s.shouldDisplayDesktopNotificationForEnterpriseAccount = false; }, "x", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        battery = c.battery;
        auto r = make();
        c.set(r->state());
        r->sendNotificationReports(c.status);
        r->waitForBackgroundWork();
        ASSERT_EQ(notices.size(), c.errors.size());
        for (int i = 0; i < c.errors.size(); ++i) EXPECT_EQ(notices[i].value("ErrorMessage").toString(), c.errors[i]);
    }
}

TEST_F(NotificationReportsTest, RestoredItemsGoToTheProfileUserOnlyInTheirOwnFolder) {
    const QString dest = home + "/Restored";
    QDir().mkpath(dest);
    ::chown(QFile::encodeName(dest).constData(), kUid, kUid);
    auto restorePath = [&](const QString& text) {
        AccountSandbox::writeText(userFolder + "/RestorePath", text.toUtf8());
        ::chown(QFile::encodeName(userFolder + "/RestorePath").constData(), kUid, kUid);
    };
    auto run = [&] {
        handedOver.clear();
        auto r = make();
        r->state().isRestore = true;
        r->state().mAllSelectedPaths = {"/a"};
        r->sendNotificationReports("Restore completed successfully*.");
        r->waitForBackgroundWork();
        EXPECT_TRUE(r->state().mAllSelectedPaths.isEmpty());
        return handedOver;
    };
    restorePath(dest + "\n");
    const qint64 since = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 5)).toSecsSinceEpoch();
    EXPECT_EQ(run(), QStringList{QString("%1|erin|%2").arg(dest).arg(since)});

    // A link, a folder of someone else, no file: nothing handed over.
    ::symlink(QFile::encodeName(dest).constData(), QFile::encodeName(home + "/link").constData());
    restorePath(home + "/link");
    EXPECT_TRUE(run().isEmpty());
    restorePath(box.root + "/app");
    EXPECT_TRUE(run().isEmpty());
    QFile::remove(userFolder + "/RestorePath");
    EXPECT_TRUE(run().isEmpty());
    // Nobody logged in: nothing.
    restorePath(dest);
    box.setConsoleUser("loginwindow");
    EXPECT_TRUE(run().isEmpty());
}

TEST_F(NotificationReportsTest, TheControllerReportsThroughItsWebLink) {
    settings({{"emailEnableState", 1}, {"emailIDs", "c@x.com"}});
    UserDS registry;
    CaldrixDaemonController controller(&registry);
    cx::core::SubsystemLinks links;
    links.web = &web;
    controller.setServices(links);
    auto& s = controller.notificationJobState();
    s.signedInUser = kUser;
    s.gCurrentSchedule.profileName = "erin";
    s.gCurrentSchedule.caldrixUserName = kUser;
    s.gCurrentSchedule.username = kUser;
    s.memailNotify = true;
    controller.sendNotificationReports("all fine");
    ASSERT_EQ(mails(), 1);
    EXPECT_EQ(server->requests().last().form.value("EMAIL"), "c@x.com");
    EXPECT_EQ(server->requests().last().form.value("SUBJECT"), "Backup Status Report [" + kUser + "]");
    controller.setServices({});
}

TEST(NotificationReportsText, SpecialCharactersOfTheOlderForm) {
    EXPECT_EQ(NotificationReports::replcaeSpecialCharacters("a&b=c&&=="), "a%26b%3Dc%26%26%3D%3D");
    EXPECT_EQ(NotificationReports::replcaeSpecialCharacters("plain + 100%"), "plain + 100%");
}

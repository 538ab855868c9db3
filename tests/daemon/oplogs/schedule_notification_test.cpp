// Notification and e-mail report of scheduled jobs: the monitor's message, the
// settings that decide both, the report the server decodes, the cancelled-account
// limit, and the operation logs handing a finished scheduled job over.
#include <sys/stat.h>

#include <QDir>
#include <QJsonArray>
#include <mutex>

#include "common/platform/KeyedArchive.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/CaldrixScheduleLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/operations/CaldrixOperationDataModel.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::oplogs::CaldrixLogsDataModel;
using cx::oplogs::CaldrixScheduleLogsController;
using cx::oplogs::ClientOnlineLogController;
using cx::platform::Plist;
using cx::test::AccountSandbox;
using cx::test::WebFixture;

namespace {
const QString kMail = "/cgi-bin/Notify_email_caldrix";
const QString kUser = "ann+&=%@x.com";
const int kUid = 63021;

struct Sent {
    QJsonObject message;
    int code;
    QString to;
    bool monitor;
};
}  // namespace

class ScheduleNotificationTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        home = box.addUser("erin", kUid);
        box.setConsoleUser("erin");
        box.setKey("AccountWebServerAddress", server->baseUrl());
        box.setKey("InteractiveTraceFilePath", box.root + "/logs/interactive.log");
        for (const auto& [key, file] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"NotificationDetailsRootFilePath", "RootNotification.plist"},
                 {"UserDetailsPath", "UserDetails.plist"},
                 {"PlanFilePath", "Plan.txt"},
                 {"AccountTypeFilePath", "AccountType.txt"},
                 {"AccountCanceledFilePath", "AccountCanceled"},
                 {"EmailNotificationAccountCanceledFilePath", "EmailNotificationAccountCanceled.plist"}})
            box.setKey(key, box.root + "/app/%@/" + file);
        box.setKey("SchedulerSettingsFile", box.root + "/app/Schedules.archive");
        box.setKey("MonitorName", "CaldrixMonitor");
        box.setKey("MonitorExecPath", "/opt/cx-none/CaldrixMonitor");
        box.setKey("ApplicationFullName", "Caldrix Backup");
        QDir().mkpath(appUser());
        const QString base = home + "/.local/share/caldrix";
        QDir().mkpath(base + "/" + kUser);
        for (const QString& d : {home + "/.local", home + "/.local/share", base, base + "/" + kUser})
            ::chown(QFile::encodeName(d).constData(), kUid, kUid);
        settingsPath = base + "/" + kUser + "/NotificationDetails.plist";

        user = std::make_shared<CaldrixUserData>();
        user->setUserName(kUser);
        user->setMpcName("box&=+%");
        op = std::make_shared<CaldrixOperationDataModel>();
        op->setOperationType(0);
        op->setOperationDetailedType(0);
        op->setOperationStartType(1);
        op->setOperationNameForTrace("ScheduledOnlineBackup");
        logs.profile = "erin";
        logs.status = "Success";
        logs.operationDetailName = "Online backup";
        logs.operationTypeName = "Backup";
        logs.startTime = "12-17-2026 10:00:00";
        logs.endTime = "12-17-2026 10:05:00";
        logs.pathForDetailsLogFile = "/logs/session";
        stats.fileCountConsideredForEngine = 12;
        stats.fileCountSuccessForEngine = 9;
        stats.fileCountSyncForEngine = 2;
        stats.fileCountFailureForEngine = 1;
    }
    QString appUser() const { return box.root + "/app/" + kUser; }

    CaldrixScheduleLogsController::Host host() {
        CaldrixScheduleLogsController::Host h;
        h.isRunning = [this](const QString& name, const QString& u) {
            std::lock_guard g(mutex);
            asked << name + "/" + u;
            return monitorRunning;
        };
        h.launch = [this](const QString& path, const QString& u) {
            std::lock_guard g(mutex);
            launched << path + "/" + u;
            return true;
        };
        h.wait = [this](int ms) { waited += ms; };
        h.toMonitor = [this](const QJsonObject& m, int code, const QString& p) {
            std::lock_guard g(mutex);
            sent << Sent{m, code, p, true};
        };
        h.toClients = [this](const QJsonObject& m, int code, const QString& u) {
            std::lock_guard g(mutex);
            sent << Sent{m, code, u, false};
        };
        h.translate = [](const QString& e) { return e; };
        h.now = [] { return QDateTime(QDate(2026, 12, 17), QTime(12, 0)); };
        return h;
    }
    std::unique_ptr<CaldrixScheduleLogsController> make() {
        auto c = std::make_unique<CaldrixScheduleLogsController>(host());
        c->setUserObject(user);
        c->setOpDataModel(op);
        c->setOperationStatsModel(stats);
        c->setErrorDataModel(error);
        c->setLogsDataModel(&logs);
        return c;
    }
    void settings(const QVariantMap& m) {
        Plist::writeFile(settingsPath, m);
        ::chown(QFile::encodeName(settingsPath).constData(), kUid, kUid);
    }
    // Runs the job's end as the operation logs do.
    void finish(bool details = true, bool email = true, const QString& message = {}) {
        auto c = make();
        c->createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
        c->showScheduleLogsWithDetailsshouldDisplayEmailNotification(message, details, email);
    }
    QList<Sent> notifications() {
        std::lock_guard g(mutex);
        return sent;
    }
    int mails() const { return server->requestCount(kMail); }

    QString home, settingsPath;
    std::shared_ptr<CaldrixUserData> user;
    std::shared_ptr<CaldrixOperationDataModel> op;
    CaldrixLogsDataModel logs;
    CaldrixCoreOperationStatsModel stats;
    CaldrixOperationErrorDataModel error;
    std::mutex mutex;
    QStringList asked, launched;
    QList<Sent> sent;
    bool monitorRunning = true;
    int waited = 0;
};

TEST_F(ScheduleNotificationTest, TheMonitorGetsTheJobsNotification) {
    settings({{"desktopNotfnState", true}});
    Plist::writeFile(appUser() + "/UserDetails.plist",
                     QVariantMap{{"USEDQUOTASIZE", tarvexExtension::encryptedString("25.000000")}, {"TOTALQUOTASIZE", 100}});
    AccountSandbox::writeText(appUser() + "/Plan.txt", "Business\n");
    using cx::platform::KeyedArchive;
    const QDateTime later(QDate(2026, 12, 18), QTime(14, 5)), sooner(QDate(2026, 12, 17), QTime(13, 0));
    KeyedArchive::writeFile(box.root + "/app/Schedules.archive",
                            {{"Schedules", QVariantList{
                                  KeyedArchive::object("CaldrixScheduleItem", {{"profileName", "erin"}, {"caldrixUserName", kUser},
                                                                               {"frequency", 2}, {"scheduleTime", later}}),
                                  KeyedArchive::object("CaldrixScheduleItem", {{"profileName", "other"}, {"caldrixUserName", kUser},
                                                                               {"frequency", 2}, {"scheduleTime", sooner}}),
                                  KeyedArchive::object("CaldrixScheduleItem", {{"profileName", "erin"}, {"caldrixUserName", kUser},
                                                                               {"frequency", 0}, {"scheduleTime", sooner}})}}});
    finish(true, false);
    const auto out = notifications();
    ASSERT_EQ(out.size(), 1);
    EXPECT_TRUE(out[0].monitor);
    EXPECT_EQ(out[0].to, "erin");
    EXPECT_EQ(out[0].code, 1);
    EXPECT_EQ(out[0].message.value("type").toString(), "ShowDesktopNotification");
    const QJsonObject d = out[0].message.value("data").toObject();
    EXPECT_EQ(d.value("Username").toString(), kUser);
    EXPECT_EQ(d.value("PercentageQuota").toString(), "25");
    EXPECT_FALSE(d.value("UsedQuota").toString().isEmpty());
    EXPECT_EQ(d.value("AccountType").toString(), "Business");
    EXPECT_EQ(d.value("SuccessCount").toString(), "9");
    EXPECT_EQ(d.value("SyncFileCount").toString(), "2");
    EXPECT_EQ(d.value("TotalCount").toString(), "12");
    EXPECT_EQ(d.value("FailureCount").toString(), "1");
    EXPECT_EQ(d.value("SessionLogPath").toString(), "/logs/session");
    EXPECT_EQ(d.value("NextScheduledItem").toString(),
              CaldrixScheduleLogsController::scheduleTimeString(later, TvUtility::is24HourFormatEnabledRoot()));
    EXPECT_EQ(d.value("isLocalBackup"), QJsonValue(false));
    EXPECT_EQ(d.value("ShowDisableOption"), QJsonValue(true));
    EXPECT_FALSE(d.contains("ScheduledType"));
    EXPECT_TRUE(launched.isEmpty()) << "the monitor runs already";
    EXPECT_EQ(asked, QStringList{"CaldrixMonitor/erin"});
    EXPECT_EQ(waited, 0);

    // Not running: started as the console user, then the 5 s wait.
    monitorRunning = false;
    finish(true, false);
    ASSERT_FALSE(launched.isEmpty());
    EXPECT_EQ(launched.first(), "/opt/cx-none/CaldrixMonitor/erin");
    EXPECT_EQ(waited, 5000);
    EXPECT_EQ(notifications().size(), 2);
}

TEST_F(ScheduleNotificationTest, WhenTheNotificationIsShown) {
    struct Case {
        const char* name;
        QVariantMap settings;
        bool adminBlocked;
        QString console;
        int detailed, type, logsUpdateType;
        bool shown;
    };
    const QList<Case> cases = {
        {"switch on", {{"desktopNotfnState", 1}}, false, "erin", 0, 0, 0, true},
        {"switch off", {{"desktopNotfnState", 0}}, false, "erin", 0, 0, 0, false},
        {"no settings", {}, false, "erin", 0, 0, 0, false},
        {"update kind 4", {}, false, "erin", 0, 0, 4, true},
        {"administrator", {{"desktopNotfnState", 1}}, true, "erin", 0, 0, 0, false},
        {"login window", {{"desktopNotfnState", 1}}, false, "loginwindow", 0, 0, 0, false},
        {"nobody", {{"desktopNotfnState", 1}}, false, "", 0, 0, 0, false},
        {"restore: its own switch", {{"desktopNotfnState", 1}}, false, "erin", 2, 2, 0, false},
        {"restore on", {{"desktopNotfnStateOfRestore", true}}, false, "erin", 2, 2, 0, true},
        {"kind without a switch", {}, false, "erin", 3, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings(c.settings);
        Plist::writeFile(appUser() + "/RootNotification.plist", QVariantMap{{"adminNotificationEnableState", c.adminBlocked}});
        box.setConsoleUser(c.console);
        op->setOperationDetailedType(c.detailed);
        op->setOperationType(c.type);
        logs.LogsUpdateType = c.logsUpdateType;
        const auto before = notifications().size();
        finish(true, false);
        EXPECT_EQ(notifications().size() - before, c.shown ? 1 : 0);
    }
    EXPECT_TRUE(box.trace("daemon.log").contains("Desktop notification is blocked by Administrator for user " + kUser));
}

TEST_F(ScheduleNotificationTest, QuotaPercentageAndAccountKind) {
    struct Case {
        QVariant used, total;
        const char* percent;
    };
    for (const Case& c : {Case{0, 0, "0"}, Case{1, 3, "33"}, Case{1, 8, "13"}, Case{-5, 10, "0"}, Case{3, 0, "0"},
                          Case{QString("7.5"), QString("10"), "75"}}) {
        Plist::writeFile(appUser() + "/UserDetails.plist", QVariantMap{{"USEDQUOTASIZE", c.used}, {"TOTALQUOTASIZE", c.total}});
        const QJsonObject d = make()->constructDetailsforDesktopNotificationWindowForUser({}, false);
        EXPECT_EQ(d.value("PercentageQuota").toString(), c.percent) << c.used.toString().toStdString();
    }
    QFile::remove(appUser() + "/UserDetails.plist");
    QJsonObject d = make()->constructDetailsforDesktopNotificationWindowForUser("Skipped: no network", false);
    EXPECT_EQ(d.value("PercentageQuota").toString(), "0");
    EXPECT_FALSE(d.contains("AccountType"));
    EXPECT_FALSE(d.contains("SuccessCount"));
    EXPECT_EQ(d.value("ErrorMessage").toString(), "Skipped: no network");
    EXPECT_EQ(d.value("ShowDisableOption"), QJsonValue(true));
    AccountSandbox::writeText(appUser() + "/Plan.txt", "Personal");
    EXPECT_EQ(make()->isBusinessUser(kUser), 2);
    AccountSandbox::writeText(appUser() + "/AccountType.txt", "true");
    EXPECT_EQ(make()->isBusinessUser(kUser), 1);
}

TEST_F(ScheduleNotificationTest, MessagesGoWhereTheJobsStartSays) {
    auto c = make();
    const QJsonObject m{{"type", "x"}};
    struct Case {
        int start, code;
        int monitors, clients;
    };
    for (const Case& k : {Case{2, 1, 0, 0}, Case{1, 1, 1, 0}, Case{1, 37, 1, 1}, Case{0, 1, 1, 0}, Case{0, 10, 1, 0},
                          Case{0, 37, 0, 1}, Case{0, 5, 0, 0}}) {
        op->setOperationStartType(k.start);
        sent.clear();
        c->sendTCPMessageWithDatawithTypetoProfile(m, k.code, "erin");
        int monitors = 0, clients = 0;
        for (const Sent& s : notifications()) (s.monitor ? monitors : clients)++;
        EXPECT_EQ(monitors, k.monitors) << k.start << "/" << k.code;
        EXPECT_EQ(clients, k.clients) << k.start << "/" << k.code;
    }
}

TEST_F(ScheduleNotificationTest, WhenAnEmailIsDue) {
    struct Case {
        QVariant notifyMe;
        bool enabled;
        const char* status;
        quint64 considered;
        bool mailed;
    };
    const QList<Case> cases = {
        {0, true, "Success", 12, true},   {1, true, "Success", 12, false}, {1, true, "Success", 0, true},
        {1, true, "Failure", 12, true},   {2, true, "Failure", 0, false},  {QVariant(), true, "Success", 12, true},
        {0, false, "Failure", 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1 %2 %3 %4").arg(c.notifyMe.toString()).arg(c.enabled).arg(c.status).arg(c.considered).toStdString());
        QVariantMap s{{"emailEnableState", c.enabled ? 1 : 0}, {"emailIDs", "a@x.com"}};
        if (c.notifyMe.isValid()) s.insert("notifyMe", c.notifyMe);
        settings(s);
        logs.status = c.status;
        stats.fileCountConsideredForEngine = c.considered;
        const int before = mails();
        finish(true, true);
        EXPECT_EQ(mails() - before, c.mailed ? 1 : 0);
    }
    // Restores read their own keys; kinds without keys send nothing.
    settings({{"notifyMe", 0}, {"emailEnableState", 1}, {"emailIDs", "a@x.com"}});
    op->setOperationType(2);
    op->setOperationDetailedType(2);
    int before = mails();
    finish(true, true);
    EXPECT_EQ(mails(), before);
    settings({{"notifyMeOfRestore", 0}, {"emailEnableStateOfRestore", 1}, {"emailIDsOfRestore", "r@x.com"}});
    finish(true, true);
    ASSERT_EQ(mails(), before + 1);
    EXPECT_EQ(server->requests().last().form.value("SUBJECT"), "Restore Status Report [" + kUser + "]");
    op->setOperationDetailedType(4);
    finish(true, true);
    EXPECT_EQ(mails(), before + 1);
}

TEST_F(ScheduleNotificationTest, TheServerDecodesTheIntendedReport) {
    settings({{"notifyMe", 0}, {"emailEnableState", 1}, {"emailIDs", "a+1@x.com; b@y.com"}});
    logs.finalStatusStr = "Backup completed & checked = 100% + more";
    logs.fileCountInfoStr = "Files considered for backup: 12";
    finish(true, true);
    ASSERT_EQ(mails(), 1);
    const auto r = server->requests().last();
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.form.size(), 3);
    // Each separator character becomes a comma; nothing is collapsed.
    EXPECT_EQ(r.form.value("EMAIL"), "a+1@x.com,,b@y.com");
    EXPECT_EQ(r.form.value("SUBJECT"),
              "Backup Status Report [" + kUser + "][box&=+%] [Backed up file(s): 9 of 12] [Successful Backup]");
    const QString content = r.form.value("CONTENT");
    EXPECT_TRUE(content.startsWith("Dear Caldrix Backup User,\nRef: Username - " + kUser + " \nComputer name: box&=+%\n"))
        << content.toStdString();
    EXPECT_TRUE(content.contains("Backup set: Online backup_erin"));
    EXPECT_TRUE(content.contains("\nBackup completed & checked = 100% + more\n"));
    EXPECT_TRUE(content.contains("Files considered for backup: 12\n"));
    EXPECT_TRUE(content.contains("Backup start time: 12-17-2026 10:00:00 \n"));
    EXPECT_TRUE(content.contains("\nRegards,\nCaldrix Backup Support\n"));
    EXPECT_EQ(logs.scheduleEmailLogString, "Email notification has been sent to: a+1@x.com,,b@y.com");
    EXPECT_TRUE(box.trace("daemon.log").contains("Email notification has been sent to: a+1@x.com,,b@y.com"));

    // Subject without the backed-up count when nothing new went up.
    stats.fileCountSuccessForEngine = 0;
    logs.status = "Failure";
    EXPECT_EQ(make()->getEmailSubjectString(), "Backup Status Report [" + kUser + "][box&=+%] [Backup Failed]");
    op->setOperationType(1);
    op->setOperationDetailedType(10);
    EXPECT_EQ(make()->getEmailSubjectString(), "Express Backup Status Report [" + kUser + "][box&=+%] [Backup Failed]");
}

TEST_F(ScheduleNotificationTest, NoMailWhenBlockedRefusedOrNotAccepted) {
    settings({{"notifyMe", 0}, {"emailEnableState", 1}, {"emailIDs", "a@x.com"}});
    Plist::writeFile(appUser() + "/RootNotification.plist", QVariantMap{{"adminNotificationEnableState", true}});
    finish(true, true);
    EXPECT_EQ(mails(), 0);
    EXPECT_EQ(logs.scheduleEmailLogString, "Email notification is blocked by Administrator for user " + kUser);
    QFile::remove(appUser() + "/RootNotification.plist");

    // The server never accepts it: not reported as sent.
    logs.scheduleEmailLogString.clear();
    server->failNext(kMail, 3);
    finish(true, true);
    EXPECT_EQ(mails(), 3);
    EXPECT_TRUE(logs.scheduleEmailLogString.isEmpty());
    EXPECT_TRUE(box.trace("daemon.log").contains("Error in sending email notification"));

    // A proxy that fails the pinned check: no request at all.
    box.setKey("CertificateCheckServerAddress", server->baseUrl());
    box.setKey("PinnedRootCertificateName", "PinnedRootCertificate");
    writeProxySettings(1, silentPort(), 0, {}, {});
    finish(true, true);
    EXPECT_EQ(mails(), 3);
    EXPECT_TRUE(box.trace("daemon.log").contains("Prxoy Failure: failed to send email notifcation"));
}

TEST_F(ScheduleNotificationTest, ACancelledAccountGetsAtMostFiveMails) {
    settings({{"notifyMe", 0}, {"emailEnableState", 1}, {"emailIDs", "a@x.com"}});
    const QString counter = appUser() + "/EmailNotificationAccountCanceled.plist";
    // Reported cancelled by the job: the marker is written.
    error.setErrorCode(1001);
    finish(true, true);
    EXPECT_TRUE(QFileInfo::exists(appUser() + "/AccountCanceled"));
    EXPECT_TRUE(server->requests().last().form.value("CONTENT").contains("Contact Caldrix Backup support to re-activate"));
    EXPECT_EQ(Plist::readDictionary(counter).value("EmailNotificationCount").toInt(), 1);
    // Known cancelled only from the account record.
    error = CaldrixOperationErrorDataModel();
    Plist::writeFile(appUser() + "/UserInfo.plist", QVariantMap{{"accstat", "C"}});
    for (int i = 0; i < 6; ++i) finish(true, true);
    EXPECT_EQ(mails(), 5);
    EXPECT_EQ(Plist::readDictionary(counter).value("EmailNotificationCount").toInt(), 5);
    EXPECT_TRUE((box.allTraces() + box.trace("interactive.log")).contains("[ScheduledOnlineBackup] Not sending email Notification for cancelled account as limit of 5 reached"));
    // Active again: mails go out without counting.
    Plist::writeFile(appUser() + "/UserInfo.plist", QVariantMap{{"accstat", "Y"}});
    finish(true, true);
    EXPECT_EQ(mails(), 6);
    EXPECT_EQ(Plist::readDictionary(counter).value("EmailNotificationCount").toInt(), 5);
}

// The operation logs hand a finished scheduled job to the schedule-logs controller:
// the e-mail goes out and its line reaches the session log and its summary.
TEST_F(ScheduleNotificationTest, AFinishedScheduledJobIsReportedThroughItsLogs) {
    // No profile: the console user's settings; the desktop switch is off, so no monitor is started.
    QTemporaryDir dir;
    cx::oplogs::CaldrixOperationLogsController c;
    ClientOnlineLogController::setSummarySender([](const cx::oplogs::BackupSummary&) {});
    c.onlineLogController()->setUploader([](const cx::oplogs::SessionUploadRequest&) {
        return cx::oplogs::SessionUploadResult{true, {}};
    });
    op->setOperationDetailedType(8);
    op->setOperationType(1);
    c.setOperationContext({user, op, nullptr});
    c.setSessionLogsFolder(dir.path() + "/Logs");
    c.setSessionUploadFolder(dir.path() + "/SessionUpload");
    c.setFinalMessageSink([](const QVariantMap&) {});
    c.initializeLogsInfoWithUserDataprofileandOpdata(kUser, "", {});
    settings({{"notifyMeOfLocal", 0}, {"emailEnableStateOfLocal", 1}, {"emailIDsOfLocal", "l@x.com"}});
    c.updateTaskStartStatusInLogFiles(1);
    const QVariantMap stats{{"fileCountConsideredForEngine", 2}, {"fileCountSuccessForEngine", 2}};
    c.updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(
        0, {{"operationData", QVariantMap{{"statsData", stats}, {"completionStatus", 0}}}}, true);
    ClientOnlineLogController::waitForUploads(60000);
    ClientOnlineLogController::setSummarySender({});
    ASSERT_EQ(mails(), 1);
    EXPECT_EQ(server->requests().last().form.value("EMAIL"), "l@x.com");
    EXPECT_EQ(c.logsDataModel().scheduleEmailLogString, "Email notification has been sent to: l@x.com");
    const QString log = c.logsDataModel().pathForDetailsLogFile;
    EXPECT_TRUE(AccountSandbox::readBytes(log).contains("\n\nEmail notification has been sent to: l@x.com"));
    EXPECT_TRUE(AccountSandbox::readBytes(log + ".summary").endsWith("\n\nEmail notification has been sent to: l@x.com"));
}

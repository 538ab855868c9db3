// The backup summary to the web account against the maker-server stand-in:
// the fields the server decodes, the two senders, the proxy gate.
#include "daemon/oplogs/BackupSummary.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::oplogs::BackupSummary;
using cx::oplogs::ClientOnlineLogController;
using cx::test::WebFixture;

namespace {
const QString kScript = "/cgi-bin/caldrix_backup_summary.cgi";

BackupSummary sample() {
    BackupSummary s;
    s.user = "a+b c@x.com";
    s.password = "p&w=1%+ é";
    s.status = "S";
    s.backupType = "Network and external drive backup";
    s.quota = "12.5 MB";
    s.date = "2026-12-17 10:00:00";
    s.deviceName = "a&b=c";
    s.profile = "work";
    s.fileCount = 12;
    s.successCount = 9;
    s.failureCount = 1;
    s.existingCount = 2;
    return s;
}
}  // namespace

class BackupSummaryTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        box.setKey("AccountWebServerAddress", server->baseUrl());
        box.setKey("InteractiveTraceFilePath", box.root + "/logs/interactive.log");
    }
};

TEST(BackupSummaryTables, OperationTypesAndSetNames) {
    const QList<std::pair<QString, qint64>> types = {{"Backup", 1},  {"Schedule Backup", 2}, {"Restore", 3},
                                                     {"Search", 4},  {"Delete", 5},          {"Rename", 6},
                                                     {"Continuous Backup", 7}, {"Archive Cleanup", 8},
                                                     {"PutBack", 9}, {"Periodic Cleanup", 10}, {"Schedule Restore", 11},
                                                     {"Online backup", 0}, {"", 0}, {"backup", 0}};
    for (const auto& [text, number] : types) EXPECT_EQ(cx::oplogs::summaryOperationType(text), number) << text.toStdString();
    EXPECT_EQ(cx::oplogs::summaryBackupSetName("Online backup", "p"), "Online Backup_p");
    EXPECT_EQ(cx::oplogs::summaryBackupSetName("Network and external drive backup", "work"),
              "NetworkAndExternal Drive Backup_work");
    EXPECT_EQ(cx::oplogs::summaryBackupSetName("Local backup", "p"), "Backup_p");
}

TEST_F(BackupSummaryTest, TheServerDecodesEveryFieldIntact) {
    ASSERT_TRUE(cx::oplogs::sendBackupSummary(sample(), false));
    ASSERT_EQ(server->requestCount(kScript), 1);
    const auto r = server->requests().last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(r.header("User-Agent").startsWith("Caldrix"));
    EXPECT_EQ(r.form.value("username"), "a+b c@x.com");
    EXPECT_EQ(r.form.value("password"), "p&w=1%+ é");
    EXPECT_EQ(r.form.value("device_type"), "2");
    EXPECT_EQ(r.form.value("backup_status"), "S");
    EXPECT_EQ(r.form.value("backup_type"), "0");
    EXPECT_EQ(r.form.value("backup_quota"), "12.5 MB");
    EXPECT_EQ(r.form.value("backup_date"), "2026-12-17 10:00:00");
    EXPECT_EQ(r.form.value("device_name"), "a&b=c");
    EXPECT_EQ(r.form.value("backup_file_count"), "12");
    EXPECT_EQ(r.form.value("backup_success_file_count"), "9");
    EXPECT_EQ(r.form.value("backup_failure_file_count"), "1");
    EXPECT_EQ(r.form.value("existing_file_count"), "2");
    EXPECT_TRUE(r.form.value("os").startsWith("Mac OS X ")) << r.form.value("os").toStdString();
    EXPECT_EQ(r.form.value("backup_set_name"), "NetworkAndExternal Drive Backup_work");
    EXPECT_EQ(r.form.size(), 14);
    EXPECT_TRUE(r.body.contains("username=a%2Bb%20c%40x.com&"));
    // The reply is traced; the password never is.
    const QString traces = (box.allTraces() + box.trace("interactive.log"));
    EXPECT_TRUE(traces.contains("Sent backup status S dashboard response: ")) << traces.toStdString();
    EXPECT_FALSE(traces.contains("p&w=1")) << traces.toStdString();
}

TEST_F(BackupSummaryTest, SharedSenderAlwaysSaysTwoAndBlocksItsCaller) {
    cx::oplogs::OnlineLogController shared;
    shared.setProfileName("home");
    BackupSummary s = sample();
    EXPECT_TRUE(shared.sendDashboardInfoforUser(s.user, s.password, 2, "F", "Schedule Backup", s.quota, s.date, s.deviceName,
                                                1, 0, 1, 0));
    ASSERT_EQ(server->requestCount(kScript), 1) << "sent before the call returned";
    EXPECT_EQ(server->requests().last().form.value("backup_type"), "2");
    EXPECT_EQ(server->requests().last().form.value("backup_set_name"), "Backup_home");

    // The client sender looks its table up, on a thread of its own.
    ClientOnlineLogController client;
    client.setProfileName("home");
    EXPECT_TRUE(client.sendDashboardInfoforUser(s.user, s.password, 2, "C", "Schedule Backup", s.quota, s.date, s.deviceName,
                                                1, 0, 0, 0));
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(60000));
    ASSERT_EQ(server->requestCount(kScript), 2);
    EXPECT_EQ(server->requests().last().form.value("backup_type"), "2");
    EXPECT_EQ(server->requests().last().form.value("backup_status"), "C");
}

TEST_F(BackupSummaryTest, ServerErrorsAreRetriedAndOnlyTraced) {
    server->failNext(kScript, 2);
    EXPECT_TRUE(cx::oplogs::sendBackupSummary(sample(), false));
    EXPECT_EQ(server->requestCount(kScript), 3);
    server->failNext(kScript, 3);
    EXPECT_TRUE(cx::oplogs::sendBackupSummary(sample(), false)) << "any reply counts as done";
    EXPECT_EQ(server->requestCount(kScript), 6);
}

TEST_F(BackupSummaryTest, ARefusedProxyCheckSendsNothing) {
    // A proxy that has not passed the pinned check (no root pinned: the check fails).
    box.setKey("CertificateCheckServerAddress", server->baseUrl());
    box.setKey("PinnedRootCertificateName", "PinnedRootCertificate");
    writeProxySettings(1, silentPort(), 0, {}, {});
    EXPECT_FALSE(cx::oplogs::sendBackupSummary(sample(), true));
    EXPECT_FALSE(cx::oplogs::sendBackupSummary(sample(), false));
    EXPECT_EQ(server->requestCount(kScript), 0);
    const QString traces = (box.allTraces() + box.trace("interactive.log"));
    EXPECT_TRUE(traces.contains("Proxy Failure:Send dashboard response failed")) << traces.toStdString();
    EXPECT_TRUE(traces.contains("Proxy Failure:Send dashboard info for user failed"));
}

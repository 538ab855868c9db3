// Logs of jobs that did not run, and the job summary of the older execution path.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/ActivityLog.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/OlderPathJobSummary.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

using Logs = cx::oplogs::CaldrixOperationLogsController;
using cx::oplogs::OlderPathJob;
using cx::oplogs::OlderPathJobSummary;
using cx::oplogs::ScheduleItemFields;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class NullSender : public CaldrixOperationMessageSender {
public:
    void sendToApplications(const QJsonObject& m, const QString&) override { sent << m; }
    void sendToMonitors(const QJsonObject& m, const QString&) override { sent << m; }
    QList<QJsonObject> sent;
};

struct Notice {
    QString message;
    bool details, email;
};

class SkippedJobs : public ::testing::Test {
protected:
    std::unique_ptr<Logs> make() {
        auto c = std::make_unique<Logs>();
        c->setOperationContext({nullptr, nullptr, sender});
        c->setSessionLogsFolder(dir.path() + "/Logs");
        c->setSessionUploadFolder(dir.path() + "/SessionUpload");
        c->onlineLogController()->setUploader([](const cx::oplogs::SessionUploadRequest&) { return cx::oplogs::SessionUploadResult{true, {}}; });
        c->setFinalMessageSink([this](const QVariantMap& m) { finals << m; });
        c->setScheduleNoticeHook([this](const QString& m, bool d, bool e) { notices.append({m, d, e}); });
        return c;
    }
    QString day() const { return dir.path() + "/Logs/LOGXML/" + QDate::currentDate().toString("MM-dd-yyyy") + ".xml"; }
    QTemporaryDir dir;
    std::shared_ptr<NullSender> sender = std::make_shared<NullSender>();
    QList<QVariantMap> finals;
    QList<Notice> notices;
};

TEST_F(SkippedJobs, SkippedScheduledBackupLeavesSkippedLogsAndNoCompletionMessage) {
    auto c = make();
    ScheduleItemFields item{"", "ann: scheduled at 10:00", "", 0, 0};
    c->displayScheduleLogsanderrorshouldAddViewLogs(item, "Scheduled backup skipped as another backup was in progress", true);
    ASSERT_TRUE(cx::oplogs::ClientOnlineLogController::waitForUploads(10000));
    EXPECT_EQ(c->logsDataModel().status, "Skipped");
    EXPECT_EQ(c->logsDataModel().statusCode, 6);
    EXPECT_EQ(c->logsDataModel().opCode, 2);
    const QString log = c->logsDataModel().pathForDetailsLogFile;
    ASSERT_FALSE(log.isEmpty());
    const QString summary = QString::fromUtf8(readAll(log + ".summary"));
    EXPECT_FALSE(summary.contains("Start Time")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("Online backup operation skipped.")) << summary.toStdString();
    const auto records = cx::activitylog::readDayFile(day());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1) << "no in-progress record";
    EXPECT_EQ(records->first().value("status"), "Skipped");
    EXPECT_EQ(records->first().value("uname"), "ann");
    EXPECT_TRUE(finals.isEmpty()) << "no completion message";
    EXPECT_TRUE(notices.isEmpty()) << "a skipped job is not notified";
}

TEST_F(SkippedJobs, JobThatDidNotStartAndNoticeOnlyCalls) {
    auto c = make();
    c->displayScheduleLogsanderrorshouldAddViewLogs({"", "ann", "", 0, 1}, "", true);
    ASSERT_TRUE(cx::oplogs::ClientOnlineLogController::waitForUploads(10000));
    EXPECT_EQ(c->logsDataModel().status, "Failure");
    EXPECT_EQ(c->logsDataModel().opCode, 14);
    EXPECT_TRUE(c->logsDataModel().finalStatusStr.contains("Unable to continue the backup operation.\nReason: There are no files to backup."));
    const auto records = cx::activitylog::readDayFile(day());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1) << "the in-progress record was removed";
    EXPECT_TRUE(finals.isEmpty());
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].details && notices[0].email);

    // Without the flag only the notice, without details or e-mail, and no files.
    QTemporaryDir other;
    auto n = make();
    n->setSessionLogsFolder(other.path() + "/Logs");
    n->displayScheduleLogsanderrorshouldAddViewLogs({"", "ann", "", 0, 0}, "could not start", false);
    ASSERT_EQ(notices.size(), 2);
    EXPECT_EQ(notices[1].message, "could not start");
    EXPECT_FALSE(notices[1].details || notices[1].email);
    EXPECT_FALSE(QFileInfo::exists(other.path() + "/Logs"));
}

TEST(SkippedJobCodes, ErrorCodesOperationDataAndScheduleUser) {
    const cx::oplogs::Translate en = [](const QString& e) { return e; };
    const std::pair<const char*, qint64> table[] = {{"The Account has been BLOCKED", 1006},
                                                    {"account has been expired", 1001},
                                                    {"password mismatch and account has been blocked", 0},
                                                    {"No space left on device", 1010},
                                                    {"protocol version mismatch", 1003},
                                                    {"something else", 0}};
    for (const auto& [text, code] : table) EXPECT_EQ(cx::oplogs::errorCodeBasedOnErrorDescription(text, en), code) << text;
    Logs c;
    struct Case { int sch, backup, type, detailed; };
    for (const Case& k : {Case{1, 0, 2, 2}, Case{0, 0, 0, 0}, Case{0, 1, 1, 8}, Case{0, 2, 0, 1}, Case{0, 3, 1, 10}}) {
        const auto d = c.setOperationForSchandDetailType(k.sch, k.backup);
        EXPECT_EQ(d->operationType(), k.type);
        EXPECT_EQ(d->operationDetailedType(), k.detailed);
        EXPECT_EQ(d->operationStartType(), 1);
    }
    EXPECT_EQ(c.setOperationForCDP()->operationStartType(), 2);
    EXPECT_EQ(c.setOperationForCDP()->operationNameForTrace(), "OnlineBackup");
}

struct Written {
    QStringList scheduled;
    QMap<QString, QString> files;
    QList<std::pair<QJsonObject, int>> sent;
};

OlderPathJobSummary summaryFor(Written& w, qint64 inSync = 0) {
    cx::oplogs::OlderPathServices s;
    s.scheduledLog = [&w](const QString& l) { w.scheduled << l; };
    s.sessionFile = [&w](const QString& t, const QString& p) { w.files[p] += t + "\n"; };
    s.filesInSync = [inSync] { return inSync; };
    s.typeOfUser = [](const QString&) { return 0; };
    s.send = [&w](const QJsonObject& m, int tag, bool) { w.sent.append({m, tag}); };
    return OlderPathJobSummary(s);
}

TEST(OlderPathSummary, CountsAreNormalisedAndWrittenOnce) {
    Written w;
    auto summary = summaryFor(w, 2);
    OlderPathJob job;
    job.mSessionFilePath = "/logs/s";
    job.mTotalFileCount = 20;
    job.mSuccessCount = 25;  // above the total
    job.mVerificationFailedCount = 3;
    job.mFailureCount = 9;
    summary.logFileTransferCounts(job);
    EXPECT_EQ(job.mSuccessCount, 17);  // the total less the verification failures
    EXPECT_EQ(job.mFailureCount, 1);   // 20 - 17 - 2
    const QString sum = w.files.value("/logs/s.summary");
    EXPECT_TRUE(sum.contains("Files considered for backup: 20 ")) << sum.toStdString();
    EXPECT_TRUE(sum.contains("Files already present* in your account: 2 "));
    EXPECT_TRUE(sum.contains("Files backed up now: 17, Size: "));
    EXPECT_TRUE(sum.contains("Files failed to backup: 1 "));
    EXPECT_TRUE(sum.contains("failed verification -- update retained"));
    EXPECT_TRUE(w.scheduled.contains("Files already present in your account: 2 "));
    const auto before = w.files;
    const qsizetype lines = w.scheduled.size();
    summary.logFileTransferCounts(job);
    EXPECT_EQ(w.files, before);
    EXPECT_EQ(w.scheduled.size(), lines);

    Written m;
    auto maintenance = summaryFor(m, 1);
    OlderPathJob j2;
    j2.mSessionFilePath = "/logs/t";
    j2.mTotalFileCount = 10;
    j2.mSuccessCount = 10;
    j2.mVerificationFailedCount = 3;
    j2.mFailureCount = 2;
    j2.mAccountUnderMaintananceErrFlag = true;
    maintenance.logFileTransferCounts(j2);
    EXPECT_EQ(j2.mSuccessCount, 7);
    EXPECT_FALSE(m.files.value("/logs/t.summary").contains("already present"));
    EXPECT_FALSE(m.files.value("/logs/t.summary").contains("failed to backup"));

    summary.logoutStr(job);
    summary.logoutStr(job);
    EXPECT_EQ(w.scheduled.count("ann has logged out") + w.scheduled.filter("has logged out").size(), 0) << "no signed-in user";
    OlderPathJob j3;
    j3.signedInUser = "ann";
    summary.logoutStr(j3);
    summary.logoutStr(j3);
    EXPECT_EQ(w.scheduled.filter("ann has logged out").size(), 1);
}

TEST(OlderPathSummary, EndOfJobMessages) {
    Written w;
    auto summary = summaryFor(w);
    OlderPathJob job;
    job.CurrentSchedulerUser = "ann";
    job.consoleProfileUser = "ann";
    job.ScheduleOpType = "Backup";
    summary.closeBackupProgressWindow(job);
    QStringList types;
    for (const auto& [m, tag] : w.sent) types << QString("%1/%2").arg(m.value("type").toString()).arg(tag);
    EXPECT_EQ(types, QStringList({"Progress/100", "Progress/100", "ScheduledBackupStatus/4", "SetResumeState/8"}));
    EXPECT_EQ(w.sent[0].first.value("State").toString(), "Success");
    EXPECT_TRUE(job.shouldSendScheduleProgress);
    w.sent.clear();
    job.mISCDPBackupRunning = true;
    summary.closeBackupProgressWindow(job);
    ASSERT_EQ(w.sent.size(), 1);
    EXPECT_EQ(w.sent[0].first.value("data").toObject().value("message").toString(), "Terminate");
}

}  // namespace

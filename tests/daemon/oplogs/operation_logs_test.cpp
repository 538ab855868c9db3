// The logs of one operation, driven the way the pipeline drives them, with the
// folders in a temporary place: session log and its companions, activity
// records, messages, the session upload and its safety against planted links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <mutex>

#include "common/ActivityLog.h"
#include "common/platform/Plist.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/oplogs/BackupSummary.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/operations/CaldrixOperationDataModel.h"

using Logs = cx::oplogs::CaldrixOperationLogsController;
using cx::oplogs::ClientOnlineLogController;
using cx::oplogs::SessionUploadRequest;
using cx::oplogs::SessionUploadResult;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Sender : public CaldrixOperationMessageSender {
public:
    void sendToApplications(const QJsonObject& m, const QString&) override { add(m, false); }
    void sendToMonitors(const QJsonObject& m, const QString&) override { add(m, true); }
    QList<std::pair<QJsonObject, bool>> sent() const {
        std::lock_guard g(mutex_);
        return sent_;
    }

private:
    void add(const QJsonObject& m, bool monitor) {
        std::lock_guard g(mutex_);
        sent_.append({m, monitor});
    }
    mutable std::mutex mutex_;
    QList<std::pair<QJsonObject, bool>> sent_;
};

// Records what each upload would send: the list and the staged files.
struct Uploads {
    std::mutex mutex;
    QList<QMap<QString, QByteArray>> staged;  // list line -> bytes
    QList<SessionUploadRequest> requests;
    QString failWith;
    cx::oplogs::SessionUploader uploader() {
        return [this](const SessionUploadRequest& r) {
            QMap<QString, QByteArray> files;
            for (const QByteArray& line : readAll(r.listFile).split('\n'))
                if (!line.isEmpty()) files.insert(QString::fromUtf8(line), readAll(r.sourceFolder + QString::fromUtf8(line)));
            std::lock_guard g(mutex);
            staged << files;
            requests << r;
            return SessionUploadResult{failWith.isEmpty(), failWith};
        };
    }
};

struct Op {
    int type = 0, detailed = 0, start = 0;
};

class OperationLogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ClientOnlineLogController::setSummarySender([this](const cx::oplogs::BackupSummary& s) {
            std::lock_guard g(finalMutex);
            summaries << s;
        });
    }
    void TearDown() override { ClientOnlineLogController::setSummarySender({}); }

    std::unique_ptr<Logs> make(Op op, const QVariantMap& request = {}) {
        auto c = std::make_unique<Logs>();
        user = std::make_shared<CaldrixUserData>();
        user->setUserName("ann");
        user->setMpcName("annsbox");
        user->setEncodedPwd("enc");
        data = std::make_shared<CaldrixOperationDataModel>();
        data->setOperationType(op.type);
        data->setOperationDetailedType(op.detailed);
        data->setOperationStartType(op.start);
        data->setRestoreDestinationPath("/tmp/restored");
        c->setOperationContext({user, data, sender});
        c->setSessionLogsFolder(logs());
        c->setSessionUploadFolder(uploadRoot());
        c->onlineLogController()->setUploader(uploads.uploader());
        c->setFinalMessageSink([this](const QVariantMap& m) {
            std::lock_guard g(finalMutex);
            finals << m;
        });
        c->initializeLogsInfoWithUserDataprofileandOpdata("ann", "", request);
        return c;
    }
    static QVariantMap completion(quint64 considered, quint64 done, quint64 failed = 0) {
        QVariantMap stats{{"fileCountConsideredForEngine", considered},
                          {"fileCountSuccessForEngine", done},
                          {"fileCountFailureForEngine", failed},
                          {"totalBackedUpFileSizeForEngine", done * 100}};
        return {{"type", "operationProgress"},
                {"operationData", QVariantMap{{"statsData", stats}, {"completionStatus", 0}, {"errorData", QVariantMap{}}}}};
    }
    QString logs() const { return dir.path() + "/Logs"; }
    QString uploadRoot() const { return dir.path() + "/SessionUpload"; }
    QString day() const { return logs() + "/LOGXML/" + QDate::currentDate().toString("MM-dd-yyyy") + ".xml"; }
    QList<cx::activitylog::Record> records(const QString& path) const {
        return cx::activitylog::readDayFile(path).value_or(QList<cx::activitylog::Record>());
    }
    static QString line(const QString& path) { return QString(" [Backup] [10:00:00 AM] File: %1 File size: 1 KB").arg(path); }

    QTemporaryDir dir;
    std::shared_ptr<Sender> sender = std::make_shared<Sender>();
    std::shared_ptr<CaldrixUserData> user;
    std::shared_ptr<CaldrixOperationDataModel> data;
    Uploads uploads;
    std::mutex finalMutex;
    QList<QVariantMap> finals;
    QList<cx::oplogs::BackupSummary> summaries;
};

TEST_F(OperationLogsTest, OnlineBackupLeavesEveryLogAndOneCompletedRecord) {
    auto c = make({0, 0, 0});
    c->updateTaskStartStatusInLogFiles(0);
    // In progress: one in-progress record and the monitor told.
    auto recs = records(day());
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].value("status"), "In Progress");
    EXPECT_EQ(recs[0].value("optype"), "1");
    ASSERT_FALSE(sender->sent().isEmpty());
    EXPECT_EQ(sender->sent().first().first.value("type").toString(), "InProgressLog");
    EXPECT_TRUE(sender->sent().first().second);
    EXPECT_EQ(sender->sent().first().first.value("data").toObject().value("Status").toString(), "In Progress");

    for (const char* f : {"/home/a/1.txt", "/home/a/2.txt", "/home/a/3.txt"}) c->updateProgressInLogsFileWithMsgisErrorisFlush(line(f), false, false);
    c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(3, 3), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));

    const QString log = c->logsDataModel().pathForDetailsLogFile;
    EXPECT_TRUE(log.startsWith(logs() + "/Backup/"));
    EXPECT_TRUE(QFileInfo(log).fileName().contains(QRegularExpression("^\\d\\d-\\d\\d-\\d{4}-\\d\\d-\\d\\d-\\d\\d$")));
    const QString text = QString::fromUtf8(readAll(log));
    EXPECT_TRUE(text.contains("\nUsername: ann")) << text.toStdString();
    EXPECT_TRUE(text.contains("\n\nBackup set: Online backup_\nOperation type: Interactive online backup"));
    EXPECT_TRUE(text.contains("File: /home/a/2.txt"));
    EXPECT_TRUE(text.contains("\nEnd time: "));
    EXPECT_TRUE(text.contains("Bandwidth throttle value: 100"));
    EXPECT_TRUE(text.endsWith("\n --------------------------------------------------\n\n"));
    EXPECT_TRUE(QFileInfo::exists(log + "_info"));
    EXPECT_TRUE(QString::fromUtf8(readAll(log + ".summary")).contains("Files considered for backup: 3"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(logs() + "/Backup").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    recs = records(day());
    ASSERT_EQ(recs.size(), 1) << "the in-progress record is gone";
    EXPECT_EQ(recs[0].value("status"), "Success");
    EXPECT_EQ(recs[0].value("optype"), "1");
    EXPECT_EQ(recs[0].value("files"), "3");
    EXPECT_EQ(recs[0].value("backedupfiles"), "3");
    EXPECT_EQ(recs[0].value("mpc"), "annsbox");
    EXPECT_EQ(recs[0].value("logfile"), log);
    EXPECT_EQ(recs[0].value("content").split("!!!").indexOf(QRegularExpression("^Start time: .*")), 7);

    ASSERT_EQ(finals.size(), 1);
    const QVariantMap op = finals[0].value("operationData").toMap();
    EXPECT_EQ(op.value("statsData").toMap().value("operationStatus").toString(), "Success");
    EXPECT_EQ(op.value("statsData").toMap().value("fileCountSuccessForEngine").toLongLong(), 3);
    EXPECT_EQ(op.value("shouldShowDisplaySummary").toString(), "1");
    EXPECT_EQ(sender->sent().last().first.value("data").toObject().value("Status").toString(), "Success");

    // The upload: the day's records with a root, and the operation's session file.
    ASSERT_EQ(uploads.staged.size(), 1);
    const auto staged = uploads.staged[0];
    ASSERT_EQ(staged.size(), 2) << QStringList(staged.keys()).join(',').toStdString();
    const QString dailyKey = staged.firstKey().contains("/log/") ? staged.lastKey() : staged.firstKey();
    EXPECT_TRUE(dailyKey.startsWith("/annsbox/"));
    EXPECT_TRUE(staged.value(dailyKey).startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?><records>"));
    EXPECT_TRUE(cx::activitylog::parseDocument(staged.value(dailyKey)).has_value());
    const QString opKey = staged.firstKey().contains("/log/") ? staged.firstKey() : staged.lastKey();
    EXPECT_TRUE(staged.value(opKey).contains("File: /home/a/3.txt File size: 1 KB\r\n"));
    EXPECT_EQ(recs[0].value("lpath"), QFileInfo(opKey).fileName());
    EXPECT_EQ(uploads.requests[0].serverPath, "/backup_restore_logs_do_not_delete/");
    const QString folder = uploadRoot() + "/annsbox";
    EXPECT_TRUE(QFileInfo::exists(folder + "/BackupTime.txt"));
    const QVariantMap counts = cx::platform::Plist::readDictionary(folder + "/FileCountInfo.plist");
    EXPECT_EQ(counts.value("opType").toString(), "Online backup");
    EXPECT_EQ(counts.value("SuccessCount").toString(), "3");
    EXPECT_FALSE(counts.contains("FailureCount"));
    EXPECT_TRUE(QDir(folder).entryList({"TEMP*"}, QDir::Dirs).isEmpty());
}

TEST_F(OperationLogsTest, LocalBackupRestoreAndContinuousProtectionRecords) {
    auto local = make({1, 8, 0});
    local->updateTaskStartStatusInLogFiles(1);
    local->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(2, 2), true);
    auto restore = make({2, 2, 0});
    restore->updateTaskStartStatusInLogFiles(2);
    restore->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(2, 2), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    auto recs = records(day());
    ASSERT_EQ(recs.size(), 2);
    EXPECT_EQ(recs[0].value("optype"), "13");
    EXPECT_EQ(recs[0].value("content").split("!!!").indexOf(QRegularExpression("^Start time: .*")), 8);
    EXPECT_EQ(recs[1].value("optype"), "3");
    EXPECT_TRUE(restore->logsDataModel().pathForDetailsLogFile.startsWith(logs() + "/Restore/"));

    // Two protection runs on one day: one record, the day log holds the second run first, no message.
    const int before = sender->sent().size();
    const QString cdpDay = logs() + "/LOGXML/" + QDate::currentDate().toString("MM-dd-yyyy") + "_cdp.xml";
    QString dayLog;
    for (int run = 1; run <= 2; ++run) {
        auto cdp = make({0, 0, 2});
        cdp->updateTaskStartStatusInLogFiles(0);
        cdp->updateProgressInLogsFileWithMsgisErrorisFlush(line(QString("/home/a/run%1").arg(run)), false, false);
        cdp->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
        dayLog = cdp->logsDataModel().pathForDetailsLogFile;
    }
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_EQ(sender->sent().size(), before);
    EXPECT_TRUE(finals.size() == 2) << "protection runs send no completion";
    recs = records(cdpDay);
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].value("optype"), "7");
    EXPECT_TRUE(QFileInfo(dayLog).fileName().startsWith(" ") && dayLog.endsWith("-00-00-00"));
    const QString text = QString::fromUtf8(readAll(dayLog));
    ASSERT_GE(text.indexOf("run1"), 0);
    EXPECT_LT(text.indexOf("run2"), text.indexOf("run1"));
    EXPECT_EQ(text.count("Start time:"), 2);
    EXPECT_EQ(records(day()).size(), 2) << "no in-progress record of protection runs";
}

TEST_F(OperationLogsTest, RetainedPathsLeaveTheSessionLogInBatches) {
    auto c = make({0, 0, 0});
    c->updateTaskStartStatusInLogFiles(0);
    QStringList retained;
    for (int i = 0; i < 9; ++i) {
        retained << QString("/home/a/r%1").arg(i);
        c->updateProgressInLogsFileWithMsgisErrorisFlush(line(retained.last()), false, i == 8);
    }
    c->updateProgressInLogsFileWithMsgisErrorisFlush(line("/home/a/r1-longer"), false, false);
    c->removeSuccessFileEntries(retained);
    c->updateProgressInLogsFileWithMsgisErrorisFlush(line("/home/a/keep"), false, false);
    const QString log = c->logsDataModel().pathForDetailsLogFile;
    EXPECT_TRUE(readAll(log).contains("File: /home/a/r3 File size")) << "nine paths stay until completion";
    c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(11, 11), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    const QByteArray text = readAll(log);
    for (const QString& p : retained) EXPECT_FALSE(text.contains(("File: " + p + " File size").toUtf8())) << p.toStdString();
    EXPECT_TRUE(text.contains("File: /home/a/r1-longer File size")) << "a longer path with the same beginning stays";
    EXPECT_TRUE(text.contains("File: /home/a/keep File size"));
}

TEST_F(OperationLogsTest, PlantedLinksAreRefused) {
    const QString outside = dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(logs()));
    ASSERT_TRUE(QFile::link(outside, logs() + "/LOGXML"));
    ASSERT_TRUE(QDir().mkpath(uploadRoot()));
    ASSERT_TRUE(QFile::link(outside, uploadRoot() + "/Int"));
    // A failed upload that is a link to a root-only file.
    const QString secret = dir.path() + "/secret";
    {
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("root only");
    }
    ASSERT_TRUE(QFile::setPermissions(secret, QFile::ReadOwner));
    ASSERT_TRUE(QDir().mkpath(uploadRoot() + "/annsbox/FailedUploads"));
    ASSERT_TRUE(QFile::link(secret, uploadRoot() + "/annsbox/FailedUploads/planted.txt"));

    auto c = make({0, 0, 0});
    c->updateTaskStartStatusInLogFiles(0);
    c->updateProgressInLogsFileWithMsgisErrorisFlush(line("/home/a/1"), false, false);
    c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_TRUE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
    ASSERT_EQ(uploads.staged.size(), 1);
    for (auto it = uploads.staged[0].cbegin(); it != uploads.staged[0].cend(); ++it) {
        EXPECT_FALSE(it.key().contains("planted")) << it.key().toStdString();
        EXPECT_NE(it.value(), "root only");
    }
    EXPECT_EQ(readAll(secret), "root only");
    EXPECT_FALSE(QFileInfo(uploadRoot() + "/annsbox/FailedUploads/planted.txt").isSymLink());
    // The session log itself was still written.
    EXPECT_TRUE(QFileInfo::exists(c->logsDataModel().pathForDetailsLogFile));
}

TEST_F(OperationLogsTest, SessionUploadFolderReplacedByALinkGetsNothing) {
    const QString outside = dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, uploadRoot()));
    auto c = make({0, 0, 0});
    c->updateTaskStartStatusInLogFiles(0);
    c->updateProgressInLogsFileWithMsgisErrorisFlush(line("/home/a/1"), false, false);
    c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_TRUE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
    EXPECT_TRUE(uploads.staged.isEmpty());
    EXPECT_EQ(records(day()).size(), 1) << "the activity record does not depend on the upload";
    EXPECT_EQ(records(day()).first().value("lpath"), "No File");
}

TEST_F(OperationLogsTest, DeviceNamesThatAreNoPlainNameGetNoUploadFolder) {
    for (const QString& name : {QString(".."), QString("../.."), QString("x/y"), QString("/"), QString("cr\rlf")}) {
        const QString keep = dir.path() + "/keep.txt";
        {
            QFile f(keep);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("keep");
        }
        auto c = make({0, 0, 0});
        user->setMpcName(name);
        c->updateTaskStartStatusInLogFiles(0);
        c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
        ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
        EXPECT_TRUE(uploads.staged.isEmpty()) << name.toStdString();
        EXPECT_EQ(readAll(keep), "keep") << name.toStdString();
        EXPECT_TRUE(QDir(dir.path()).entryList({"BAckup_01.txt", "TEMP*", "BackupTime.txt"}).isEmpty()) << name.toStdString();
        EXPECT_TRUE(QDir(uploadRoot()).entryList({"BAckup_01.txt", "TEMP*", "BackupTime.txt"}).isEmpty()) << name.toStdString();
    }
}

TEST_F(OperationLogsTest, FailedUploadWaitsForTheNextAndLeftoverStagingIsCleared) {
    uploads.failWith = "cxzeb error: Connection Refused by peer";
    auto first = make({0, 0, 0});
    first->updateTaskStartStatusInLogFiles(0);
    first->updateProgressInLogsFileWithMsgisErrorisFlush(line("/home/a/first"), false, false);
    first->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_EQ(uploads.staged.size(), 2) << "two attempts";
    const QString failed = uploadRoot() + "/annsbox/FailedUploads";
    ASSERT_EQ(QDir(failed).entryList(QDir::Files).size(), 1);

    // Two leftovers stay, a third clears them all.
    ASSERT_TRUE(QDir().mkpath(uploadRoot() + "/annsbox/TEMP1"));
    ASSERT_TRUE(QDir().mkpath(uploadRoot() + "/annsbox/TEMP2"));
    uploads.failWith.clear();
    auto second = make({0, 0, 0});
    second->updateTaskStartStatusInLogFiles(0);
    second->updateProgressInLogsFileWithMsgisErrorisFlush(line("/home/a/second"), false, false);
    second->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    ASSERT_EQ(uploads.staged.size(), 3);
    EXPECT_EQ(uploads.staged[2].size(), 3) << "daily file, this operation's file and the earlier failed one";
    EXPECT_FALSE(QFileInfo::exists(failed));
    EXPECT_EQ(QDir(uploadRoot() + "/annsbox").entryList({"TEMP*"}, QDir::Dirs).size(), 2);
    ASSERT_TRUE(QDir().mkpath(uploadRoot() + "/annsbox/TEMP3"));
    auto third = make({0, 0, 0});
    third->updateTaskStartStatusInLogFiles(0);
    third->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_TRUE(QDir(uploadRoot() + "/annsbox").entryList({"TEMP*"}, QDir::Dirs).isEmpty());

    // An error outside the list drops the files.
    uploads.failWith = "some other failure";
    auto fourth = make({0, 0, 0});
    fourth->updateTaskStartStatusInLogFiles(0);
    fourth->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(1, 1), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_FALSE(QFileInfo::exists(failed));
}

TEST_F(OperationLogsTest, NotXmlDayFileIsKeptAndMissingSettingsGiveDefaults) {
    ASSERT_TRUE(QDir().mkpath(logs() + "/LOGXML"));
    {
        QFile f(day());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not xml at all");
    }
    auto c = make({0, 0, 1});
    EXPECT_EQ(c->getBandwidthThrottleVale(), "100");
    EXPECT_EQ(c->getCutOfTime(), "");
    c->updateTaskStartStatusInLogFiles(0);
    c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(0, 0), true);
    ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
    EXPECT_EQ(c->logsDataModel().status, "Failure");
    const QStringList aside = QDir(logs() + "/LOGXML").entryList({"*.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(logs() + "/LOGXML/" + aside.first()), "not xml at all");
    const auto recs = records(day());
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].value("optype"), "2");
    EXPECT_TRUE(c->logsDataModel().finalStatusStr.contains("There are no files to backup."));
}

TEST(OperationCodes, TableAndNames) {
    struct Case {
        int detailed, type, start;
        qint64 code;
    };
    for (const Case& c : {Case{1, 0, 0, 23}, Case{1, 0, 1, 24}, Case{0, 0, 0, 1}, Case{0, 0, 3, 1}, Case{0, 0, 1, 2},
                          Case{2, 2, 0, 3}, Case{10, 1, 0, 19}, Case{10, 1, 1, 20}, Case{8, 1, 0, 13}, Case{13, 3, 0, 21},
                          Case{11, 3, 0, 15}, Case{2, 2, 1, 11}, Case{8, 1, 1, 14}, Case{0, 0, 2, 7}, Case{11, 3, 1, 12}})
        EXPECT_EQ(cx::oplogs::operationCodeFor(c.detailed, c.type, c.start), c.code) << c.detailed << c.type << c.start;
    EXPECT_EQ(cx::oplogs::getOpName(17), "");
    EXPECT_EQ(cx::oplogs::getOpName(24), "Network and external drive scheduled Backup");
    EXPECT_EQ(cx::oplogs::getOpName(1), "Online backup");
    EXPECT_EQ(cx::oplogs::getOpName(99), "");
}

}  // namespace

// Only an online backup that protection did not start, of an account not on the
// rsync server, sends its summary; with the status letter and the logs' texts.
TEST_F(OperationLogsTest, OnlineBackupsSendTheirSummaryOnce) {
    struct Case {
        Op op;
        int serverType;
        quint64 failed;
        const char* letter;  // nullptr: none sent
    };
    for (const Case& k : {Case{{0, 0, 0}, 0, 0, "S"}, Case{{0, 0, 1}, 1, 3, "F"}, Case{{0, 0, 0}, 3, 0, nullptr},
                          Case{{0, 0, 2}, 0, 0, nullptr}, Case{{1, 8, 0}, 0, 0, nullptr}, Case{{2, 2, 0}, 0, 0, nullptr}}) {
        SCOPED_TRACE(k.op.type * 100 + k.op.start * 10 + k.serverType);
        summaries.clear();
        auto c = make(k.op);
        user->setServerType(k.serverType);
        user->setPassword("clear pw");
        c->updateTaskStartStatusInLogFiles(k.op.type);
        c->updateCompleteStatusInInLogFileswithStatusDatashouldShowDesktopEmailNotifications(0, completion(4, 4 - k.failed, k.failed), true);
        ASSERT_TRUE(ClientOnlineLogController::waitForUploads(10000));
        std::lock_guard g(finalMutex);
        if (!k.letter) {
            EXPECT_TRUE(summaries.isEmpty());
            continue;
        }
        ASSERT_EQ(summaries.size(), 1);
        const auto& s = summaries[0];
        EXPECT_EQ(s.user, "ann");
        EXPECT_EQ(s.password, "clear pw");
        EXPECT_EQ(s.deviceType, 2);
        EXPECT_EQ(s.status, k.letter);
        EXPECT_EQ(s.backupType, "Online backup");
        EXPECT_EQ(s.deviceName, "annsbox");
        EXPECT_EQ(s.fileCount, 4);
        EXPECT_EQ(s.successCount, qint64(4 - k.failed));
        EXPECT_EQ(s.failureCount, qint64(k.failed));
        EXPECT_EQ(s.date, QString::fromUtf8(readAll(uploadRoot() + "/annsbox/BackupTime.txt")));
    }
}

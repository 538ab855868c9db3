// What a backup through the real daemon leaves for the user: session log with
// its companions, the day's activity record, the monitor's in-progress notice,
// and the session files uploaded with the stand-in utility.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

#include "common/ActivityLog.h"
#include "common/platform/Plist.h"
#include "support/Sandbox.h"
#include "support/StandInAccount.h"
#include "support/TestPaths.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

constexpr char kUser[] = "ann";

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class OperationLogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        ASSERT_TRUE(QFileInfo(cx::test::programPath("cx-transfer-utility")).isExecutable()) << "stand-in utility not built";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->isValid()) << box->error().toStdString();
        account.user = kUser;
        account.profile = "alice";
        QString why;
        ASSERT_TRUE(account.install(*box, &why)) << why.toStdString();
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        ASSERT_TRUE(box->waitForTrace("End of awakeFromNib : Daemon", 10000));
        monitor = box->monitor("alice", kUser, "alice");
        app = box->application("alice", kUser, "alice");
        ASSERT_TRUE(app && monitor);
    }
    QString filled(const QString& key, const QString& arg) const { return box->tablePath(key).replace("%@", arg); }
    QString uploadedLogs() const {
        QString out;
        account.admin({"dump", "--user=" + QString(kUser)}, &out);
        QStringList lines;
        for (const QString& l : out.split('\n'))
            if (l.contains("/backup_restore_logs_do_not_delete/")) lines << l;
        return lines.join('\n');
    }

    std::unique_ptr<Sandbox> box;
    cx::test::StandInAccount account;
    std::unique_ptr<FrameClient> app, monitor;
};

TEST_F(OperationLogs, OnlineBackupLeavesSessionLogRecordAndUploadedSessionFiles) {
    const QJsonObject request{{"actionType", 0},      {"operationStartType", 0}, {"userName", kUser},
                              {"profileName", "alice"}, {"operationType", 0},      {"operationDetailedType", 0},
                              {"serverType", 0}};
    ASSERT_TRUE(app->send("clientCoreOperation", request));
    std::optional<FrameClient::Frame> done;
    while (auto f = app->waitFor("operationProgress", 60000))
        if (f->object.value("progressType").toInt() == 6) {
            done = f;
            break;
        }
    ASSERT_TRUE(done) << "no completion";
    const QJsonObject stats = done->object.value("operationData").toObject().value("statsData").toObject();
    EXPECT_EQ(stats.value("operationStatus").toString(), "Success")
        << QString::fromUtf8(readAll(box->tablePath("InteractiveTraceFilePath"))).toStdString();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger(), 3);

    // The monitor heard of the operation while it ran.
    auto inProgress = monitor->waitFor("InProgressLog", 5000);
    ASSERT_TRUE(inProgress);
    EXPECT_EQ(inProgress->object.value("data").toObject().value("Status").toString(), "In Progress");

    const auto alice = box->user("alice");
    ASSERT_TRUE(alice);
    const QString logs = QDir::cleanPath(filled("SessionLogsNewFolderPath", alice->home));
    const QStringList sessions = QDir(logs + "/Backup").entryList(QDir::Files);
    ASSERT_EQ(sessions.size(), 3) << sessions.join(',').toStdString();  // log, _info, .summary
    QString log;
    for (const QString& s : sessions)
        if (!s.contains('.') && !s.endsWith("_info")) log = logs + "/Backup/" + s;
    ASSERT_FALSE(log.isEmpty());
    const QString text = QString::fromUtf8(readAll(log));
    EXPECT_TRUE(text.contains("\nUsername: ann"));
    EXPECT_TRUE(text.contains("Operation type: Interactive online backup"));
    EXPECT_TRUE(text.contains("\nEnd time: "));
    EXPECT_EQ(text.count(" File: "), 3);
    EXPECT_TRUE(QFileInfo::exists(log + "_info"));
    EXPECT_TRUE(QFileInfo::exists(log + ".summary"));
    // The user's file names: readable by the profile user only.
    for (const QString& p : {log, log + ".summary", logs + "/Backup", logs + "/LOGXML"}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(p).constData(), &st), 0) << p.toStdString();
        EXPECT_EQ(st.st_uid, alice->uid) << p.toStdString();
        EXPECT_EQ(st.st_mode & 0077, 0u) << p.toStdString();
    }

    const QString day = logs + "/LOGXML/" + QDate::currentDate().toString("MM-dd-yyyy") + ".xml";
    const auto records = cx::activitylog::readDayFile(day);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1);
    EXPECT_EQ(records->first().value("status"), "Success");
    EXPECT_EQ(records->first().value("optype"), "1");
    EXPECT_EQ(records->first().value("logfile"), log);
    QProcess lint;
    lint.start("xmllint", {"--noout", day});
    ASSERT_TRUE(lint.waitForFinished(10000));
    EXPECT_EQ(lint.exitCode(), 0);

    // The session files reach the account's log folder.
    QString uploaded;
    for (int i = 0; i < 200 && !(uploaded.contains(".xml") && uploaded.contains("/log/")); ++i) {
        ::usleep(100000);
        uploaded = uploadedLogs();
    }
    EXPECT_TRUE(uploaded.contains(".xml")) << uploaded.toStdString();
    EXPECT_TRUE(uploaded.contains("/log/")) << uploaded.toStdString();
    const QString upload = QDir::cleanPath(filled("RootUserFolder", kUser)) + "/SessionUpload";
    QStringList devices = QDir(upload).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    devices.removeAll("Int");
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(upload + "/" + devices.first() + "/BackupTime.txt"));
    const QVariantMap counts = cx::platform::Plist::readDictionary(upload + "/" + devices.first() + "/FileCountInfo.plist");
    EXPECT_EQ(counts.value("SuccessCount").toString(), "3");
    EXPECT_FALSE(counts.contains("FailureCount"));
}

}  // namespace

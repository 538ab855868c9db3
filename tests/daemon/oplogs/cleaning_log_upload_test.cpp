// A cleaning run's record goes up through the shared online-log writer with
// the account's upload details, into the machine's folder of the account's logs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <mutex>

#include "common/ActivityLog.h"
#include "daemon/localdb/LDBDetails.h"
#include "daemon/oplogs/CleaningLogUpload.h"
#include "daemon/oplogs/ClientOnlineLogController.h"

using cx::oplogs::SessionUploadRequest;
using cx::oplogs::SessionUploadResult;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(CleaningLogUpload, RecordGoesUpWithTheAccountsDetailsAndStopsWhenUninstalled) {
    QTemporaryDir dir;
    std::mutex m;
    QList<SessionUploadRequest> requests;
    QList<QByteArray> staged;
    cx::oplogs::ClientOnlineLogController::setDefaultUploader([&](const SessionUploadRequest& r) {
        QByteArray files;
        for (const QByteArray& line : readAll(r.listFile).split('\n'))
            if (!line.isEmpty()) files += readAll(r.sourceFolder + QString::fromUtf8(line));
        std::lock_guard<std::mutex> g(m);
        requests << r;
        staged << files;
        return SessionUploadResult{true, {}};
    });
    QStringList asked;
    cx::localdb::CleaningRun run;
    run.account = "ann<&]]>";
    run.status = "Success";
    run.computerName = "Box";
    run.machineFolder = "MyMac_MAC";
    run.endTime = QDateTime(QDate(2024, 5, 1), QTime(11, 2, 3));
    {
        cx::oplogs::CleaningLogUpload upload([&](const QString& account) {
            asked << account;
            cx::oplogs::CleaningUploadAccount a;
            a.user = account;
            a.password = "pw";
            a.serverName = "srv.example";
            a.port = "--port=22";
            a.executerPath = "/bin/true";
            return a;
        });
        ASSERT_TRUE(cx::localdb::sessionLogsUploadWithOperationsDetails(run, dir.filePath("logs"), dir.filePath("up/MyMac/")));
        ASSERT_TRUE(cx::oplogs::ClientOnlineLogController::waitForUploads(30000));
    }
    EXPECT_EQ(asked, QStringList{run.account});
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].user, run.account);
        EXPECT_EQ(requests[0].password, "pw");
        EXPECT_EQ(requests[0].serverPath, "/backup_restore_logs_do_not_delete/");
        // The day's session file with the record, well-formed whatever the names hold.
        EXPECT_TRUE(staged[0].contains("<optype>Automatic Sync</optype>")) << staged[0].toStdString();
        EXPECT_TRUE(cx::activitylog::parseDocument(staged[0]).has_value()) << staged[0].toStdString();
    }
    // Uninstalled with the owner: the next run is only traced.
    ASSERT_TRUE(cx::localdb::sessionLogsUploadWithOperationsDetails(run, dir.filePath("logs"), dir.filePath("up/MyMac/")));
    ASSERT_TRUE(cx::oplogs::ClientOnlineLogController::waitForUploads(30000));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(requests.size(), 1);
    cx::oplogs::ClientOnlineLogController::setDefaultUploader({});
}

}  // namespace

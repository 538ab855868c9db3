// Backups through the flows' controller, the pipeline and the stand-in utility:
// a walked online backup of a tree with awkward names, a second run, and the
// requests that must end at once with a reason.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include "common/platform/Plist.h"
#include "daemon/backupsetdb/DataBaseController.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "tests/daemon/operations/support/OperationsFixture.h"

using cx::test::OperationsFixture;

namespace {

int serverFiles(const OperationsFixture& fx) {
    QString out;
    fx.admin({"dump", "--user=ann"}, &out);
    int n = 0;
    for (const QString& l : out.split(u'\n'))
        if (l.startsWith(u"ann\t")) ++n;
    return n;
}

QJsonObject completion(const OperationsFixture& fx, int which = 0) {
    const auto done = fx.sender->ofType(6);
    return done.size() <= which ? QJsonObject() : done[which].value("operationData").toObject();
}

std::unique_ptr<CaldrixCoreOperationsCoordinator> flowsCoordinator(OperationsFixture& fx) {
    auto c = fx.coordinator([] { return QList<QStringList>(); });
    cx::flows::installBackupFlows(*c);
    return c;
}

void walkOnlineBackups(OperationsFixture& fx) {
    const QString home = fx.sandbox().user(OperationsFixture::kProfile)->home;
    cx::platform::Plist::writeFile(home + "/.local/share/caldrix/ann/UserStatusForDedup.plist",
                                   QVariantMap{{"EnumerationStatus", "0"}});
}

TEST(BackupFlows, WalkedOnlineBackupSendsEveryFileOnceThenNothingNew) {
    OperationsFixture fx(50);
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QString home = fx.sandbox().user(OperationsFixture::kProfile)->home;
    const QString root = home + "/Tree";
    int made = 0;
    for (int d = 0; d < 5; ++d) {
        const QString dir = QStringLiteral("%1/dir %2 é").arg(root).arg(d);
        QDir().mkpath(dir);
        for (int i = 0; i < 500; ++i, ++made) {
            QFile f(QStringLiteral("%1/file %2 ü.txt").arg(dir).arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(made));
        }
    }
    // A name no list line can carry.
    QFile nl(root + "/two\nlines.txt");
    ASSERT_TRUE(nl.open(QIODevice::WriteOnly));
    nl.close();
    fx.writeBackupSet({root});
    walkOnlineBackups(fx);
    auto coordinator = flowsCoordinator(fx);

    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    ASSERT_TRUE(fx.sender->waitForType(6, 1, 240000)) << "no completion";
    coordinator->drainReleasedOperations();
    const QJsonObject done = completion(fx);
    const QJsonObject stats = done.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger(), made) << QJsonDocument(done).toJson().constData();
    EXPECT_EQ(serverFiles(fx), made);
    const QList<int> types = fx.sender->progressTypes();
    EXPECT_EQ(types.first(), 0);
    EXPECT_EQ(types.count(2), 1);
    EXPECT_EQ(types.count(6), 1);

    // Nothing changed: the second run completes with every file already there.
    coordinator->startCoreOperationWithDetailsOperationStartType(fx.backupRequest(), 0);
    ASSERT_TRUE(fx.sender->waitForType(6, 2, 240000)) << "no second completion";
    coordinator->drainReleasedOperations();
    const QJsonObject again = completion(fx, 1);
    EXPECT_NE(again.value("completionStatus").toInt(), 1) << QJsonDocument(again).toJson().constData();
    EXPECT_EQ(serverFiles(fx), made);
}

TEST(BackupFlows, RequestsWithoutARoadEndAtOnceWithAFailedCompletion) {
    struct Row {
        int type, detailed, server;
        bool walk;
        const char* text;
    };
    const Row rows[] = {
        {0, 0, 3, false, "not available"},       // rsync account
        {0, 0, 0, false, "backup-set database"}, // database road without a database
        {1, 8, 0, false, "ejected"},             // local backup without a destination
    };
    for (const Row& r : rows) {
        OperationsFixture fx(50);
        ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
        const QStringList files = fx.makeFiles(3);
        fx.writeBackupSet({QFileInfo(files.first()).absolutePath()});
        if (r.walk) walkOnlineBackups(fx);
        auto coordinator = flowsCoordinator(fx);
        QVariantMap req = fx.backupRequest(r.type, r.detailed);
        req.insert("serverType", r.server);
        coordinator->startCoreOperationWithDetailsOperationStartType(req, 0);
        ASSERT_TRUE(fx.sender->waitForType(6, 1, 60000)) << r.text;
        coordinator->drainReleasedOperations();
        const QJsonObject done = completion(fx);
        EXPECT_EQ(done.value("completionStatus").toInt(), 1) << r.text;
        EXPECT_TRUE(QJsonDocument(done).toJson().contains(r.text)) << QJsonDocument(done).toJson().constData();
        EXPECT_EQ(serverFiles(fx), 0);
    }
}

// The database road: the table is emptied and filled by a walk that is still
// running while the first pages are read; every file arrives once.
TEST(BackupFlows, DatabaseDrivenOnlineBackupSendsWhatTheWalkRecorded) {
    OperationsFixture fx(50);
    ASSERT_TRUE(fx.ok()) << fx.error().toStdString();
    const QStringList files = fx.makeFiles(30);
    fx.writeBackupSet({QFileInfo(files.first()).absolutePath()});
    QTemporaryDir dbDir;
    cx::backupsetdb::DataBaseControllerSettings s;
    s.databaseKey = QByteArrayLiteral("0a1b2c3d");
    s.profileHome = fx.sandbox().user(OperationsFixture::kProfile)->home;
    s.typeOfUser = [] { return 0; };
    s.isEnumerationInProgress = [](const QString&) { return false; };
    s.currentMPCName = [] { return QStringLiteral("TestMac"); };
    s.machineName = "TestMac";
    s.newLayoutFolder = dbDir.path() + "/LDB_NEW";
    s.productionFolder = dbDir.path() + "/LDB_PROD";
    s.accountDbFolder = dbDir.path() + "/LDB_DEDUP";
    s.cachePauseMs = s.batchPauseMs = s.enumerationPauseMs = s.enumerationSlowPauseMs = 0;
    cx::backupsetdb::DataBaseController db("ann", OperationsFixture::kProfile, s);
    ASSERT_TRUE(db.initializeMainDataBase(false)) << db.lastOpenError().toStdString();
    // A stale row from an earlier walk must not be sent.
    ASSERT_TRUE(db.addFilestoDBWithFilePathDetailsforProfileNameforBackupType(
        {QVariantMap{{"filePath", files.first() + ".gone"}, {"LMD", "1"}, {"fileSize", 1}, {"isExcluded", 0}}},
        OperationsFixture::kProfile, "Online"));

    std::atomic<bool> walking{false};
    std::thread walk;
    auto record = [&](int from, int to) {
        QVariantList rows;
        for (int i = from; i < to; ++i) {
            const QFileInfo fi(files[i]);
            rows << QVariantMap{{"filePath", files[i]}, {"LMD", QString::number(fi.lastModified().toSecsSinceEpoch())},
                                {"fileSize", fi.size()}, {"isExcluded", 0}};
        }
        db.addFilestoDBWithFilePathDetailsforProfileNameforBackupType(rows, OperationsFixture::kProfile, "Online");
    };
    cx::flows::BackupSetDatabaseRoad road;
    road.database = [&](const QString& user, const QString&) { return user == "ann" ? &db : nullptr; };
    road.startFreshEnumeration = [&](const QString&, const QString& profile) {
        db.deleteAllRecordsforProfileNameforBackupType(profile, "Online");
        walking = true;
        record(0, 10);
        walk = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            record(10, files.size());
            walking = false;
        });
        return true;
    };
    road.isEnumerationComplete = [&](const QString&, const QString&) { return !walking; };
    road.isEnumerationInProgress = [&](const QString&, const QString&) { return bool(walking); };
    road.stopEnumeration = [](const QString&, const QString&) {};

    auto coordinator = fx.coordinator([] { return QList<QStringList>(); });
    cx::flows::installBackupFlows(*coordinator, road);
    QVariantMap req = fx.backupRequest();
    req.insert("serverType", 0);
    coordinator->startCoreOperationWithDetailsOperationStartType(req, 0);
    const bool done = fx.sender->waitForType(6, 1, 120000);
    if (walk.joinable()) walk.join();
    ASSERT_TRUE(done) << "no completion";
    coordinator->drainReleasedOperations();
    const QJsonObject end = completion(fx);
    EXPECT_EQ(end.value("completionStatus").toInt(), 0) << QJsonDocument(end).toJson().constData();
    EXPECT_EQ(serverFiles(fx), files.size());
    // Pages read while the walk ran count only what they held; the finished walk's
    // totals must still reach the job's figures.
    const QJsonObject stats = end.value("statsData").toObject();
    EXPECT_EQ(stats.value("fileCountConsideredForEngine").toInteger(), files.size()) << QJsonDocument(end).toJson().constData();
    EXPECT_EQ(stats.value("fileCountSuccessForEngine").toInteger(), files.size());
    const QList<int> types = fx.sender->progressTypes();
    EXPECT_EQ(types.first(), 0);
    EXPECT_EQ(types.count(6), 1);
}

TEST(BackupFlows, LocalDestinationsThatMustBeRefused) {
    QTemporaryDir d;
    const QString real = d.path() + "/drive";
    QDir().mkpath(real);
    QFile::link(real, d.path() + "/link");
    EXPECT_FALSE(cx::flows::refuseLocalBackupDestination("").isEmpty());
    EXPECT_FALSE(cx::flows::refuseLocalBackupDestination(d.path() + "/missing").isEmpty());
    EXPECT_FALSE(cx::flows::refuseLocalBackupDestination("/").isEmpty());
    EXPECT_FALSE(cx::flows::refuseLocalBackupDestination(d.path() + "/link").isEmpty());
    // A plain folder that is no mounted volume is not a backup drive either.
    EXPECT_FALSE(cx::flows::refuseLocalBackupDestination(real).isEmpty());
    EXPECT_EQ(cx::flows::refuseLocalBackupDestination(real),
              "Destination volume has been ejected or lacks proper permissions. Choose another volume to continue.");
}

}  // namespace

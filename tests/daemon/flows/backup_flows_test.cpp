// Backups through the flows' controller, the pipeline and the stand-in utility:
// a walked online backup of a tree with awkward names, a second run, and the
// requests that must end at once with a reason.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "common/platform/Plist.h"
#include "daemon/flows/CaldrixIntercativeBackupOperationController.h"
#include "daemon/operations/CaldrixCoreOperationsCoordinator.h"
#include "support/OperationsFixture.h"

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
    if (!fx.ok()) GTEST_SKIP() << fx.error().toStdString();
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
        {0, 0, 0, false, "backup-set database"}, // database road not handed over yet
        {1, 8, 0, false, "ejected"},             // local backup without a destination
    };
    for (const Row& r : rows) {
        OperationsFixture fx(50);
        if (!fx.ok()) GTEST_SKIP() << fx.error().toStdString();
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

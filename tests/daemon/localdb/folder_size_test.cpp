// The size of a local backup's folder from its file database: the live files
// under the folder, answered once on the query's thread, then the notice; a
// database that cannot be read answers with its failure.
#include <gtest/gtest.h>

#include <atomic>

#include "common/platform/Clock.h"
#include "common/platform/NotificationCenter.h"
#include "daemon/localdb/LocalCxDatabaseWrapper.h"
#include "daemon/localdb/LocalQbaseQueueWrapper.h"
#include "daemon/localdb/ZebFolderSizeController.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;
using namespace cx::localdb::test;

namespace {

struct Answers : ZebFolderSizeDelegate {
    void FolderSizeCalculationDidFinishSuccessfullywithOutput(ZebFolderSizeController* c, const QVariantMap& o) override {
        outputs << o;
        from = c;
    }
    void FolderSizeCalculationDidFailWithError(const QString& e, ZebFolderSizeController* c) override {
        errors << e;
        from = c;
    }
    QList<QVariantMap> outputs;
    QStringList errors;
    ZebFolderSizeController* from = nullptr;
};

QVariantList batchRow(const QString& path, const QString& size) {
    return {path, "01/02/2024 10:00:00", size, "NA", "NA", false, "NA", "NA", "1", "fid", "mpc", "e"};
}

}  // namespace

TEST(FolderSize, TheLiveFilesUnderTheFolderAreSummedAndANoticeFollowsEachAnswer) {
    machine();
    cx::platform::FakeClock clock{QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC), 1000};
    cx::platform::Clock::setInstance(&clock);
    QTemporaryDir dir;
    const QString folder = dir.filePath("CaldrixBackup/ann/LDB");
    {
        LocalCxDatabaseWrapper w;
        ASSERT_TRUE(w.initializeDatabaseAtPathmainDBNamelistingCGIerror(folder, "ann", true));
        auto q = LocalQbaseQueueWrapper::initWithDbPathandIsDedupUser(w.mainDatabasePath(), false);
        ASSERT_TRUE(q);
        QVariantList batch{QVariant(batchRow("/Users/ann/x/a.txt", "10")), QVariant(batchRow("/Users/ann/x/y/b.txt", "32")),
                           QVariant(batchRow("/Users/ann/other.txt", "5"))};
        ASSERT_TRUE(q->localDBInsertOperation(batch)->wait());
    }
    std::atomic<int> notices{0};
    const int token = cx::platform::NotificationCenter::defaultCenter().addObserver(
        "FolderSizeStatusUpdated", [&](const cx::platform::Notification&) { ++notices; });

    Answers answers;
    ZebFolderSizeController c;
    c.setDelegate(&answers);
    c.setUserName("ann");
    c.setFilePath("/Users/ann/x");
    c.setFilePath("");  // nothing given: the folder stays
    ASSERT_TRUE(c.startLocalFolderSizeCalculation(folder, "ann"));
    c.waitForAnswer();
    ASSERT_EQ(answers.outputs.size(), 1);
    EXPECT_EQ(answers.outputs[0].value("fileSize").toDouble(), 42);
    EXPECT_EQ(answers.outputs[0].value("FileCount").toInt(), 2);
    EXPECT_EQ(answers.from, &c);
    EXPECT_EQ(notices.load(), 1);

    // A damaged database: one failure with its reason, one notice.
    QFile::remove(folder + "/ann.tvenc");
    writeBytes(folder + "/ann.tvenc", QByteArray(2048, 'z'));
    ASSERT_TRUE(c.startLocalFolderSizeCalculation(folder, "ann"));
    c.waitForAnswer();
    ASSERT_EQ(answers.errors.size(), 1);
    EXPECT_FALSE(answers.errors[0].isEmpty());
    EXPECT_EQ(answers.outputs.size(), 1);
    EXPECT_EQ(notices.load(), 2);
    cx::platform::NotificationCenter::defaultCenter().removeObserver(token);
    cx::platform::Clock::setInstance(nullptr);
}

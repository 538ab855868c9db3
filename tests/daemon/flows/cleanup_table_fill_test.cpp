// What an online backup hands to the clean-up table: every file its engines
// report complete, sent or already in sync, once; never a file still under
// way, one the engine did not classify, or a name that is not a full path.
#include "../backupsetdb/support/BackupSetDbFixture.h"

#include "daemon/flows/CaldrixDBFetchBackupManager.h"
#include "daemon/operations/CaldrixCoreOperationEngineOperation.h"
#include "daemon/operations/CaldrixCoreOperationProgress.h"

#include <optional>
#include <thread>
#include <vector>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;
using cx::flows::BackedUpFilesForCleanup;

namespace {

class CleanupTableFillTest : public BackupSetDbTest {
protected:
    QStringList tableRows(DataBaseController& c) {
        std::vector<DataBaseController::CleanupRow> rows;
        c.fetchCleanupRowsForPeriodicCleanup("/", "prof", "stamp", 0, &rows);
        QStringList out;
        for (const auto& r : rows) out << r.path;
        out.sort();
        return out;
    }
};

CaldrixCoreOperationProgressModel progress(const QString& file, const QString& percentage) {
    CaldrixCoreOperationProgressModel m;
    m.filename = file;
    m.percentageStr = percentage;
    return m;
}

CaldrixEngineDetails engine(std::optional<bool> sync) {
    CaldrixEngineDetails d;
    d.syncFile = sync;
    return d;
}

TEST_F(CleanupTableFillTest, CompleteSentAndInSyncFilesAreWrittenOnceAndNothingElse) {
    for (int kind : {int(kAccountDedupLogin), int(kAccountProduction)}) {
        SCOPED_TRACE(kind);
        auto c = open(kind);
        BackedUpFilesForCleanup files;
        const struct {
            const char* file;
            const char* percentage;
            std::optional<bool> sync;
            bool written;
        } cases[] = {
            {"/home/ann/Docs/sent.txt", "100", false, true},
            {"/home/ann/Docs/in-sync.txt", "100", true, true},
            {"/home/ann/Docs/sent.txt", "100", false, true},  // reported twice, one row
            {"/home/ann/Docs/half.txt", "50", false, false},
            {"/home/ann/Docs/unclassified.txt", "100", std::nullopt, false},
            {"relative/name.txt", "100", false, false},
            {"", "100", false, false},
        };
        QStringList expected;
        for (const auto& k : cases) {
            files.add(progress(QString::fromUtf8(k.file), QString::fromUtf8(k.percentage)), engine(k.sync));
            if (k.written && !expected.contains(QString::fromUtf8(k.file))) expected << QString::fromUtf8(k.file);
        }
        expected.sort();
        qsizetype n = -1;
        ASSERT_TRUE(files.writeTo(c.get(), "prof", &n));
        EXPECT_EQ(n, expected.size());
        EXPECT_EQ(tableRows(*c), expected);
        // What was written is forgotten: a second write adds nothing and needs no database.
        EXPECT_TRUE(files.writeTo(nullptr, "prof", &n));
        EXPECT_EQ(n, 0);
    }
}

// Engines report from their own threads while the backup runs.
TEST_F(CleanupTableFillTest, FilesReportedFromSeveralEnginesAllArrive) {
    auto c = open(kAccountDedupLogin);
    BackedUpFilesForCleanup files;
    std::vector<std::thread> engines;
    for (int e = 0; e < 4; ++e)
        engines.emplace_back([&files, e] {
            for (int i = 0; i < 250; ++i)
                files.add(progress(QString("/d/e%1/f%2.txt").arg(e).arg(i), "100"), engine(i % 2 == 0));
        });
    for (auto& t : engines) t.join();
    ASSERT_TRUE(files.writeTo(c.get(), "prof"));
    EXPECT_EQ(tableRows(*c).size(), 1000);
}

// Nothing to write is no failure; paths with no database to take them are.
TEST_F(CleanupTableFillTest, ADatabaseThatIsMissingIsReportedWhenThereIsSomethingToWrite) {
    BackedUpFilesForCleanup files;
    EXPECT_TRUE(files.writeTo(nullptr, "prof"));
    files.add(progress("/d/a.txt", "100"), engine(false));
    qsizetype n = 0;
    EXPECT_FALSE(files.writeTo(nullptr, "prof", &n));
    EXPECT_EQ(n, 1);
}

}  // namespace

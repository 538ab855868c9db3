// What the daemon links into the local databases reaches the real backup-set
// database: backed-up paths get status 0 and, while a continuous-protection
// backup runs, rows of the production clean-up table; paths the application
// had deleted leave that table again.
#include <gtest/gtest.h>

#include "daemon/backupsetdb/support/BackupSetDbFixture.h"
#include "daemon/localdb/ArchiveCleanupEntries.h"
#include "daemon/localdb/LDBLifecycle.h"
#include "daemon/localdb/LocalDatabaseHandlers.h"

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

class OwnerLinks : public BackupSetDbTest {
protected:
    void TearDown() override {
        cx::localdb::setContinuousProtectionProbe({});
        BackupSetDbTest::TearDown();
    }
    std::unique_ptr<DataBaseController> filled(const QStringList& paths) {
        auto ctl = open(kAccountProduction);
        EXPECT_TRUE(ctl->addRootToZebUserFolderforProfileNameforBackupType("prof", 0));
        QVariantList recs;
        for (const QString& p : paths)
            recs << QVariantMap{{"filePath", p}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", 5}, {"isExcluded", false}};
        EXPECT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(recs, "prof", "Online"));
        EXPECT_TRUE(ctl->updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus(paths, "prof", "Online", true));
        return ctl;
    }
};

TEST_F(OwnerLinks, ContinuousProtectionProbeDecidesOverTheControllersFlag) {
    struct Case {
        int probe;  // -1 unset
        bool flag, expected;
    };
    for (const Case c : {Case{-1, false, false}, Case{-1, true, true}, Case{1, false, true}, Case{0, true, false}}) {
        cx::localdb::LocalDatabaseLinks links;
        links.isCDPBackupRunning = [&] { return c.flag; };
        if (c.probe >= 0) cx::localdb::setContinuousProtectionProbe([&] { return c.probe == 1; });
        else cx::localdb::setContinuousProtectionProbe({});
        EXPECT_EQ(cx::localdb::isContinuousProtectionBackupRunning(links), c.expected) << c.probe << c.flag;
    }
    cx::localdb::setContinuousProtectionProbe({});
    EXPECT_FALSE(cx::localdb::isContinuousProtectionBackupRunning({})) << "nothing linked: no protection backup";
}

TEST_F(OwnerLinks, BackedUpPathsGetStatusZeroAndProtectionRunsAddCleanupRows) {
    QStringList paths;
    for (int i = 0; i < cx::localdb::LDBLifecycle::kPathBatch; ++i) paths << QStringLiteral("/p/f%1.txt").arg(i);
    auto ctl = filled(paths);
    bool cdp = false;
    cx::localdb::setContinuousProtectionProbe([&] { return cdp; });
    cx::localdb::LDBLifecycleHooks h;
    h.isCDPBackupRunning = [] { return cx::localdb::isContinuousProtectionBackupRunning({}); };
    h.writeBackedUpPaths = [&](const QStringList& p, bool protection) {
        cx::localdb::writeBackedUpPathsToBackupSet(*ctl, p, "prof", protection);
    };
    {
        cx::localdb::LDBLifecycle life(h);
        for (const QString& p : paths.mid(0, 1000)) life.addBackedUpFile(p);
        life.updateDBinBackground();
        life.updateDataIntoMainDBIsCDP(false);
        cdp = true;
        for (const QString& p : paths) life.addBackedUpFile(p);  // the batch of 2,000 starts its own writer
        life.stop();
    }
    ASSERT_TRUE(ctl->waitForCleanupWork());
    EXPECT_EQ(column(ctl->dbPath(), "SELECT count(*) FROM tvfile WHERE BACKUP_STATUS = 1"), QStringList{"0"});
    EXPECT_EQ(column(ctl->cleanupDBPath(), "SELECT count(*) FROM tvfile_cleanup"), QStringList{"2000"})
        << "only the protection run's batch is noted for clean-up";
}

}  // namespace

// The database-driven checksum calculation of a kind-2 account: rows without
// checksum get theirs from form-A runs of at most 4,000 paths; a run that keeps
// failing leaves its rows without checksum and the calculation is not completed.
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/enumeration/DataBaseEnumerationDatabase.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "support/EnumerationFixture.h"

#include <gtest/gtest.h>

using namespace cx::enumeration::test;
using cx::backupsetdb::DataBaseController;

namespace {

class Host : public cx::enumeration::EnumerationHost {
public:
    int typeOfUser(const QString&) override { return 2; }
    cx::enumeration::EnumerationDatabase* dbControllerForUserprofileName(const QString&, const QString&) override {
        return adapter.get();
    }
    std::unique_ptr<cx::enumeration::DataBaseEnumerationDatabase> adapter;
};

class DbChecksumsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx::backupsetdb::setTraceSink([](cx::backupsetdb::TraceKind, const QString&, bool) {});
        t = sb.root + "/set";
        cx::backupsetdb::DataBaseControllerSettings s = testDatabaseSettings(sb, [] { return 2; });
        db = std::make_unique<DataBaseController>("acct", "alice", s);
        ASSERT_TRUE(db->initializeMainDataBase(true)) << db->lastOpenError().toStdString();
        host.adapter = std::make_unique<cx::enumeration::DataBaseEnumerationDatabase>(db.get());
        e = std::make_unique<DedupFileEnumeration>();
        e->setHost(&host);
        e->setUserName("acct");
        e->setProfileName("alice");
        e->setBackupType("Online");
        const QString dir = sb.home + "/.local/share/caldrix/acct";
        QDir().mkpath(dir);
        cx::platform::Plist::writeFile(dir + "/DedupBackupsetOrder.plist", QVariantMap{{"0", t}});
    }
    // 9,000 files whose rows have no checksum yet: the walk's runs all fail.
    void fill() {
        for (int i = 0; i < 9000; ++i) writeText(QString("%1/d%2/f%3.txt").arg(t).arg(i % 13).arg(i), QByteArray::number(i));
        useUtility("#!/bin/sh\necho 'cxzeb: connection refused' >&2\nexit 5\n");
        e->startEnumeration();
        ASSERT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 9000);
        e = std::make_unique<DedupFileEnumeration>();
        e->setHost(&host);
        e->setUserName("acct");
        e->setProfileName("alice");
        e->setBackupType("Online");
    }
    void TearDown() override {
        e.reset();
        host.adapter.reset();
        db.reset();
        cx::backupsetdb::setTraceSink({});
    }
    void useUtility(const QString& script) {
        const QString fake = sb.root + "/utility.sh";
        writeText(fake, script.toUtf8());
        ::chmod(QFile::encodeName(fake).constData(), 0755);
        sb.table.insert("ExecuterPathDedupZeb", fake);
        sb.writeTable();
    }
    // Records "<form> <paths>" per run, fails runs of `failSize` paths, else runs the stand-in.
    void useRecordingUtility(int failSize = -1) {
        useUtility(QString("#!/bin/sh\nform=B\nfor a in \"$@\"; do case \"$a\" in --files-from=*) f=\"${a#--files-from=}\";; "
                           "--no-checksum) form=A;; esac; done\nn=$(awk 'END{print NR}' \"$f\")\n"
                           "echo \"$form $n\" >> '%1'\n"
                           "if [ \"$n\" = '%2' ]; then echo 'cxzeb: failed' >&2; exit 5; fi\nexec '%3' \"$@\"\n")
                       .arg(log, QString::number(failSize), QString(CALDRIX_TEST_BUILD_DIR) + "/bin/cx-transfer-utility"));
    }
    QStringList runs() {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    Sandbox sb;
    QString t, log = sb.root + "/runs.log";
    Host host;
    std::unique_ptr<DataBaseController> db;
    std::unique_ptr<DedupFileEnumeration> e;
};

}  // namespace

TEST_F(DbChecksumsTest, FormARunsOfFourThousandFillEveryRow) {
    fill();
    useRecordingUtility();
    e->startCheckSumCalculation();
    EXPECT_EQ(runs(), (QStringList{"A 4000", "A 4000", "A 1000"}));
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 0);
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    EXPECT_EQ(e->mChecksumConsideredFileCount(), 9000);
}

TEST_F(DbChecksumsTest, ARunFailingThreeTimesLeavesItsRowsEmptyAndIsNotCompleted) {
    fill();
    useRecordingUtility(1000);
    e->startCheckSumCalculation();
    EXPECT_EQ(runs(), (QStringList{"A 4000", "A 4000", "A 1000", "A 1000", "A 1000"}));
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 1000);
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumEndedWithFailures);
    EXPECT_EQ(e->checksumFailedFileCount(), 1000);
}

TEST_F(DbChecksumsTest, ALongListIsCutAtThreeThousandNineHundredNinetyNine) {
    useRecordingUtility();
    QStringList paths;
    for (int i = 0; i < 4001; ++i) paths << QString("%1/d%2/f%3.txt").arg(t).arg(i % 13).arg(i);
    e->createCheckSumTempFilePaths();
    e->invokeCheckSumCalculationCommand(paths);
    EXPECT_EQ(runs(), (QStringList{"A 3999", "A 2"}));
}

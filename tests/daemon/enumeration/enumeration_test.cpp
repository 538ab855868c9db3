// Whole walks of a backup set into a real keyed database: an account that does
// not deduplicate, a deduplicating one with the stand-in's checksum runs, a
// stop and a second walk on the same object, and the bad inputs.
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/enumeration/DataBaseEnumerationDatabase.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "support/EnumerationFixture.h"

#include <QSet>
#include "common/platform/Clock.h"
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace cx::enumeration::test;
using cx::backupsetdb::DataBaseController;

namespace {

class Host : public cx::enumeration::EnumerationHost {
public:
    int typeOfUser(const QString&) override { return kind; }
    cx::enumeration::EnumerationDatabase* dbControllerForUserprofileName(const QString&, const QString&) override {
        return adapter.get();
    }
    void sendTCPToClientSpecifiedProfileWithDatatagtoProfileforUser(const QVariantMap& m, int tag, const QString&,
                                                                    const QString&) override {
        std::lock_guard<std::mutex> l(mutex);
        messages << m.value("type").toString();
        EXPECT_EQ(tag, 100);
    }
    void sendScanningStatusprofileNameloggedUserNameshouldStopisDBUpdate(const QString&, const QString&, const QString&,
                                                                         bool stop, bool) override {
        std::lock_guard<std::mutex> l(mutex);
        messages << (stop ? "scanningStatus:stop" : "scanningStatus:start");
    }
    QStringList seen() {
        std::lock_guard<std::mutex> l(mutex);
        return messages;
    }
    int kind = 0;
    std::unique_ptr<cx::enumeration::DataBaseEnumerationDatabase> adapter;
    std::mutex mutex;
    QStringList messages;
};

class EnumerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx::backupsetdb::setTraceSink([](cx::backupsetdb::TraceKind, const QString&, bool) {});
        t = sb.root + "/set";
        for (int i = 0; i < 520; ++i) writeText(QString("%1/big/f%2.txt").arg(t).arg(i), QByteArray::number(i));
        writeText(t + "/docs/a.txt", "alpha");
        writeText(t + "/docs/.hidden", "h");
        writeText(t + "/docs/line\nfeed.txt", "n");
        writeText(t + "/.Trash-0/files/old.txt");
        ::symlink("/etc/hostname", QFile::encodeName(t + "/docs/link").constData());
        makeSocket(t + "/docs/sock");
        // Hidden items are excluded (any non-empty record turns the rules on).
        sb.setExclusions(QVariantMap{{"enableExcludeHiddenFilesKey", true},
                                     {"Partial File Exclusion", QVariantMap{{"nothing-matches-this", true}}}});
        expected.clear();
        for (int i = 0; i < 520; ++i) expected << QString("%1/big/f%2.txt").arg(t).arg(i);
        expected << t + "/docs/a.txt" << t + "/docs/line\nfeed.txt";
    }
    void TearDown() override {
        e.reset();
        host.adapter.reset();
        db.reset();
        cx::backupsetdb::setTraceSink({});
    }
    void openDatabase(int kind) {
        host.kind = kind;
        cx::backupsetdb::DataBaseControllerSettings s = testDatabaseSettings(sb, [this] { return host.kind; });
        db = std::make_unique<DataBaseController>("acct", "alice", s);
        ASSERT_TRUE(db->initializeMainDataBase(kind != 0)) << db->lastOpenError().toStdString();
        host.adapter = std::make_unique<cx::enumeration::DataBaseEnumerationDatabase>(db.get());
        e = std::make_unique<DedupFileEnumeration>();
        e->setHost(&host);
        e->setUserName("acct");
        e->setProfileName("alice");
        e->setBackupType("Online");
    }
    void writeBackupSet(const QVariant& set, const char* key = "BackupsetPath.plist") {
        const QString dir = sb.home + "/.local/share/caldrix/acct";
        QDir().mkpath(dir);
        cx::platform::Plist::writeFile(dir + "/" + key, set);
    }
    QSet<QString> rows() {
        QSet<QString> out;
        quint64 offset = 0;
        for (;;) {
            const QVariantMap page = db->fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(offset, "alice", "Online");
            const QVariantList files = page.value("AllFiles").toList();
            if (files.isEmpty()) break;
            for (const QVariant& f : files) out << f.toMap().value("FILE_PATH").toString();
            const quint64 next = page.value("ROW_ID").toULongLong();
            if (next <= offset) break;
            offset = next;
        }
        return out;
    }

    // The file table's indexes as a plain handle reads them from the file.
    QStringList fileIndexes() {
        cx::sql::Database plain;
        if (!plain.open(db->dbPath(), QByteArrayLiteral("0a1b2c3d"), false)) return {"<cannot open>"};
        auto st = plain.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tvfile' "
                                "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
        QStringList out;
        while (st.step()) out << st.text(0);
        return out;
    }
    const QStringList kFileIndexes{"tvfile_bkset_hash_indx", "tvfile_fullpathseek_indx", "tvfile_indx"};

    Sandbox sb;
    QString t;
    QSet<QString> expected;
    Host host;
    std::unique_ptr<DataBaseController> db;
    std::unique_ptr<DedupFileEnumeration> e;
};

TEST_F(EnumerationTest, FullWalkOfAnAccountThatDoesNotDeduplicate) {
    openDatabase(3);
    writeBackupSet(QStringList{t, sb.root + "/missing"}, "Backupset.plist");
    e->startEnumeration();
    EXPECT_FALSE(e->isEnumerationProgress());
    EXPECT_FALSE(e->didFailToInsertRecords());
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(e->fileCountUpdation(), expected.size());
    const QStringList m = host.seen();
    EXPECT_TRUE(m.contains("scanningStatus:start"));
    EXPECT_TRUE(m.contains("scanningStatus:stop"));
    EXPECT_TRUE(m.contains("UpdateFileCount"));
    EXPECT_TRUE(e->didExclude());
    // The name index the walk set aside is back once the walk is over.
    EXPECT_FALSE(db->isNameIndexSetAside());
    EXPECT_EQ(fileIndexes(), kFileIndexes);
}

TEST_F(EnumerationTest, AStoppedWalkCanRunAgainOnTheSameObject) {
    openDatabase(3);
    writeBackupSet(QStringList{t}, "Backupset.plist");
    // Stop as soon as the walk has found a few files.
    std::thread stopper([&] {
        while (e->fileCountUpdationForDedup() < 5) std::this_thread::yield();
        e->stopEnumeration();
    });
    e->startEnumeration();
    stopper.join();
    EXPECT_TRUE(e->stopEnum());
    EXPECT_FALSE(e->isEnumerationProgress()) << "a stopped walk still reads as running";
    EXPECT_FALSE(db->isNameIndexSetAside()) << "a stopped walk left the name index out";
    EXPECT_EQ(fileIndexes(), kFileIndexes);
    e->startEnumeration();
    EXPECT_FALSE(e->stopEnum());
    EXPECT_EQ(rows(), expected);
}

TEST_F(EnumerationTest, OrderFileGapsKeepEveryLaterItem) {
    openDatabase(3);
    host.kind = 1;
    writeBackupSet(QVariantMap{{"0", t + "/docs"}, {"1", t + "/big/f1.txt"}, {"3", t + "/big/f3.txt"}},
                   "DedupBackupsetOrder.plist");
    EXPECT_EQ(e->readBackupSet(1), (QStringList{t + "/docs", t + "/big/f1.txt", t + "/big/f3.txt"}));
}

TEST_F(EnumerationTest, DeduplicatingWalkGetsChecksumsAndASecondWalkOnlyRunsChangedFiles) {
    openDatabase(1);
    writeBackupSet(QVariantMap{{"0", t}}, "DedupBackupsetOrder.plist");
    e->startEnumeration();
    ASSERT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    EXPECT_EQ(e->checksumFailedFileCount(), 0);
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(e->mChecksumConsideredFileCount(), expected.size() - 1);  // the line-feed name has no list line
    // Every row but the line-feed name's carries a checksum ("NA" below the size floor) and seek ids.
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 1);

    // Touch ten files; the cache copy lets the next walk skip the others.
    for (int i = 0; i < 10; ++i) writeText(QString("%1/big/f%2.txt").arg(t).arg(i), "changed content");
    const qint64 past = QDateTime::currentSecsSinceEpoch() + 100;
    for (int i = 0; i < 10; ++i) {
        struct timespec ts[2] = {{past, 0}, {past, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(QString("%1/big/f%2.txt").arg(t).arg(i)).constData(), ts, 0);
    }
    db->copyMainDBToCacheDB();
    ASSERT_TRUE(db->isCacheDBExists());
    e->startEnumeration();
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    EXPECT_EQ(e->mChecksumConsideredFileCount(), 10);
    EXPECT_EQ(rows(), expected);
}

TEST_F(EnumerationTest, AFailingChecksumRunIsNeverReportedAsCompleted) {
    openDatabase(1);
    writeBackupSet(QVariantMap{{"0", t + "/docs"}}, "DedupBackupsetOrder.plist");
    // A utility that writes an error text and nothing else.
    const QString fake = sb.root + "/fake-utility.sh";
    writeText(fake, "#!/bin/sh\necho 'cxzeb: connection refused' >&2\nexit 5\n");
    ::chmod(QFile::encodeName(fake).constData(), 0755);
    sb.table.insert("ExecuterPathDedupZeb", fake);
    sb.writeTable();
    e->startEnumeration();
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumEndedWithFailures);
    EXPECT_EQ(e->checksumFailedFileCount(), 1);
    // The file is kept, without a checksum, for a later run.
    EXPECT_TRUE(rows().contains(t + "/docs/a.txt"));
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 2);
}

TEST_F(EnumerationTest, RowsCarryTheSizesReadByTheWalkAndARefreshAppliesNewExclusions) {
    openDatabase(3);
    writeText(t + "/docs/sized.bin", QByteArray(12345, 'z'));
    expected << t + "/docs/sized.bin";
    writeBackupSet(QStringList{t}, "Backupset.plist");
    e->startEnumeration();
    QHash<QString, qint64> sizes;
    for (const QVariant& f : db->fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(0, "alice", "Online")
                                 .value("AllFiles")
                                 .toList())
        sizes.insert(f.toMap().value("FILE_PATH").toString(), f.toMap().value("FILE_SIZE").toLongLong());
    EXPECT_EQ(sizes.value(t + "/docs/sized.bin"), 12345);
    EXPECT_EQ(sizes.value(t + "/docs/a.txt"), 5);
    EXPECT_EQ(rows(), expected);

    // The user now excludes docs: a refresh of that folder marks its rows through the database's pages.
    sb.setExclusions(QVariantMap{{"enableExcludeHiddenFilesKey", true},
                                 {"User specified Exclusion", QVariantMap{{t + "/docs", true}}}});
    e->initializeExcludeDictionary();
    cx::platform::FakeClock fast(QDateTime::currentDateTime(), 1000);
    cx::platform::Clock::setInstance(&fast);
    e->updateExcludeFiledForNewFolderNames({t + "/docs"});
    cx::platform::Clock::setInstance(nullptr);
    QSet<QString> left = expected;
    left.remove(t + "/docs/a.txt");
    left.remove(t + "/docs/line\nfeed.txt");
    left.remove(t + "/docs/sized.bin");
    EXPECT_EQ(rows(), left);
}

TEST_F(EnumerationTest, MissingBackupSetEndsAtOnce) {
    openDatabase(3);
    e->startEnumeration();
    EXPECT_FALSE(e->isEnumerationProgress());
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_FALSE(e->isValidBackupSet());
}

}  // namespace

TEST_F(EnumerationTest, AnUnwritableChecksumFolderFailsTheBatchVisibly) {
    openDatabase(1);
    writeBackupSet(QVariantMap{{"0", t + "/docs"}}, "DedupBackupsetOrder.plist");
    // A file where the checksum working folder belongs: no input list can be written.
    const QString root = sb.table.value("ApplicationRootFolderPath").toString();
    ASSERT_TRUE(root.startsWith('/'));
    writeText(root + "/acct/CheckSum", "in the way");
    e->startEnumeration();
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumEndedWithFailures);
    EXPECT_EQ(e->checksumFailedFileCount(), 1);
    // The file is kept, without a checksum, for a later run.
    EXPECT_TRUE(rows().contains(t + "/docs/a.txt"));
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 2);
}

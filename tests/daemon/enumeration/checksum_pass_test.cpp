// The checksum pass of a deduplicating walk into a real keyed database: each
// file's row carries its own checksum, size and seek ids (also when rows are
// written while the next list runs), a cache hit is written with its stored
// checksum, and a failed run leaves its files for a later run.
#include "daemon/backupsetdb/DBTrace.h"
#include "daemon/enumeration/DataBaseEnumerationDatabase.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "support/EnumerationFixture.h"

#include <QCryptographicHash>
#include <QHash>
#include <gtest/gtest.h>

using namespace cx::enumeration::test;
using cx::backupsetdb::DataBaseController;

namespace {

class Host : public cx::enumeration::EnumerationHost {
public:
    int typeOfUser(const QString&) override { return 1; }
    cx::enumeration::EnumerationDatabase* dbControllerForUserprofileName(const QString&, const QString&) override {
        return adapter.get();
    }
    std::unique_ptr<cx::enumeration::DataBaseEnumerationDatabase> adapter;
};

struct Row {
    QString checksum, fileSeek, fullPathSeek, folderSeek;
    qint64 size = -1;
    int backupStatus = -1;
};

// The utility's seek id: the first 8 bytes of the SHA-256 of the text, big-endian, top bit clear.
QString seekIdOf(const QString& text) {
    const QByteArray d = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    quint64 v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | quint8(d[i]);
    return QString::number(v & 0x7fffffffffffffffULL);
}

QString md5Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

class ChecksumPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx::backupsetdb::setTraceSink([](cx::backupsetdb::TraceKind, const QString&, bool) {});
        t = sb.root + "/set";
        cx::backupsetdb::DataBaseControllerSettings s = testDatabaseSettings(sb, [] { return 1; });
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
    void TearDown() override {
        e.reset();
        host.adapter.reset();
        db.reset();
        cx::backupsetdb::setTraceSink({});
    }
    void file(const QString& path, const QByteArray& bytes) {
        writeText(path, bytes);
        contents.insert(path, bytes);
    }
    // Above the run's size floor (999,999 bytes) a file gets its MD5; below it "NA".
    static QByteArray bigContent(char seed, int extra) {
        QByteArray b(1000000 + extra, '\0');
        for (int i = 0; i < b.size(); ++i) b[i] = char(seed + (i * 131) % 251);
        return b;
    }
    // Every file row as a plain handle reads it from the database file.
    QHash<QString, Row> fileRows() {
        cx::sql::Database plain;
        EXPECT_TRUE(plain.open(db->dbPath(), QByteArrayLiteral("0a1b2c3d"), false));
        auto st = plain.prepare(
            "SELECT tvfolder.NAME, tvfile.NAME, tvfile.HASH_VALUE, tvfile.FILE_SIZE, tvfile.SEEK_ID, "
            "tvfile.FULLPATHSEEK_ID, tvfolder.SEEK_ID, tvfile.BACKUP_STATUS FROM tvfile JOIN tvfolder "
            "ON tvfile.DIRID = tvfolder.DIRID");
        QHash<QString, Row> out;
        while (st.step()) {
            const QString path = cx::backupsetdb::keys::rebuildPath(st.text(0), st.text(1));
            EXPECT_FALSE(out.contains(path)) << "two rows for " << path.toStdString();
            out.insert(path, Row{st.text(2), st.text(4), st.text(5), st.text(6), st.int64(3), st.int32(7)});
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
    void useUtility(const QString& script) {
        const QString fake = sb.root + "/utility.sh";
        writeText(fake, script.toUtf8());
        ::chmod(QFile::encodeName(fake).constData(), 0755);
        sb.table.insert("ExecuterPathDedupZeb", fake);
        sb.writeTable();
    }
    QString realUtility() const { return QString(CALDRIX_TEST_BUILD_DIR) + "/bin/cx-transfer-utility"; }

    Sandbox sb;
    QString t;
    QHash<QString, QByteArray> contents;
    Host host;
    std::unique_ptr<DataBaseController> db;
    std::unique_ptr<DedupFileEnumeration> e;
};

TEST_F(ChecksumPassTest, EachRowCarriesTheChecksumSizeAndSeekIdsOfItsOwnFile) {
    // Two lists (4,000 + the rest): the first list's rows are written while the second runs.
    file(t + "/a/big1.bin", bigContent('a', 100));
    file(t + "/b/big2.bin", bigContent('q', 200));
    file(t + "/a/small.txt", "alpha");
    file(t + "/b/dir:colon/c.txt", "colon in the folder");
    for (int i = 0; i < 4100; ++i) file(QString("%1/many/m%2/f%3.txt").arg(t).arg(i % 7).arg(i), QByteArray::number(i));
    e->startEnumeration();
    ASSERT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    EXPECT_EQ(e->checksumFailedFileCount(), 0);
    EXPECT_EQ(e->mChecksumConsideredFileCount(), contents.size());
    // Indexes set aside for the pass into the empty table are back once it is complete.
    EXPECT_EQ(fileIndexes(), (QStringList{"tvfile_bkset_hash_indx", "tvfile_fullpathseek_indx", "tvfile_indx"}));

    const QHash<QString, Row> rows = fileRows();
    ASSERT_EQ(rows.size(), contents.size());
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        const QString& path = it.key();
        ASSERT_TRUE(rows.contains(path)) << path.toStdString();
        const Row& r = rows.value(path);
        const QString folder = path.left(path.lastIndexOf('/'));
        EXPECT_EQ(r.checksum, it->size() >= 999999 ? md5Of(*it) : QString("NA")) << path.toStdString();
        EXPECT_EQ(r.size, it->size()) << path.toStdString();
        EXPECT_EQ(r.fileSeek, seekIdOf(path.mid(path.lastIndexOf('/') + 1))) << path.toStdString();
        EXPECT_EQ(r.fullPathSeek, seekIdOf(path)) << path.toStdString();
        EXPECT_EQ(r.folderSeek, seekIdOf(folder)) << path.toStdString();
        EXPECT_EQ(r.backupStatus, 1) << path.toStdString();
    }
}

TEST_F(ChecksumPassTest, ACacheHitIsWrittenWithItsStoredChecksumAndNeedsNoRun) {
    file(t + "/a/big1.bin", bigContent('a', 7));
    file(t + "/a/small.txt", "alpha");
    e->startEnumeration();
    ASSERT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    db->copyMainDBToCacheDB();
    ASSERT_TRUE(db->isCacheDBExists());
    // The main table starts empty, as before a fresh walk; only the cache copy knows the checksums.
    ASSERT_TRUE(db->deleteAllRecordsforProfileNameforBackupType("alice", "Online"));
    ASSERT_TRUE(fileRows().isEmpty());
    // No utility may run: every file is a hit.
    useUtility("#!/bin/sh\necho 'must not run' >&2\nexit 9\n");
    e->startEnumeration();
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    EXPECT_EQ(e->mChecksumConsideredFileCount(), 0);
    const QHash<QString, Row> rows = fileRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.value(t + "/a/big1.bin").checksum, md5Of(contents.value(t + "/a/big1.bin")));
    EXPECT_EQ(rows.value(t + "/a/big1.bin").fullPathSeek, seekIdOf(t + "/a/big1.bin"));
    EXPECT_EQ(rows.value(t + "/a/small.txt").checksum, "NA");
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 0);
}

TEST_F(ChecksumPassTest, AFailedRunLeavesItsFilesForALaterRunWhichGivesThemTheirChecksums) {
    for (int i = 0; i < 4100; ++i) file(QString("%1/many/f%2.txt").arg(t).arg(i), QByteArray::number(i));
    file(t + "/many/big.bin", bigContent('z', 1));
    // The first list's run succeeds; every later run fails.
    const QString marker = sb.root + "/ran-once";
    useUtility(QString("#!/bin/sh\nif [ -e '%1' ]; then echo 'cxzeb: connection refused' >&2; exit 5; fi\n"
                       ": > '%1'\nexec '%2' \"$@\"\n")
                   .arg(marker, realUtility()));
    e->startEnumeration();
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumEndedWithFailures);
    EXPECT_EQ(fileIndexes(), (QStringList{"tvfile_bkset_hash_indx", "tvfile_fullpathseek_indx", "tvfile_indx"}));
    const qint64 failed = e->checksumFailedFileCount();
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, contents.size());
    // Every file has its row; the failed list's rows have no checksum and make the later run's pages.
    QHash<QString, Row> rows = fileRows();
    ASSERT_EQ(rows.size(), contents.size());
    qint64 withoutChecksum = 0;
    for (const Row& r : rows) withoutChecksum += r.checksum.isEmpty() ? 1 : 0;
    EXPECT_EQ(withoutChecksum, failed);
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), failed);
    const QVariantList page =
        db->fetchFilesFromDBForCheckSumCalculationWithOffSetforProfileforBackupTypewithBackupStatus1(0, "alice", "Online", true);
    EXPECT_EQ(page.size(), failed + 1);  // the paths, then the last row id

    // A later run over the same rows gives each its checksum (the rows are updated, not doubled).
    useUtility(QString("#!/bin/sh\nexec '%1' \"$@\"\n").arg(realUtility()));
    e->startEnumeration();
    EXPECT_EQ(e->checksumCreationStatus(), DedupFileEnumeration::kChecksumCompleted);
    rows = fileRows();
    ASSERT_EQ(rows.size(), contents.size());
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        EXPECT_EQ(rows.value(it.key()).checksum, it->size() >= 999999 ? md5Of(*it) : QString("NA")) << it.key().toStdString();
    EXPECT_EQ(db->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("alice", "Online"), 0);
}

}  // namespace

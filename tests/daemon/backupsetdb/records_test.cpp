// File records at volume: the batch writer, counts, the work-list and upload
// pages, the link-flow classification, the checksum table, the same-file search
// and names that must be kept byte for byte.
#include "support/BackupSetDbFixture.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <atomic>
#include <functional>
#include <limits>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

class RecordsTest : public BackupSetDbTest {
protected:
    bool write(DataBaseController& c, const QVariantList& recs, bool cache = false) {
        return c.insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            recs, "prof", "Online", false, cache);
    }
    // 10,000 files over nested folders, 10 of them directly under "/", every
    // 1,000th one 6 GB, with an empty checksum for the odd ones.
    static QVariantList tenThousand(bool emptyChecksums) {
        QVariantList recs;
        for (int i = 0; i < 10000; ++i) {
            const QString path = i < 10 ? QString("/top%1.bin").arg(i)
                                        : QString("/vol/d%1/e%2/f%3.dat").arg(i % 7).arg(i % 13).arg(i);
            const qint64 size = i % 1000 == 999 ? 6000000000LL : i;
            recs << record(path, emptyChecksums && (i % 2) ? QString() : QString("sum%1").arg(i % 2500), size);
        }
        return recs;
    }
};

template <typename F>
QStringList drainPaths(F fetch) {
    QStringList all;
    quint64 offset = 0;
    for (int guard = 0; guard < 100; ++guard) {
        QVariantList page = fetch(offset);
        if (page.isEmpty()) break;
        offset = page.takeLast().toULongLong();
        for (const QVariant& v : page) all << v.toString();
    }
    return all;
}

TEST_F(RecordsTest, TenThousandRecordsArePagedCountedAndLinkedExactlyOnce) {
    auto ctl = open(1);
    const QVariantList recs = tenThousand(false);
    ASSERT_TRUE(write(*ctl, recs));
    QSet<QString> expected;
    qint64 totalSize = 0;
    for (const QVariant& r : recs) {
        expected << r.toMap().value("CHECKSUM_FILENAME").toString();
        totalSize += r.toMap().value("CHECKSUM_FILESIZE").toLongLong();
    }
    const QVariantMap all = ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online");
    EXPECT_EQ(all.value("fileCount").toLongLong(), 10000);
    EXPECT_EQ(all.value("fileSize").toLongLong(), totalSize);
    EXPECT_GT(totalSize, 4LL * 1024 * 1024 * 1024);

    // Writing the same records again updates the rows.
    ASSERT_TRUE(write(*ctl, recs));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 10000);
    EXPECT_EQ(column(ctl->dbPath(), "SELECT count(*) - count(DISTINCT NAME) FROM tvfolder"), QStringList{"0"});

    // Link-flow pages: 4,000 / 4,000 / 2,000, each row once, in row-id order.
    QSet<QString> seen;
    QList<qint64> pageCounts;
    quint64 offset = 0;
    for (;;) {
        const QVariantMap page = ctl->fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(offset, "prof", "Online", 0, 0, false);
        const qint64 n = page.value("TOTAL_FILE_COUNT").toLongLong();
        if (n == 0) {
            EXPECT_EQ(page.value("ROW_ID").toULongLong(), offset);
            break;
        }
        pageCounts << n;
        offset = page.value("ROW_ID").toULongLong();
        for (const QVariant& u : page.value("uniqueRecords").toMap()) seen << u.toMap().value("FILE_PATH").toString();
        for (const QVariant& d : page.value("duplicaterecords").toMap())
            for (const QVariant& r : d.toList()) {
                const QString p = r.toMap().value("FILE_PATH").toString();
                EXPECT_FALSE(seen.contains(p));
                seen << p;
            }
    }
    EXPECT_EQ(pageCounts, (QList<qint64>{4000, 4000, 2000}));
    EXPECT_EQ(seen, expected);

    // Enumerated-files pages give the same set, with 64-bit sizes intact.
    seen.clear();
    offset = 0;
    bool sawBig = false;
    for (;;) {
        const QVariantMap page = ctl->fetchEnumeratedFilesFromDBwithOffSetforProfileforBackupType(offset, "prof", "Online");
        if (page.isEmpty()) break;
        offset = page.value("ROW_ID").toULongLong();
        for (const QVariant& r : page.value("AllFiles").toList()) {
            seen << r.toMap().value("FILE_PATH").toString();
            sawBig |= r.toMap().value("FILE_SIZE").toLongLong() == 6000000000LL;
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(sawBig);
    EXPECT_TRUE(seen.contains("/top0.bin"));
}

TEST_F(RecordsTest, ChecksumWorkListPagesEndWithTheLastRowId) {
    auto ctl = open(1);
    ASSERT_TRUE(write(*ctl, tenThousand(true)));
    EXPECT_EQ(ctl->getEmptyChecksumTotalFileCountForDedupUserForProfileforBackupType("prof", "Online"), 5000);
    QList<int> sizes;
    quint64 offset = 0;
    QStringList all;
    for (;;) {
        QVariantList page = ctl->fetchFilesFromDBForCheckSumCalculationWithOffSetforProfileforBackupTypewithBackupStatus1(offset, "prof", "Local");
        if (page.isEmpty()) break;
        const quint64 next = page.takeLast().toULongLong();
        EXPECT_GT(next, offset);
        offset = next;
        sizes << int(page.size());
        for (const QVariant& v : page) all << v.toString();
    }
    EXPECT_EQ(sizes, (QList<int>{4000, 1000}));
    EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 5000);
    EXPECT_TRUE(all.contains("/top1.bin"));
}

TEST_F(RecordsTest, LinkPagesClassifyByStatusChecksumAndUnlinkableNames) {
    auto ctl = open(1);
    QVariantList recs;
    for (int i = 0; i < 4000; ++i) recs << record(QString("/same/f%1").arg(i), "samesum");
    ASSERT_TRUE(write(*ctl, recs));
    QVariantMap page = ctl->fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(0, "prof", "Online", 0, 0, false);
    EXPECT_EQ(page.value("uniqueRecords").toMap().size(), 1);
    EXPECT_EQ(page.value("uniqueRecords").toMap().value("samesum").toMap().value("FILE_PATH").toString(), "/same/f0");
    const QVariantList dups = page.value("duplicaterecords").toMap().value("samesum").toList();
    ASSERT_EQ(dups.size(), 3999);
    EXPECT_EQ(dups.first().toMap().value("FILE_PATH").toString(), "/same/f1");
    EXPECT_EQ(dups.last().toMap().value("FILE_PATH").toString(), "/same/f3999");

}

TEST_F(RecordsTest, LinkPagesSendColonDollarAndNAToTheUploadList) {
    auto ctl = open(1);
    ASSERT_TRUE(write(*ctl, {record("/n/a:b", "s1"), record("/n/cost$", "s2"), record("/n/plain", "NA"),
                             record("/n/ok", "s3"), record("/n/synced:x", "s4", 10, "03-14-2024 09:26:53", "0")}));
    const QVariantMap page = ctl->fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(0, "prof", "Online", 0, 0, false);
    QStringList na;
    for (const QVariant& r : page.value("recordsWithNAChecksum").toList()) na << r.toMap().value("FILE_PATH").toString();
    na.sort();
    EXPECT_EQ(na, (QStringList{"/n/a:b", "/n/cost$", "/n/plain"}));
    EXPECT_EQ(page.value("uniqueRecords").toMap().keys(), QStringList{"s3"});
    EXPECT_EQ(page.value("SYNC_TOTAL_FILE_COUNT").toList().size(), 1);
    EXPECT_EQ(page.value("uniqueRecords").toMap().value("s3").toMap().value("CHECKSUM_FOLDERSEEKID").toString(), "ds-1");
    // Non-sync flag leaves the in-sync row out; the CDP batch form ignores the flag.
    const QVariantMap nonSync = ctl->fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(0, "prof", "Online", 0, 0, true);
    EXPECT_EQ(nonSync.value("TOTAL_FILE_COUNT").toLongLong(), 4);
    const QVariantMap cdp = ctl->fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(0, "prof", "Online", 0, 2, true);
    EXPECT_EQ(cdp.value("TOTAL_FILE_COUNT").toLongLong(), 0);
    const QVariantMap end = ctl->fetchRecordsFromMasterDBforProfileforBackupTypeopTypeopStartTypeisNonSync(
        std::numeric_limits<quint64>::max(), "prof", "Online", 0, 0, false);
    EXPECT_FALSE(end.contains("ROW_ID"));
}

TEST_F(RecordsTest, NamesAreStoredAndFoundExactly) {
    auto ctl = open(1);
    const QStringList paths{"/n/it's.txt", "/n/100%.txt", "/n/my_file", "/n/line\nfeed", "/n/A.txt", "/n/a.txt",
                            QString("/n/") + QChar(0xFFFD) + "raw", "/n/sub_dir/x", "/n/subXdir/y", "/N/a.txt"};
    QVariantList recs;
    for (const QString& p : paths) recs << record(p, "sum-" + p);
    ASSERT_TRUE(write(*ctl, recs));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), paths.size());
    for (const QString& p : paths) {
        EXPECT_TRUE(ctl->checkIfFileExistsByNameforProfileforBackupType(p, "prof", "Online")) << p.toStdString();
        const QVariantList st = ctl->getSyncStatusForMissingFilePathsforProfileforBackupType({p}, "prof", "Online");
        ASSERT_EQ(st.size(), 1) << p.toStdString();
    }
    EXPECT_FALSE(ctl->checkIfFileExistsByNameforProfileforBackupType("/n/_.txt", "prof", "Online"));
    // A checksum fetch gives back the same bytes.
    const QVariantMap one = ctl->fetchSingleFileWithChecksumsInfoforProfileNameforBackupType({"sum-/n/line\nfeed"}, "prof", "Online");
    EXPECT_EQ(one.value("sum-/n/line\nfeed").toMap().value("FILE_PATH").toString(), "/n/line\nfeed");
    // Only the folder itself goes, not its look-alikes.
    const QString folder = dir.path() + "/ondisk/sub_dir";
    QVariantList more{record(folder + "/x", "s"), record(dir.path() + "/ondisk/subXdir/x", "s")};
    ASSERT_TRUE(write(*ctl, more));
    QDir().mkpath(folder);
    ASSERT_TRUE(ctl->deleteMissingFilePathsBeforeBackupforProfileNameforBackupType({folder}, "prof", "Online"));
    EXPECT_FALSE(ctl->checkIfFileExistsByNameforProfileforBackupType(folder + "/x", "prof", "Online"));
    EXPECT_TRUE(ctl->checkIfFileExistsByNameforProfileforBackupType(dir.path() + "/ondisk/subXdir/x", "prof", "Online"));
}

TEST_F(RecordsTest, EmptyListsGiveEmptyResults) {
    auto ctl = open(1);
    EXPECT_TRUE(ctl->fetchSingleFileWithChecksumsInfoforProfileNameforBackupType({}, "prof", "Online").isEmpty());
    EXPECT_TRUE(ctl->fetchAllFilesForMultipleChecksumsforProfileNameforBackupType({}, "prof", "Online").isEmpty());
    EXPECT_TRUE(ctl->fetchMatchedCheckSumswithOffsetforProfileNameforBackupType({}, 0, "prof", "Online").isEmpty());
    EXPECT_TRUE(ctl->fetchSecondMatchinFileFromMainDBWithChecksumsfullPathSeekIdsforProfileNameforBackupTypeopStartType({}, {}, "prof", "Online", 0).isEmpty());
    EXPECT_TRUE(ctl->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedupforProfileforBackupTypeforDirIDs(0, "prof", "Online", {}).isEmpty());
    const QVariantMap empty = ctl->getSyncCountAndFileSizeForProfileforBackupType("prof", "Online");
    EXPECT_EQ(empty.value("fileCount").toLongLong(), 0);
    EXPECT_EQ(empty.value("fileSize").toLongLong(), 0);
    EXPECT_TRUE(ctl->setBackupStatusForFilePathsforProfileNameforBackupType({}, "prof", "Online"));
    const QVariantMap considered = ctl->fetchConsideredFilesFromDBwithOffSetforProfileforBackupTypeisNonSync(7, "prof", "Online", false);
    EXPECT_EQ(considered.keys(), QStringList{"ROW_ID"});
    EXPECT_EQ(considered.value("ROW_ID").toULongLong(), 7u);
}

TEST_F(RecordsTest, ListsLongerThanTheParameterLimitGiveTheWholeResult) {
    auto ctl = open(1);
    QVariantList recs;
    QStringList sums, seekIds;
    for (int i = 0; i < 2500; ++i) {
        recs << record(QString("/many/f%1").arg(i), QString("h%1").arg(i));
        sums << QString("h%1").arg(i);
        seekIds << QString("fp-/many/f%1").arg(i);
    }
    recs << record("/many/dup", "h7");
    ASSERT_TRUE(write(*ctl, recs));
    EXPECT_EQ(ctl->fetchAllFilesForMultipleChecksumsforProfileNameforBackupType(sums, "prof", "Online").size(), 2501);
    EXPECT_EQ(ctl->getTotalFileCountNotConsideredForProfileforBackupType("prof", "Online"), 0);  // all marked
    EXPECT_TRUE(ctl->updateLinkConsideredForSeekIdswithValue(seekIds, -1));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT count(*) FROM tvfile WHERE LINK_CONSIDERED = -1"), QStringList{"2500"});
    EXPECT_TRUE(ctl->insertBackupHashValuesIntoCheckSumTable(sums));
    EXPECT_EQ(ctl->fetchMatchedCheckSumswithOffsetforProfileNameforBackupType(sums, 0, "prof", "Online").size(), 2500);
    // Folder ids of many folders.
    QMap<QString, QString> dirs;
    cx::sql::Database db;
    ASSERT_TRUE(db.open(ctl->dbPath(), kTestKey, false));
    auto st = db.prepare("SELECT DIRID FROM tvfolder");
    while (st.step()) dirs.insert(st.text(0), "/renamed/");
    for (int i = 0; i < 1500; ++i) dirs.insert(QString::number(100000 + i), "/none/");
    const QStringList paths = drainPaths([&](quint64 off) {
        return ctl->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedupforProfileforBackupTypeforDirIDs(off, "prof", "Online", dirs);
    });
    EXPECT_EQ(paths.size(), 2501);
    EXPECT_TRUE(paths.contains("/renamed/dup"));
}

TEST_F(RecordsTest, ChecksumTableFlowHandsOutEachContentOnce) {
    auto ctl = open(1);
    ASSERT_TRUE(write(*ctl, {record("/c/a", "X"), record("/c/b", "X"), record("/c/z", kZeroByteChecksum, 0),
                             record("/c/big", "Y", 6000000000LL)}));
    const QVariantMap first = ctl->fetchSingleFileWithChecksumsInfoforProfileNameforBackupType({"X", "Y"}, "prof", "Online");
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first.value("Y").toMap().value("FILE_SIZE").toLongLong(), 6000000000LL);
    const QVariantMap second = ctl->fetchSingleFileWithChecksumsInfoforProfileNameforBackupType({"X"}, "prof", "Online");
    ASSERT_EQ(second.size(), 1);
    EXPECT_NE(second.value("X").toMap().value("FILE_PATH"), first.value("X").toMap().value("FILE_PATH"));
    EXPECT_TRUE(ctl->fetchSingleFileWithChecksumsInfoforProfileNameforBackupType({"X"}, "prof", "Online").isEmpty());
    const QVariantList zero = ctl->fetchZeroKBFilesForProfileNameforBackupType("prof", "Online");
    ASSERT_EQ(zero.size(), 1);
    EXPECT_EQ(zero[0].toMap().value("FILE_PATH").toString(), "/c/z");

    EXPECT_TRUE(ctl->insertChecksumIntvchecksumForProfileNameforBackupType("prof", "Online"));
    QStringList paged = ctl->fetchCheckSumWithOffSetforProfileforBackupType(0, "prof", "Online");
    paged.sort();
    EXPECT_EQ(paged, (QStringList{"000000000000000000000000000000NA", "X", "Y"}));
    EXPECT_TRUE(ctl->fetchCheckSumWithOffSetforProfileforBackupType(0, "prof", "Online").isEmpty());
    EXPECT_TRUE(ctl->deleteRecordsFromChecksumForProfileforBackupType("prof", "Local"));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT count(*) FROM tvchecksum"), QStringList{"0"});

    // Backup details turn a pending content into a link target.
    ASSERT_TRUE(ctl->insertBackupHashValuesIntoCheckSumTable({"X"}));
    EXPECT_EQ(ctl->fetchMatchingFilesInChecksumTableForChecksumswithOffsetforProfileNameforBackupType({"X"}, 0, "prof", "Online")
                  .value("checksumTableNonBackedUpFiles").toList(), QVariantList{"X"});
    ASSERT_TRUE(ctl->updateBackupDetailsIntoChekcksumTable({QVariantMap{{"FILE_PATH", "/top.txt"}, {"VERSION", "3"}, {"CHECKSUM", "X"}}}));
    const QVariantMap backed = ctl->fetchMatchingBackedUpFilesInChecksumTableForChecksumswithOffsetforProfileNameforBackupType({"X"}, 0, "prof", "Online");
    EXPECT_EQ(backed.value("checksumTableBackedUpFiles").toMap().value("X").toMap().value("FILE_PATH").toString(), "/top.txt");
    EXPECT_EQ(backed.value("checksumTableBackedUpFiles").toMap().value("X").toMap().value("VERSION").toLongLong(), 3);
    EXPECT_TRUE(ctl->deleteAllHashValuesFromTvChecksumTable());
    EXPECT_TRUE(ctl->resetLinkConsideredForNonBackedUpFiles());
}

TEST_F(RecordsTest, SyncCheckMarksFilesFoundInTheAccountDatabase) {
    auto ctl = open(1);
    ASSERT_TRUE(write(*ctl, {record("/s/a", "A"), record("/s/b", "B"), record("/s/c", "C"), record("/s/e", QString())}));
    EXPECT_TRUE(ctl->fetchConsideredFilesFromDBwithOffSetForDedupforProfileforBackupTypeisNonSync(0, "prof", "Online", false).isEmpty());
    QDir().mkpath(dir.path() + "/LDB_DEDUP/alice");
    {
        cx::sql::Database acc;
        ASSERT_TRUE(acc.open(ctl->accountDBPath(), kTestKey));
        ASSERT_TRUE(acc.exec("CREATE TABLE tvfile (HASH_VALUE, FULLPATHSEEK_ID, NAME, DIRID, BKSET_NAME)"));
        ASSERT_TRUE(acc.exec("INSERT INTO tvfile VALUES ('A', 'fp-/s/a', '', 1, ''), ('B', 'other', '', 1, ''), ('', 'fp-/s/e', '', 1, '')"));
    }
    const QVariantMap page = ctl->fetchConsideredFilesFromDBwithOffSetForDedupforProfileforBackupTypeisNonSync(0, "prof", "Online", false);
    const QVariantList ids = page.value("Dedup_Sync_Row_Ids").toList();
    ASSERT_EQ(ids.size(), 1);
    EXPECT_TRUE(ctl->updateMasterDBforBackupTypehashValues("prof", "Online", {ids[0].toLongLong()}));
    EXPECT_EQ(ctl->getSyncCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 1);
    EXPECT_TRUE(ctl->fetchConsideredFilesFromDBwithOffSetForDedupforProfileforBackupTypeisNonSync(0, "prof", "Online", false)
                    .value("Dedup_Sync_Row_Ids").toList().isEmpty());
    // The main database is usable afterwards: nothing stays attached.
    EXPECT_FALSE(column(ctl->dbPath(), "PRAGMA database_list").join(",").contains("second_db"));

    // A corrupt account database gives an empty page and a logged error.
    TraceCapture trace;
    QFile f(ctl->accountDBPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(4096, 'z'));
    f.close();
    EXPECT_TRUE(ctl->fetchConsideredFilesFromDBwithOffSetForDedupforProfileforBackupTypeisNonSync(0, "prof", "Online", false).isEmpty());
    EXPECT_TRUE(trace.contains("Attaching account DB failed"));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 4);
}

TEST_F(RecordsTest, SameFileSearchFindsUnchangedFilesOnly) {
    auto ctl = open(1);
    ASSERT_TRUE(write(*ctl, {record("/u/same.txt", "0123456789abcdef0123456789abcdef", 48213),
                             record("/u/na-small", "NA", 500), record("/u/na-mid", "NA", 5000000),
                             record("/u/na-huge", "NA", 5000000000LL), record("/u/empty", "", 10),
                             record("/u/done", "0123456789abcdef0123456789abcdef", 7, "03-14-2024 09:26:53", "0")}));
    EXPECT_FALSE(ctl->searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType({}, "prof", "Online").isValid());
    ctl->copyMainDBToCacheDB();
    EXPECT_EQ(column(ctl->dbPath_Prev(), "SELECT count(*) FROM tvfile"), QStringList{"6"});
    auto key = [](const QString& name, const QString& folder, qint64 size, const QString& lmd = "03-14-2024 09:26:53") {
        return QString("'%1':'%2':%3:%4").arg(name, folder).arg(size).arg(lmd);
    };
    const QVariantMap input{{"/u/same.txt", key("same.txt", "/u/", 48213)},
                            {"/u/na-small", key("na-small", "/u/", 500)},
                            {"/u/na-mid", key("na-mid", "/u/", 5000000)},
                            {"/u/na-huge", key("na-huge", "/u/", 5000000000LL)},
                            {"/u/empty", key("empty", "/u/", 10)},
                            {"/u/done", key("done", "/u/", 7)},
                            {"/u/gone", key("gone", "/u/", 1)}};
    const QVariantMap r = ctl->searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType({input}, "prof", "Online").toMap();
    QStringList found;
    for (const QVariant& m : r.value("matchingRecords").toList()) {
        const QVariantMap rec = m.toMap();
        found << rec.value("CHECKSUM_FILENAME").toString();
        EXPECT_TRUE(rec.value("IS_FOUND").toBool());
        if (rec.value("CHECKSUM_FILENAME") == "/u/done") {
            EXPECT_EQ(rec.value("CONSIDERED").toString(), "1");
        }
    }
    found.sort();
    EXPECT_EQ(found, (QStringList{"/u/done", "/u/na-huge", "/u/na-small", "/u/same.txt"}));
    QStringList missing = r.value("notMatchingRecords").toStringList();
    missing.sort();
    EXPECT_EQ(missing, (QStringList{"/u/empty", "/u/gone", "/u/na-mid"}));
    // The same file with another size or date is a changed file.
    for (const QString& changed : {key("same.txt", "/u/", 48214), key("same.txt", "/u/", 48213, "03-14-2024 09:26:54")}) {
        const QVariantMap c = ctl->searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(
            {QVariantMap{{"/u/same.txt", changed}}}, "prof", "Online").toMap();
        EXPECT_TRUE(c.value("matchingRecords").toList().isEmpty());
        EXPECT_EQ(c.value("notMatchingRecords").toStringList(), QStringList{"/u/same.txt"});
    }
    // Every file matched: no "notMatchingRecords" key at all.
    const QVariantMap all = ctl->searchIfFileWithSameLMDAndSizeExistsforProfileNameforBackupType(
        {QVariantMap{{"/u/same.txt", key("same.txt", "/u/", 48213)}}}, "prof", "Online").toMap();
    EXPECT_FALSE(all.contains("notMatchingRecords"));
    // Matches go back in through the cache mode of the batch writer.
    EXPECT_TRUE(write(*ctl, r.value("matchingRecords").toList(), true));
}

TEST_F(RecordsTest, WriterKeepsNewerDatesAndFolderSeekIds) {
    auto ctl = open(1);
    ASSERT_TRUE(write(*ctl, {record("/r/a", "s", 1, "03-14-2024 09:26:53", "0"), record("/rootfile", "s")}));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT SEEK_ID FROM tvfolder WHERE NAME = '''/'''"), QStringList{"ds-1"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT SEEK_ID FROM tvfolder WHERE NAME = '''/r/'''"), QStringList{"ds-1"});
    // A record without a folder seek id for an unknown folder is not written.
    QVariantMap bad = record("/q/x", "s");
    bad["CHECKSUM_FOLDERSEEKID"] = "";
    TraceCapture trace;
    ASSERT_TRUE(write(*ctl, {bad}));
    EXPECT_TRUE(trace.contains("Incorrect information received"));
    EXPECT_FALSE(ctl->checkIfFileExistsByNameforProfileforBackupType("/q/x", "prof", "Online"));
    // In line-feed mode it is, and the new folder gets no seek id.
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        {bad}, "prof", "Online", true, false));
    EXPECT_TRUE(ctl->checkIfFileExistsByNameforProfileforBackupType("/q/x", "prof", "Online"));
    // The status writers.
    ASSERT_TRUE(ctl->updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus({"/r/a"}, "prof", "Online", true));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT BACKUP_STATUS FROM tvfile WHERE NAME = '''a'''"), QStringList{"1"});
    ASSERT_TRUE(ctl->updateBackupStatusInTvfileForFolderPathsforProfileNameforBackupType({"/nothing/"}, "prof", "Online"));
    ASSERT_TRUE(ctl->resetBackupStatusForAllFilesInTvfileForProfileforBackupType("prof", "Online"));
    EXPECT_EQ(ctl->getNonSyncCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 3);
}

TEST_F(RecordsTest, ProductionLayoutKeepsFoldersPerComputer) {
    auto ctl = open(0);
    const QVariantList recs{QVariantMap{{"filePath", "/p/a.jpg"}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", 5}, {"isExcluded", false}},
                            QVariantMap{{"filePath", "/p/a.jpg"}, {"LMD", "04-14-2024 09:26:53"}, {"fileSize", 9}, {"isExcluded", false}},
                            QVariantMap{{"filePath", "/root.txt"}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", 1}, {"isExcluded", false}}};
    EXPECT_TRUE(ctl->addRootToZebUserFolderforProfileNameforBackupType("prof", 0));
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(recs, "prof", "Online"));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT FILE_SIZE||'|'||THUMB||'|'||BKSET_LMD||'|' FROM tvfile WHERE NAME = '''a.jpg'''"),
              QStringList{"5|1||"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT MPC_NAME FROM tvfolder WHERE NAME = '''/p/'''"), QStringList{"TestMac"});
    EXPECT_TRUE(ctl->checkIfFileExistsByNameforProfileforBackupType("/root.txt", "prof", "Online"));
    EXPECT_TRUE(ctl->insertRecordsToProductionCleanupTableWithFilePathDetailsforProfileNameforBackupType({"/p/a.jpg"}, "prof", "Online"));
    EXPECT_TRUE(ctl->addRootToZebUserFolderforProfileNameforBackupType("prof", 0));  // waits behind the clean-up write
    EXPECT_EQ(column(ctl->cleanupDBPath(), "SELECT count(*) FROM tvfile_cleanup"), QStringList{"1"});
}

TEST_F(RecordsTest, NonDedupEnumeratedRowsComeDueAgainWhenChanged) {
    auto ctl = open(3);
    auto rec = [](qint64 size) {
        return QVariantMap{{"filePath", "/e/doc.txt"}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", size}, {"isExcluded", false}};
    };
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType({rec(5)}, "prof", "Online"));
    ASSERT_TRUE(ctl->updateStatusinDBForFilePathsforProfileNameforBackupTypesetStatus({"/e/doc.txt"}, "prof", "Online", false));
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType({rec(5)}, "prof", "Online"));
    EXPECT_EQ(ctl->getSyncCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toLongLong(), 1);
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType({rec(6)}, "prof", "Online"));
    EXPECT_EQ(ctl->getNonSyncCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileSize").toLongLong(), 6);
}

// A walk into an empty file table sets the name index aside and builds it once
// at its end: rows, lookups and the schema must come out as if it had been kept.
TEST_F(RecordsTest, BulkRecordsLeaveTheSameRowsAndSchema) {
    auto ctl = open(3);
    const QString indexes =
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tvfile' ORDER BY name";
    const QStringList before = column(ctl->dbPath(), indexes);
    ASSERT_TRUE(before.contains("tvfile_indx"));
    auto rec = [](int i, qint64 size) {
        return QVariant(QVariantMap{{"filePath", QString("/w/d%1/f%2.txt").arg(i % 7).arg(i)},
                                    {"LMD", "03-14-2024 09:26:53"},
                                    {"fileSize", size},
                                    {"isExcluded", i % 5 == 0}});
    };
    QVariantList first, second;
    for (int i = 0; i < 3000; ++i) first << rec(i, i);
    for (int i = 2990; i < 4000; ++i) second << rec(i, i == 2995 ? 1 : i);  // ten seen again, one changed

    // The writer's commits wait for the disk except while a walk fills an empty table.
    auto syncLevel = [&] {
        qint64 level = -1;
        ctl->qbaseq()->inDatabase([&](cx::sql::Database& db) {
            auto st = db.prepare("PRAGMA synchronous");
            if (st.step()) level = st.int64(0);
        });
        return level;
    };
    const qint64 full = 2, normal = 1;
    EXPECT_EQ(syncLevel(), full);
    EXPECT_TRUE(ctl->beginBulkFileRecords());
    EXPECT_FALSE(ctl->beginBulkFileRecords()) << "a nested walk set the index aside twice";
    EXPECT_FALSE(column(ctl->dbPath(), indexes).contains("tvfile_indx"));
    EXPECT_EQ(syncLevel(), normal);
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(first, "prof", "Online"));
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(second, "prof", "Online"));
    ctl->endBulkFileRecords();
    EXPECT_TRUE(ctl->isNameIndexSetAside()) << "the index came back while a walk still writes";
    EXPECT_EQ(syncLevel(), normal) << "a walk still writes";
    ctl->endBulkFileRecords();
    EXPECT_FALSE(ctl->isNameIndexSetAside());
    EXPECT_EQ(syncLevel(), full) << "later writes would not wait for the disk";
    EXPECT_EQ(column(ctl->dbPath(), indexes), before);
    EXPECT_EQ(column(ctl->dbPath(), "PRAGMA integrity_check"), QStringList{"ok"});

    EXPECT_EQ(column(ctl->dbPath(), "SELECT COUNT(*) FROM tvfile"), QStringList{"4000"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT COUNT(*) FROM tvfile WHERE EXCLUDED = 1"), QStringList{"800"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT FILE_SIZE FROM tvfile WHERE NAME = '''f2995.txt'''"),
              QStringList{"1"});
    EXPECT_TRUE(ctl->checkIfFileExistsByNameforProfileforBackupType("/w/d2/f3999.txt", "prof", "Online"));
    EXPECT_FALSE(ctl->checkIfFileExistsByNameforProfileforBackupType("/w/d0/f3999.txt", "prof", "Online"));

    // A table that already holds rows keeps its index row by row.
    EXPECT_FALSE(ctl->beginBulkFileRecords());
    EXPECT_EQ(column(ctl->dbPath(), indexes), before);
    EXPECT_EQ(syncLevel(), full);
    ctl->endBulkFileRecords();
    EXPECT_EQ(column(ctl->dbPath(), indexes), before);
    EXPECT_EQ(syncLevel(), full);
}

// The walk records its files batch by batch and each batch asks the account
// kind; the registry's answer may mean reading the account's files. With the
// registry's change stamp the kind is read once per walk, and again only when
// the registry's kinds change or the next walk begins.
TEST_F(RecordsTest, AccountKindIsReadOncePerWalkAndAgainWhenTheRegistryChangesIt) {
    std::atomic<int> reads{0};
    std::atomic<quint64> stamp{7};
    DataBaseControllerSettings s = settingsFor(3);
    s.typeOfUser = [&] {
        ++reads;
        return kindValue.load();
    };
    s.accountKindStamp = [&] { return stamp.load(); };
    auto ctl = open(3, &s);
    auto batch = [&](int from, int n) {
        QVariantList out;
        for (int i = from; i < from + n; ++i)
            out << QVariantMap{{"filePath", QString("/k/f%1").arg(i)}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", i},
                               {"isExcluded", false}};
        return ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(out, "prof", "Online");
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        int expectedReads;  // over 20 batches after `before`
    };
    const Step steps[] = {
        {"a walk begins", [&] { ctl->beginBulkFileRecords(); }, 1},
        {"nothing changed", [] {}, 0},
        {"the registry stored another kind", [&] { ++stamp; }, 1},
        {"the next walk begins", [&] { ctl->endBulkFileRecords(), ctl->beginBulkFileRecords(); }, 1},
    };
    int next = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        const int before = reads.load();
        for (int b = 0; b < 20; ++b, next += 10) ASSERT_TRUE(batch(next, 10));
        EXPECT_EQ(reads.load() - before, step.expectedReads);
    }
    ctl->endBulkFileRecords();
    EXPECT_EQ(column(ctl->dbPath(), "SELECT COUNT(*) FROM tvfile"), QStringList{QString::number(next)});
}

TEST_F(RecordsTest, AnOpenRebuildsANameIndexAWalkLeftOut) {
    auto ctl = open(3);
    ASSERT_TRUE(ctl->beginBulkFileRecords());
    ASSERT_TRUE(ctl->addFilestoDBWithFilePathDetailsforProfileNameforBackupType(
        {QVariantMap{{"filePath", "/w/a.txt"}, {"LMD", "03-14-2024 09:26:53"}, {"fileSize", 3}, {"isExcluded", false}}},
        "prof", "Online"));
    const QString path = ctl->dbPath();
    ctl.reset();  // the daemon ended before the walk did
    EXPECT_FALSE(column(path, "SELECT name FROM sqlite_master WHERE name = 'tvfile_indx'").contains("tvfile_indx"));
    auto again = open(3);
    EXPECT_FALSE(again->isNameIndexSetAside());
    EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE name = 'tvfile_indx'"), QStringList{"tvfile_indx"});
    EXPECT_TRUE(again->checkIfFileExistsByNameforProfileforBackupType("/w/a.txt", "prof", "Online"));
}

}  // namespace

// The clean-up writer answers what it did: true only when every path has its row.
TEST_F(RecordsTest, CleanupTableWriterAnswersTheRealResult) {
    auto ctl = open(0);
    struct Case {
        const char* name;
        QStringList paths;
        bool expected;
        int rowsAfter;
    };
    const Case cases[] = {
        {"absolute paths", {"/p/a.jpg", "/p/q/b.txt"}, true, 2},
        {"a relative path among them", {"/p/c.txt", "relative.txt"}, false, 3},
        {"an empty path", {""}, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctl->insertRecordsToProductionCleanupTableWithFilePathDetailsforProfileNameforBackupType(c.paths, "prof", "Online"),
                  c.expected);
        EXPECT_EQ(column(ctl->cleanupDBPath(), "SELECT count(*) FROM tvfile_cleanup"), QStringList{QString::number(c.rowsAfter)});
    }
}

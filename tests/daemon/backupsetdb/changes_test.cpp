// Continuous-protection merges, the folder check in front of them, the
// exclusion pages and the trace figures.
#include "support/BackupSetDbFixture.h"

#include <QSet>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

class ChangesTest : public BackupSetDbTest {
protected:
    // Each call works in a database folder of its own.
    std::unique_ptr<DataBaseController> withFiles(const QStringList& paths, int kind = 1) {
        DataBaseControllerSettings s = settingsFor(kind);
        s.newLayoutFolder += QString("/set%1").arg(++sets);
        auto ctl = open(kind, &s);
        QVariantList recs;
        for (const QString& p : paths) recs << record(p, "sum-" + p, 10, "03-14-2024 09:26:53", "0");
        EXPECT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
            recs, "prof", "Online", false, false));
        return ctl;
    }
    QStringList allPaths(DataBaseController& c) {
        QStringList out;
        const QVariantMap page = c.fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(0, "prof", "Online");
        for (auto it = page.begin(); it != page.end(); ++it) out << it.key();
        out.sort();
        return out;
    }
    QStringList rowOf(DataBaseController& c, const QString& path, const QString& columns) {
        return column(c.dbPath(), QString("SELECT %1 FROM tvfile JOIN tvfolder USING (DIRID) WHERE tvfolder.NAME = '%2' AND tvfile.NAME = '%3'")
                                      .arg(columns, keys::folderKeyForPath(path).replace("'", "''"),
                                           keys::nameKeyForPath(path).replace("'", "''")));
    }
    int sets = 0;
    static QVariantMap change(const QString& from, const QString& to, bool folder) {
        return QVariantMap{{"filePath", from}, {"newPath", to}, {"isFolder", folder}};
    }
};

TEST_F(ChangesTest, FileRenamesAndMovesCarryTheRowToTheNewPath) {
    struct Case {
        const char* from;
        const char* to;
        bool parentForm;
    };
    const Case cases[] = {
        {"/u/docs/a.txt", "/u/docs/b.jpg", false},          // rename within the folder
        {"/u/docs/a.txt", "/u/new/deep/a.txt", true},       // move into folders the set does not know yet
        {"/u/docs/a.txt", "/u/docs/A.txt", false},          // case-only rename is a real rename on Linux
        {"/u/docs/a.txt", "/top.txt", true},                // move directly under "/"
        {"/u/docs/a.txt", "/u/docs/other.txt", false},      // replaces an existing file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        auto ctl = withFiles({"/u/docs/a.txt", "/u/docs/other.txt", "/u/keep.txt"});
        const QVariantList changes{change(c.from, c.to, false)};
        const QVariantMap r = c.parentForm
            ? ctl->mergeDedupNewCdpParentRenamingChangesforFileDetailsforProfileforBackupType(changes, "prof", "Online")
            : ctl->mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType(changes, "prof", "Online");
        EXPECT_TRUE(r.value("result").toBool());
        EXPECT_EQ(r.value("filePaths").toStringList(), QStringList{c.to});
        EXPECT_FALSE(ctl->checkIfFileExistsByNameforProfileforBackupType(c.from, "prof", "Online"));
        EXPECT_TRUE(ctl->checkIfFileExistsByNameforProfileforBackupType(c.to, "prof", "Online"));
        QStringList expected{"/u/keep.txt", c.to};
        if (QString(c.to) != "/u/docs/other.txt") expected << "/u/docs/other.txt";
        expected.sort();
        EXPECT_EQ(allPaths(*ctl), expected);
        // Known to the server under the old path only: new seek ids and a backup are due; the content is unchanged.
        EXPECT_EQ(rowOf(*ctl, c.to, "tvfile.SEEK_ID||'|'||FULLPATHSEEK_ID||'|'||BACKUP_STATUS||'|'||HASH_VALUE"),
                  QStringList{QString("||1|sum-%1").arg(c.from)});
        EXPECT_EQ(rowOf(*ctl, c.to, "THUMB"), QStringList{QString(c.to).endsWith(".jpg") ? "1" : "0"});
    }
}

TEST_F(ChangesTest, FolderRenameMovesTheSubtreeOnlyAndFeedsTheDirIdPages) {
    auto ctl = withFiles({"/v/my_docs/a", "/v/my_docs/sub/b", "/v/my_docs/sub/deeper/c", "/v/myXdocs/d",
                          "/v/my_docs2/e", "/v/My_docs/f"});
    const QVariantMap r = ctl->mergeDedupNewCdpParentRenamingChangesforFileDetailsforProfileforBackupType(
        {change("/v/my_docs", "/w/x/renamed", true)}, "prof", "Online");
    ASSERT_TRUE(r.value("result").toBool());
    const QVariantMap dirIds = r.value("dirIds").toMap();
    QStringList newFolders;
    for (const QVariant& v : dirIds) newFolders << v.toString();
    newFolders.sort();
    EXPECT_EQ(newFolders, (QStringList{"/w/x/renamed/", "/w/x/renamed/sub/", "/w/x/renamed/sub/deeper/"}));
    EXPECT_EQ(allPaths(*ctl), (QStringList{"/v/My_docs/f", "/v/myXdocs/d", "/v/my_docs2/e", "/w/x/renamed/a",
                                           "/w/x/renamed/sub/b", "/w/x/renamed/sub/deeper/c"}));
    // The moved files are what the re-checksum pages hand out, under their new paths.
    QMap<QString, QString> ids;
    for (auto it = dirIds.begin(); it != dirIds.end(); ++it) ids.insert(it.key(), it.value().toString());
    QVariantList page = ctl->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedupforProfileforBackupTypeforDirIDs(0, "prof", "Online", ids);
    ASSERT_FALSE(page.isEmpty());
    page.removeLast();
    QStringList fetched;
    for (const QVariant& v : page) fetched << v.toString();
    fetched.sort();
    EXPECT_EQ(fetched, (QStringList{"/w/x/renamed/a", "/w/x/renamed/sub/b", "/w/x/renamed/sub/deeper/c"}));
    EXPECT_EQ(rowOf(*ctl, "/w/x/renamed/sub/b", "BACKUP_STATUS||tvfile.SEEK_ID"), QStringList{"1"});
    EXPECT_EQ(rowOf(*ctl, "/v/myXdocs/d", "BACKUP_STATUS||tvfile.SEEK_ID"), QStringList{"0fs-/v/myXdocs/d"});
    // The change pass then deletes the old path: nothing is left there to delete.
    EXPECT_TRUE(ctl->mergeDedupCDPDeleteChangesforFileDetailsforProfileforBackupType(
        {QVariantMap{{"filePath", "/v/my_docs"}, {"isFolder", true}}}, "prof", "Online"));
    EXPECT_EQ(allPaths(*ctl).size(), 6);
}

TEST_F(ChangesTest, FolderMovedOntoStaleRowsMergesInsteadOfFailing) {
    auto ctl = withFiles({"/a/one", "/a/two", "/b/two", "/b/stale"});
    const QVariantMap r = ctl->mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType(
        {change("/a/", "/b/", true)}, "prof", "Online");
    EXPECT_TRUE(r.value("result").toBool());
    EXPECT_EQ(allPaths(*ctl), (QStringList{"/b/one", "/b/stale", "/b/two"}));
    EXPECT_EQ(rowOf(*ctl, "/b/two", "HASH_VALUE"), QStringList{"sum-/a/two"});
    EXPECT_EQ(column(ctl->dbPath(), "SELECT COUNT(*) FROM tvfolder WHERE NAME = '''/a/'''"), QStringList{"0"});
}

TEST_F(ChangesTest, UnusableRecordsChangeNothing) {
    auto ctl = withFiles({"/a/one"});
    const QVariantMap r = ctl->mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType(
        {change("", "/x", false), change("relative", "/x", false), change("/a/one", "/a/one", false),
         change("/", "/elsewhere", true), change("/a/missing", "/a/new", false)},
        "prof", "Online");
    EXPECT_TRUE(r.value("result").toBool());
    EXPECT_TRUE(r.value("dirIds").toMap().isEmpty());
    EXPECT_EQ(r.value("filePaths").toStringList(), QStringList{"/a/new"});  // still needs its checksum
    EXPECT_EQ(allPaths(*ctl), QStringList{"/a/one"});
    EXPECT_TRUE(ctl->mergeDedupNewCDPRenamingChangesforFileDetailsforProfileforBackupType({}, "prof", "Online").value("result").toBool());
}

TEST_F(ChangesTest, DeletionsRemoveExactlyTheNamedFilesAndSubtrees) {
    auto ctl = withFiles({"/d/100%/x", "/d/100%/sub/y", "/d/100X/z", "/d/A.txt", "/d/a.txt", "/d/a.txt2", "/top"});
    EXPECT_TRUE(ctl->mergeDedupCDPDeleteChangesforFileDetailsforProfileforBackupType(
        {change("/d/100%", "", true), QVariantMap{{"filePath", "/d/a.txt"}, {"isFolder", false}},
         QVariantMap{{"filePath", "/top"}}},
        "prof", "Online"));
    EXPECT_EQ(allPaths(*ctl), (QStringList{"/d/100X/z", "/d/A.txt", "/d/a.txt2"}));
    // Stopping the database work skips the merge and says so.
    ctl->setShouldStopDBOperation(true);
    EXPECT_FALSE(ctl->mergeDedupCDPDeleteChangesforFileDetailsforProfileforBackupType(
        {QVariantMap{{"filePath", "/d/A.txt"}}}, "prof", "Online"));
    ctl->setShouldStopDBOperation(false);
    EXPECT_EQ(allPaths(*ctl).size(), 3);
}

TEST_F(ChangesTest, FolderIsKnownOnlyWithSeekIdAndFiles) {
    auto ctl = withFiles({"/k/with/f", "/k/with/sub/g"});
    // "/k/with/" got the records' folder seek id; "/k/" was added on the way up without one.
    ctl->qbaseq()->inDatabase([](cx::sql::Database& db) {
        db.exec("INSERT INTO tvfolder (NAME, FILE_LMD, FILE_SIZE, LEVEL_NO, SEEK_ID) VALUES ('''/k/empty/''', '', 0, 0, 'ds-9')");
    });
    struct Case {
        const char* folder;
        bool known;
    } const cases[] = {{"/k/with", true}, {"/k/with/", true}, {"/k/with/sub", true}, {"/k", false},
                       {"/k/empty", false}, {"/k/With", false}, {"/nowhere", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ctl->checkIfFolderPathExistsByNameforProfileforBackupType(c.folder, "prof", "Online"), c.known) << c.folder;
}

TEST_F(ChangesTest, ResetOfContinuousMarksKeepsOnlyPendingFilesWithChecksums) {
    auto ctl = open(1);
    QVariantList recs;
    auto rec = [](const QString& p, const QString& sum, const QString& status) {
        QVariantMap r = record(p, sum, 10, "03-14-2024 09:26:53", status);
        r["CDP_CONSIDERED"] = "1";
        return r;
    };
    recs << rec("/c/synced", "s1", "0") << rec("/c/nochecksum", "", "1") << rec("/c/pending", "s2", "1");
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        recs, "prof", "Online", false, false));
    EXPECT_TRUE(ctl->checkCDPChangesAvailablityforBackupType("prof", "Online"));
    EXPECT_TRUE(ctl->resetCDPConsideredStateforBackupType("prof", "Online"));
    EXPECT_EQ(column(ctl->dbPath(), "SELECT NAME FROM tvfile WHERE CDP_CONSIDERED = 1"), QStringList{"'pending'"});
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileCDPDedupforBackupType("prof", "Online").value("fileCount").toInt(), 1);
}

TEST_F(ChangesTest, ExclusionPagesCoverEveryRowOnceAndTheUpdateIsSeen) {
    auto ctl = open(1);
    QVariantList recs;
    for (int i = 0; i < 12000; ++i) recs << record(QString("/e/%1/f%2").arg(i % 3 == 0 ? "in" : "out").arg(i), "s");
    recs << record("/e/in_/odd", "s") << record("/e/inX/odd", "s");
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        recs, "prof", "Online", false, false));
    QSet<QString> seen;
    QList<int> sizes;
    for (quint64 offset = 0;;) {
        const QVariantMap page = ctl->fetchFilesFromDBwithOffSetForExcludeforProfileforBackupType(offset, "prof", "Online");
        if (page.isEmpty()) break;
        sizes << int(page.size());
        for (auto it = page.begin(); it != page.end(); ++it) {
            EXPECT_FALSE(seen.contains(it.key()));
            seen << it.key();
        }
        offset += quint64(page.size());
    }
    EXPECT_EQ(sizes, (QList<int>{5000, 5000, 2002}));
    EXPECT_EQ(seen.size(), 12002);

    QVariantMap changes;
    int under = 0;
    for (quint64 offset = 0;;) {
        const QVariantMap page = ctl->fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(offset, "prof", "Online", "/e/in");
        if (page.isEmpty()) break;
        for (auto it = page.begin(); it != page.end(); ++it) {
            EXPECT_TRUE(it.key().startsWith("/e/in/")) << it.key().toStdString();
            changes.insert(it.key(), true);
        }
        under += int(page.size());
        offset += quint64(page.size());
    }
    EXPECT_EQ(under, 4000);
    EXPECT_TRUE(ctl->updateExcludeStateinDBForFilePathsforProfileNameforBackupType(changes, "prof", "Online"));
    EXPECT_EQ(ctl->getFileCountAndFileSizeForProfileforBackupType("prof", "Online").value("fileCount").toInt(), 8002);
    const QVariantMap after = ctl->fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(0, "prof", "Online", "/e/in/");
    EXPECT_EQ(after.value("/e/in/f0").toInt(), 1);
    EXPECT_TRUE(ctl->fetchFilesFromDBForCDPExcludeforProfileforBackupTypeforFolderName(0, "prof", "Online", "").isEmpty());
}

TEST_F(ChangesTest, TraceFiguresCountAndListTheChecksumStates) {
    auto ctl = open(1);
    QVariantList recs;
    QVariantMap considered = record("/t/considered", "s1");
    considered["CONSIDERED"] = "1";
    QVariantMap excluded = record("/t/excluded", kNoChecksumNA);
    excluded["IS_EXCLUDED"] = "1";
    recs << record("/t/empty", "") << record("/t/na", kNoChecksumNA) << considered << record("/t/plain", "s2") << excluded;
    ASSERT_TRUE(ctl->insertChecksumConsideredAndBackupstatusInTvfileforProfileNameforBackupTypeisCallFromNewLineHandlingisFromCacheDB(
        recs, "prof", "Online", false, false));
    EXPECT_EQ(ctl->getChecksumTotalFileCountForProfileforBackupType("prof", "Online"), 2);
    const QStringList dedup = ctl->getDetailsOfFilesForDedupUserforBackupType("prof", "Online").split('\n');
    EXPECT_EQ(dedup, (QStringList{"/t/empty Hash value  considered 0 backup status 1", "/t/na Hash value NA considered 0 backup status 1",
                                  "/t/considered Hash value s1 considered 1 backup status 1"}));
    EXPECT_EQ(ctl->getDetailsOfFilesforBackupType("prof", "Online").split('\n').size(), 4);
}

}  // namespace

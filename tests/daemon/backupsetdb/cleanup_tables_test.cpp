// The clean-up table (pages, dates, removals) and the archive clean-up lists.
#include "support/BackupSetDbFixture.h"

#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using namespace cx::backupsetdb;
using namespace cx::backupsetdb::test;

namespace {

struct AccountRemoval {
    QStringList paths;
    QString profile, type, mpc;
    bool production = false;
};

class CleanupTableTest : public BackupSetDbTest {
public:
    void SetUp() override {
        BackupSetDbTest::SetUp();
        res = dir.path() + "/res";
        QDir().mkpath(res);
        lists = dir.path() + "/lists";
        QVariantMap table{{"ArchiveCleanupFileList", lists + "/%@/%@/all.txt"},
                          {"ArchiveCleanupNewDBDeletedFileList", lists + "/%@/%@/deleted.txt"},
                          {"ArchiveCleanupNewDbThumbnailList", lists + "/%@/%@/thumbs.txt"}};
        ASSERT_TRUE(cx::platform::Plist::writeFile(res + "/Localizable.plist", table));
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res));
        cx::foundation::resetLocalizedStringCache();
        data = dir.path() + "/data";
        QDir().mkpath(data);
    }
    void TearDown() override {
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_VOLUME_ROOTS");
        qunsetenv("CALDRIX_MOUNTINFO_FILE");
        cx::foundation::resetLocalizedStringCache();
        BackupSetDbTest::TearDown();
    }

    std::unique_ptr<DataBaseController> openRecording(int kind) {
        auto s = settingsFor(kind);
        s.cleanupPagePauseMs = 0;
        s.removeFromAccountDatabase = [this](const QStringList& p, const QString& prof, const QString& type,
                                             const QString& mpc, bool production) {
            std::lock_guard l(removalsMutex);
            removals.push_back({p, prof, type, mpc, production});
        };
        return open(kind, &s);
    }

    // Every path of a page (the trailing FILEID taken off).
    static QStringList pathsOf(QVariantList page, qint64* last = nullptr) {
        const qint64 id = page.takeLast().toLongLong();
        if (last) *last = id;
        QStringList out;
        for (const QVariant& v : page) out << v.toMap().value("FILEPATH").toString();
        return out;
    }

    QStringList allRows(DataBaseController& c, const QString& entry) {
        QStringList out;
        qint64 offset = 0;
        for (;;) {
            qint64 last = 0;
            const QStringList page = pathsOf(
                c.fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
                    entry, "prof", "Online", "stamp", offset),
                &last);
            if (page.isEmpty()) break;
            out << page;
            offset = last;
        }
        return out;
    }

    QStringList lines(const QString& name) const {
        QFile g(listPath(name));
        if (!g.open(QIODevice::ReadOnly)) return {};
        QStringList l = QString::fromUtf8(g.readAll()).split('\n');
        if (!l.isEmpty() && l.last().isEmpty()) l.removeLast();
        return l;
    }
    QString listPath(const QString& name) const { return lists + "/" + dir.path() + "/home/alice/" + name; }

    QString res, lists, data;
    std::mutex removalsMutex;
    std::vector<AccountRemoval> removals;
};

TEST_F(CleanupTableTest, FolderEntriesMatchByExactPrefixAndRemovalsReachTheAccountDatabase) {
    auto c = openRecording(kAccountDedupLogin);
    const QStringList paths{"/home/ann/my_docs/a.txt", "/home/ann/my_docs/sub/b.txt", "/home/ann/myXdocs/x",
                            "/home/ann/My_docs/y", "/home/ann/my_docs%/z", "/top.txt"};
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType(paths, "prof", "Online"));
    // A second add of the same path is ignored.
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({"/home/ann/my_docs/a.txt"}, "prof", "Online"));

    EXPECT_EQ(allRows(*c, "/home/ann/my_docs/"), (QStringList{"/home/ann/my_docs/a.txt", "/home/ann/my_docs/sub/b.txt"}));
    EXPECT_EQ(allRows(*c, "/home/ann/myXdocs/x"), QStringList{"/home/ann/myXdocs/x"});
    EXPECT_EQ(allRows(*c, "/top.txt"), QStringList{"/top.txt"});
    EXPECT_EQ(allRows(*c, "/").size(), paths.size());
    // New rows carry "NA" as their state and no date.
    QVariantList page = c->fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
        "/top.txt", "prof", "Online", "stamp", 0);
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0].toMap().value("SYNC_DATE").toString(), "NA");

    ASSERT_TRUE(c->removeDeletedFilesFromTvfile_cleanupforProfileforBackupType({"/home/ann/my_docs/", "/top.txt", ""},
                                                                              "prof", "Online"));
    ASSERT_TRUE(c->waitForCleanupWork());
    EXPECT_EQ(allRows(*c, "/"), (QStringList{"/home/ann/myXdocs/x", "/home/ann/My_docs/y", "/home/ann/my_docs%/z"}));
    std::lock_guard l(removalsMutex);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].paths, (QStringList{"/home/ann/my_docs/", "/top.txt", ""}));
    EXPECT_EQ(removals[0].type, "Online");
    EXPECT_FALSE(removals[0].production);
}

TEST_F(CleanupTableTest, PagesOfFiveThousandFollowTheFileIdAndDatesAreWritten) {
    auto c = openRecording(kAccountDedupLogin);
    QStringList paths;
    for (int i = 0; i < 5001; ++i) paths << QString("/d/f%1/file%2.txt").arg(i % 7).arg(i);
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType(paths, "prof", "Online"));
    qint64 last = 0;
    const QStringList first = pathsOf(
        c->fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset("/d/", "prof", "Online",
                                                                                                       "stamp", 0),
        &last);
    ASSERT_EQ(first.size(), 5000);
    EXPECT_EQ(first.first(), paths.first());
    const QStringList second = pathsOf(
        c->fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset("/d/", "prof", "Online",
                                                                                                       "stamp", last),
        &last);
    EXPECT_EQ(second, QStringList{paths.last()});
    qint64 after = -1;
    EXPECT_TRUE(pathsOf(c->fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
                            "/d/", "prof", "Online", "stamp", last),
                        &after)
                    .isEmpty());
    EXPECT_EQ(after, 0);

    ASSERT_TRUE(c->updateSyncDateInTvfilescleanupForFilesforProfileforBackupType(
        {QVariantMap{{"syncStatus", "2026-12-01 10:00:00 +0000"}, {"fileName", paths[3]}},
         QVariantMap{{"syncStatus", "NA"}, {"fileName", "/nowhere/else.txt"}}},
        "prof", "Online"));
    ASSERT_TRUE(c->waitForCleanupWork());
    const QVariantList page = c->fetchFilesForPeriodicCleanupFromDBWithBackupsetforProfileforBackupTypebackupTimeStampoffset(
        paths[3], "prof", "Online", "stamp", 0);
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0].toMap().value("SYNC_DATE").toString(), "2026-12-01 10:00:00 +0000");
}

// The selection's plain rows and its dates by row id: a date reaches only the
// row that was read (same id, same name, same set), never a row that took its place.
TEST_F(CleanupTableTest, PlainRowsCarryTheirIdAndNameAndDatesGoOnlyToTheRowThatWasRead) {
    for (int kind : {int(kAccountDedupLogin), int(kAccountProduction)}) {
        SCOPED_TRACE(kind);
        auto c = openRecording(kind);
        const QStringList paths{"/r/a.txt", "/r/b.txt", "/r/sub/c.txt"};
        ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType(paths, "prof", "Online"));
        ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({"/r/a.txt"}, "other", "Online"));
        std::vector<DataBaseController::CleanupRow> rows;
        const qint64 last = c->fetchCleanupRowsForPeriodicCleanup("/r/", "prof", "stamp", 0, &rows);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(last, rows.back().fileId);
        QStringList got;
        for (const auto& r : rows) got << r.path;
        EXPECT_EQ(got, paths);
        EXPECT_EQ(rows[0].name, "'a.txt'");
        EXPECT_EQ(rows[0].syncDate, "NA");
        std::vector<DataBaseController::CleanupRow> none;
        EXPECT_EQ(c->fetchCleanupRowsForPeriodicCleanup("/r/", "prof", "stamp", last, &none), 0);
        EXPECT_TRUE(none.empty());

        const QString date = "2026-12-01 10:00:00 +0000";
        ASSERT_TRUE(c->updateCleanupSyncDatesByFileId(
            {{rows[0].fileId, rows[0].name, date},
             {rows[1].fileId, "'not-b.txt'", date},   // the id now names another file: left alone
             {rows[2].fileId + 1000, rows[2].name, date},  // no such row
             {0, rows[2].name, date}},
            "prof"));
        ASSERT_TRUE(c->waitForCleanupWork());
        rows.clear();
        c->fetchCleanupRowsForPeriodicCleanup("/r/", "prof", "stamp", 0, &rows);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].syncDate, date);
        EXPECT_EQ(rows[1].syncDate, "NA");
        EXPECT_EQ(rows[2].syncDate, "NA");
        // The other profile's row of the same path keeps its state.
        std::vector<DataBaseController::CleanupRow> other;
        c->fetchCleanupRowsForPeriodicCleanup("/r/", "other", "stamp", 0, &other);
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0].syncDate, "NA");
        c.reset();
    }
}

TEST_F(CleanupTableTest, ProductionFormKeepsToItsComputer) {
    auto c = openRecording(kAccountProduction);
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({"/w/a.txt", "/w/b.txt"}, "prof", "Online"));
    EXPECT_EQ(allRows(*c, "/w/").size(), 2);
    ASSERT_TRUE(c->updateSyncDateInProductionTvfilescleanupForFilesforProfileforBackupType(
        {QVariantMap{{"syncStatus", "2026-12-01 10:00:00 +0000"}, {"fileName", "/w/a.txt"}}}, "prof", "Online"));
    ASSERT_TRUE(c->removeDeletedFilesFromProductionTvfile_cleanupforProfileforBackupTypeforMPCName({"/w/b.txt"}, "prof",
                                                                                                   "Online", "OtherMac"));
    ASSERT_TRUE(c->waitForCleanupWork());
    // Another computer's removal leaves this computer's row.
    EXPECT_EQ(allRows(*c, "/w/").size(), 2);
    ASSERT_TRUE(c->removeDeletedFilesFromProductionTvfile_cleanupforProfileforBackupTypeforMPCName({"/w/b.txt"}, "prof",
                                                                                                   "Online", "TestMac"));
    ASSERT_TRUE(c->waitForCleanupWork());
    EXPECT_EQ(allRows(*c, "/w/"), QStringList{"/w/a.txt"});
    std::lock_guard l(removalsMutex);
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_TRUE(removals[1].production);
    EXPECT_EQ(removals[1].mpc, "TestMac");
}

TEST_F(CleanupTableTest, ListsAreWrittenInBatchesWithTheirDeletedFilesAndThumbnails) {
    auto c = openRecording(kAccountProduction);
    QStringList paths;
    for (int i = 0; i < 12000; ++i) paths << QString("%1/big/f%2.txt").arg(data).arg(i, 5, 10, QChar('0'));
    QDir().mkpath(data + "/big");
    QDir().mkpath(data + "/pics");
    QFile keep(data + "/pics/kept.jpg");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    paths << data + "/pics/gone.JPG" << data + "/pics/clip.mov" << data + "/pics/kept.jpg"
          << data + "/pics/line\nbreak.txt";
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType(paths, "prof", "Online"));

    ASSERT_TRUE(c->fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet("prof", "Online",
                                                                                              {data + "/"}));
    const QStringList all = lines("all.txt");
    ASSERT_EQ(all.size(), 12003);
    EXPECT_EQ(all.mid(0, 12000), paths.mid(0, 12000));
    const QStringList deleted = lines("deleted.txt");
    EXPECT_EQ(deleted.size(), 12002);
    EXPECT_FALSE(deleted.contains(data + "/pics/kept.jpg"));
    EXPECT_EQ(c->skippedCleanupCandidates(), 1);
    EXPECT_EQ(lines("thumbs.txt"),
              (QStringList{data + "/pics/gone.JPG_THINT", data + "/pics/gone.JPG_THSML", data + "/pics/gone.JPG_THTIN",
                           data + "/pics/clip.mov_THINT", data + "/pics/clip.mov_THSML", data + "/pics/clip.mov_THTIN",
                           data + "/pics/clip.mov_THVID"}));
    // A second run starts from empty lists.
    ASSERT_TRUE(c->fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet("prof", "Online",
                                                                                              {data + "/pics/"}));
    EXPECT_EQ(lines("all.txt").size(), 3);
}

TEST_F(CleanupTableTest, DeletedNamesOfOtherKindsCarryTheComputerName) {
    auto c = openRecording(kAccountDedupLogin);
    QDir().mkpath(data + "/p");
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({data + "/p/x.jpg"}, "prof", "Online"));
    ASSERT_TRUE(c->fetchAndWriteFilesForCleanupForProfileforBackupTypeforBackupSet("prof", "Online", {data + "/p/"}));
    EXPECT_EQ(lines("deleted.txt"), QStringList{data + "/p/x.jpg"});
    EXPECT_EQ(lines("thumbs.txt").value(0), "TestMac" + data + "/p/x.jpg_THINT");
}

TEST_F(CleanupTableTest, NothingIsCalledDeletedWithoutCertainty) {
    auto c = openRecording(kAccountProduction);
    // A volume root with nothing mounted on it.
    const QString media = dir.path() + "/media";
    QDir().mkpath(media + "/USB1/docs");
    QFile mounts(dir.path() + "/mountinfo");
    ASSERT_TRUE(mounts.open(QIODevice::WriteOnly));
    mounts.write("22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    mounts.close();
    qputenv("CALDRIX_VOLUME_ROOTS", QFile::encodeName(media));
    qputenv("CALDRIX_MOUNTINFO_FILE", QFile::encodeName(dir.path() + "/mountinfo"));
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({media + "/USB1/docs/a.txt"}, "prof", "Online"));
    EXPECT_TRUE(c->fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet("prof", "Online",
                                                                                             {media + "/USB1/docs/"}));
    EXPECT_FALSE(QFile::exists(listPath("all.txt")));
    EXPECT_TRUE(c->getFileToDeletewithMPCName(media + "/USB1/docs/a.txt", "TestMac").isEmpty());

    // A whole backup-set root that went away says nothing about its files.
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({data + "/gone/a.txt"}, "prof", "Online"));
    EXPECT_TRUE(c->fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet("prof", "Online",
                                                                                             {data + "/gone/"}));
    EXPECT_TRUE(lines("deleted.txt").isEmpty());
}

TEST_F(CleanupTableTest, AListThatCannotBeWrittenFailsTheRun) {
    auto c = openRecording(kAccountProduction);
    QDir().mkpath(data + "/q");
    ASSERT_TRUE(c->updateCleanupTableWithFilePathsforProfileforBackupType({data + "/q/a.txt"}, "prof", "Online"));
    // A file stands where the lists' folder should be.
    QDir().mkpath(lists + "/" + dir.path() + "/home");
    QFile block(lists + "/" + dir.path() + "/home/alice");
    ASSERT_TRUE(block.open(QIODevice::WriteOnly));
    block.close();
    EXPECT_FALSE(c->fetchAndWriteFilesForProductionCleanupForProfileforBackupTypeforBackupSet("prof", "Online",
                                                                                              {data + "/q/"}));
    EXPECT_TRUE(c->writeToCleanupFile({}));
}

}  // namespace

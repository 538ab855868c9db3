// The walk-driven list creator on bad inputs: files that vanish between the
// walk and the list, backup-set entries that are gone, and a size file that
// cannot be read. Each ends with a clear note and no file lost from a list.
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include "daemon/flows/CaldrixEnumerationBackupProcessesFilesCreator.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "support/FlowsFixture.h"

using namespace cx::flows;
using namespace cx::flows::test;

namespace {

struct WalkRun {
    FlowsSandbox sb;
    RecordingDelegate rec;
    CaldrixEnumerationBackupProcessesFilesCreator creator;
    QString tree, ops;

    WalkRun() {
        tree = sb.home + "/Tree";
        ops = sb.root + "/op";
        creator.setDelegate(&rec);
        creator.setUserName("acct");
        creator.setProfileName("alice");
        creator.setPathForOperationFolder(ops);
        FilesCreatorContext c;
        c.profileHome = sb.home;
        creator.setContext(c);
    }
    QString sizeFile() const { return sb.home + "/.local/share/caldrix/acct/DedupBackupsetSize.plist"; }
    void start(const QStringList& set) {
        creator.setOperationSet(set);
        creator.initializeExcludeController();
        creator.startProcessFileCreation();
    }
};

TEST(WalkCreator, FileVanishedBeforeItsLineIsNeitherListedNorCounted) {
    WalkRun r;
    for (int i = 0; i < 3; ++i) writeText(QString("%1/f%2.txt").arg(r.tree).arg(i));
    // The walker reported it, then it was deleted.
    r.creator.didFoundFile(r.tree + "/gone.txt");
    r.start({r.tree});
    const QStringList lines = allListedLines(r.ops, "File");
    EXPECT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    EXPECT_FALSE(lines.contains(r.tree + "/gone.txt"));
    EXPECT_EQ(r.creator.totalFilesConsidered(), 3u);
    EXPECT_EQ(r.rec.completions, 1);
    EXPECT_TRUE(r.rec.failed.isEmpty());
}

TEST(WalkCreator, MissingSetEntriesFromTheSizeFileAreReportedAsMissing) {
    WalkRun r;
    writeText(r.tree + "/kept.txt");
    QDir().mkpath(QFileInfo(r.sizeFile()).path());
    cx::platform::Plist::writeFile(r.sizeFile(),
                                   QVariantMap{{r.tree, QVariantMap{{"IsFile", "0"}}},
                                               {r.sb.home + "/OldFolder", QVariantMap{{"IsFile", "0"}}},
                                               {r.sb.home + "/old.doc", QVariantMap{{"IsFile", "1"}}}});
    r.start({r.tree, r.sb.home + "/OldFolder", r.sb.home + "/old.doc"});
    EXPECT_EQ(r.creator.missingFolderBackupsetContent(), QStringList{r.sb.home + "/OldFolder"});
    EXPECT_EQ(r.creator.missingFileBackupsetContent(), QStringList{r.sb.home + "/old.doc"});
    EXPECT_TRUE(r.rec.extraKeys.contains("EDMissingBackupsetContent"));
    EXPECT_EQ(allListedLines(r.ops, "File"), QStringList{r.tree + "/kept.txt"});
}

TEST(WalkCreator, UnreadableSizeFileStillListsEveryFile) {
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const Case cases[] = {{"not a plist", "<<garbage"}, {"an array", "<?xml version=\"1.0\"?><plist><array/></plist>"},
                          {"empty", ""}};
    for (const Case& c : cases) {
        WalkRun r;
        for (int i = 0; i < 5; ++i) writeText(QString("%1/f%2.txt").arg(r.tree).arg(i));
        writeText(r.sizeFile(), c.bytes);
        r.start({r.tree});
        EXPECT_EQ(allListedLines(r.ops, "File").size(), 5) << c.what;
        EXPECT_TRUE(r.creator.missingFileBackupsetContent().isEmpty()) << c.what;
        EXPECT_TRUE(r.creator.missingFolderBackupsetContent().isEmpty()) << c.what;
        EXPECT_EQ(r.rec.completions, 1) << c.what;
    }
}

// A local backup to a drive the mount table reports as FAT: files beyond the
// largest size FAT can hold are skipped and reported, the largest one is kept;
// the same files all go to a drive of another format.
TEST(WalkCreator, FATDestinationSkipsFilesBeyondItsLargestSize) {
    constexpr quint64 kLargestFAT = 4294967295ULL;
    struct Case {
        const char* fsType;
        QStringList skipped;  // file names
    };
    const Case cases[] = {
        {"vfat", {"4GiB.bin", "4GiB+1.bin"}},
        {"ext4", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fsType);
        WalkRun r;
        // The destination drive: a sandbox folder the mount table names.
        const QString drive = r.sb.root + "/media/alice/BACKUP";
        QDir().mkpath(drive);
        const QString mountinfo = r.sb.root + "/mountinfo";
        QFile mi(mountinfo);
        ASSERT_TRUE(mi.open(QIODevice::WriteOnly));
        mi.write(QString("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                         "100 22 8:17 / %1 rw,relatime shared:2 - %2 /dev/sdb1 rw\n")
                     .arg(drive, c.fsType)
                     .toUtf8());
        mi.close();
        qputenv("CALDRIX_MOUNTINFO_FILE", QFile::encodeName(mountinfo));
        qputenv("CALDRIX_VOLUME_ROOTS", QFile::encodeName(r.sb.root + "/media/*"));
        FilesCreatorContext ctx;
        ctx.profileHome = r.sb.home;
        ctx.operationType = 1;
        ctx.operationDetailedType = 8;
        // As the operation data derives it from the destination.
        ctx.localBackupDriveFileSystem = TvUtility::isFATFileSystem(drive) ? 0 : 1;
        EXPECT_EQ(ctx.localBackupDriveFileSystem, QString(c.fsType) == "vfat" ? 0 : 1);
        r.creator.setContext(ctx);

        // Sparse files around the limit, and a small one.
        const QList<QPair<QString, quint64>> sizes{
            {"small.txt", 5}, {"largest.bin", kLargestFAT}, {"4GiB.bin", kLargestFAT + 1}, {"4GiB+1.bin", kLargestFAT + 2}};
        QStringList expectedListed;
        for (const auto& [name, size] : sizes) {
            QFile f(r.tree + "/" + name);
            QDir().mkpath(r.tree);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(qint64(size))) << name.toStdString();
            f.close();
            if (!c.skipped.contains(name)) expectedListed << r.tree + "/" + name;
        }
        r.start({r.tree});
        qunsetenv("CALDRIX_MOUNTINFO_FILE");
        qunsetenv("CALDRIX_VOLUME_ROOTS");

        QStringList listed = allListedLines(r.ops, "File");
        listed.sort();
        expectedListed.sort();
        EXPECT_EQ(listed, expectedListed);
        QStringList skipped;
        for (auto it = r.rec.skipped.cbegin(); it != r.rec.skipped.cend(); ++it) {
            skipped << QFileInfo(it.key()).fileName();
            EXPECT_TRUE(it.value().contains("FAT32")) << it.value().toStdString();
        }
        skipped.sort();
        QStringList want = c.skipped;
        want.sort();
        EXPECT_EQ(skipped, want);
        EXPECT_EQ(r.creator.skippedFileCount(), quint64(c.skipped.size()));
        EXPECT_EQ(r.rec.completions, 1);
    }
}

}  // namespace

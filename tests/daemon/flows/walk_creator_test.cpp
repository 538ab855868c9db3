// The walk-driven list creator on bad inputs: files that vanish between the
// walk and the list, backup-set entries that are gone, and a size file that
// cannot be read. Each ends with a clear note and no file lost from a list.
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include "daemon/flows/CaldrixEnumerationBackupProcessesFilesCreator.h"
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

}  // namespace

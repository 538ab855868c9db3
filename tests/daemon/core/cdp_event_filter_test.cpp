#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/xattr.h>

#include "daemon/core/CdpEventFilter.h"

using cx::core::CdpEventFilter;
using cx::platform::FSData;

namespace {

// The volumes roots are a test folder; "/" plus a folder and a file on another volume are selected.
class CdpEventFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        vols = tmp.path() + "/vols";
        ASSERT_TRUE(QDir().mkpath(vols + "/other/Selected/sub"));
        ASSERT_TRUE(QDir().mkpath(vols + "/third"));
        QFile f(vols + "/other/single.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        qputenv("CALDRIX_VOLUME_ROOTS", vols.toLocal8Bit());
    }
    void TearDown() override { qunsetenv("CALDRIX_VOLUME_ROOTS"); }
    QTemporaryDir tmp;
    QString vols;
};

}  // namespace

TEST_F(CdpEventFilterTest, EventsTable) {
    CdpEventFilter f;
    QStringList set{"/", vols + "/other/Selected", vols + "/other/single.txt"};
    f.createFileAndFolderlist(set);
    EXPECT_EQ(set.last(), "/");
    EXPECT_TRUE(f.rootVolIsInBackupSet());
    const QString sel = vols + "/other/Selected";
    struct Case {
        FSData in;
        QString queued;  // "" = nothing queued
    } cases[] = {
        {{"/home/u/a.txt", {}, 0}, "/home/u/a.txt"},
        {{"/home/u/a.txt", {}, 4}, "/home/u/a.txt"},
        {{"/home/u/a.txt", {}, 6}, "/home/u/a.txt"},
        {{"/home/u/a.txt", {}, 9}, "/home/u/a.txt"},
        {{"/home/u/a.txt", {}, 1}, ""},
        {{"/home/u/a.txt", {}, 2}, ""},
        {{"/home/u/d", {}, 7}, ""},
        {{"/home/u/a", "/home/u/b", 12}, ""},
        {{"/home/u/a", {}, 13}, ""},
        {{"/home/u/a", "/home/u/b", 3}, "/home/u/b"},
        {{"", "/home/u/b", 11}, "/home/u/b"},
        // a hidden working copy saved onto its name: not queued; onto another extension: queued
        {{"/home/u/.report.doc.sb-1", "/home/u/report.doc", 3}, ""},
        {{"/home/u/.report.doc.tmp1", "/home/u/report.doc", 3}, ""},
        {{"/home/u/.report.doc.tmp1", "/home/u/report.txt", 3}, "/home/u/report.txt"},
        {{"/home/u/.a.b", "/home/u/b", 3}, "/home/u/b"},  // only three pieces
        {{"/x/Backups.backupdb/f", {}, 0}, ""},
        {{"/x/a", "/x/Backups.backupdb/a", 3}, ""},
        {{"/home/u/.DS_Store", {}, 0}, ""},
        {{"/home/u/.~lock", {}, 0}, ""},
        {{"/home/u/f..namedfork/rsrc", {}, 0}, ""},
        {{"/home/u/x.sb-12ab", {}, 0}, ""},
        {{"/home/u/Icon\r", {}, 0}, ""},
        {{"/home/u/Spotlight", {}, 0}, ""},
        // another volume: a third volume is skipped by the volume test; inside a
        // selected folder or the selected file it is queued (the sound rule 9)
        {{vols + "/third/f", {}, 0}, ""},
        {{sel + "/sub/f", {}, 0}, sel + "/sub/f"},
        {{vols + "/other/single.txt", {}, 4}, vols + "/other/single.txt"},
        {{vols + "/other/loose.txt", {}, 4}, ""},
        {{"/home/u/a", sel + "/moved", 3}, sel + "/moved"},
        {{"/home/u/a", vols + "/third/moved", 3}, ""},
    };
    for (const auto& c : cases) {
        f.filesToBackup().takeAll();
        f.eventOccured(c.in);
        const QStringList q = f.filesToBackup().takeAll();
        EXPECT_EQ(q, c.queued.isEmpty() ? QStringList() : QStringList{c.queued})
            << c.in.type << " " << qPrintable(c.in.path1) << " -> " << qPrintable(c.in.path2);
    }
}

TEST_F(CdpEventFilterTest, WithoutRootVolumeRulesNeverApplyAndHiddenRuleReplacesTheOthers) {
    CdpEventFilter f;
    QStringList set{"/home/u"};
    f.createFileAndFolderlist(set);
    EXPECT_FALSE(f.rootVolIsInBackupSet());
    EXPECT_FALSE(f.checkForVolume(vols + "/third/f"));
    EXPECT_FALSE(f.shouldExcludeFile(vols + "/third/f"));
    f.setShouldExcludeHiddenFile(true);
    EXPECT_TRUE(f.shouldExcludeFile("/a/.DS_Store"));
    EXPECT_TRUE(f.shouldExcludeFile("/a/.hidden"));
    EXPECT_FALSE(f.shouldExcludeFile("/a/f..namedfork/rsrc"));
    EXPECT_TRUE(f.shouldExcludeFile("/a/x.sb-1"));
    QStringList onlyRoot{"/"};
    f.createFileAndFolderlist(onlyRoot);
    EXPECT_EQ(onlyRoot, QStringList{"/"});
    EXPECT_TRUE(f.rootVolIsInBackupSet());
}

TEST_F(CdpEventFilterTest, LinksSocketsAndBusyFiles) {
    CdpEventFilter f;
    const QString real = tmp.path() + "/real", link = tmp.path() + "/link";
    ASSERT_TRUE(QDir().mkpath(real + "/in"));
    ASSERT_TRUE(QFile::link(real, link));
    EXPECT_TRUE(f.shouldExcludeSymbolicLink(link));
    EXPECT_FALSE(f.shouldExcludeSymbolicLink(real));
    EXPECT_FALSE(f.shouldExcludeSymbolicLink(tmp.path() + "/missing"));
    EXPECT_TRUE(f.doesPathContainSymbolicLink(link + "/in"));
    EXPECT_FALSE(f.doesPathContainSymbolicLink(real + "/in"));
    EXPECT_EQ(f.pathsContainingSymbolicLinks({real, link + "/in", real + "/in"}), QStringList{link + "/in"});
    f.setCloudPathTest([](const QString& p) { return p.contains("Cloud"); });
    EXPECT_EQ(f.pathsContainingCloudLinks({"/a", "/Cloud/x"}), QStringList{"/Cloud/x"});

    const QString busy = tmp.path() + "/busy";
    QFile b(busy);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    b.close();
    const char info[32] = {'b', 'r', 'o', 'k', 'M', 'A', 'C', 'S'};
    if (setxattr(QFile::encodeName(busy).constData(), "user.com.apple.FinderInfo", info, sizeof info, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    EXPECT_TRUE(f.isTemporaryFile(busy));
    f.eventOccured({busy, {}, 0});
    EXPECT_EQ(f.filesToBackup().size(), 0);
    EXPECT_FALSE(f.isTemporaryFile(real));
}

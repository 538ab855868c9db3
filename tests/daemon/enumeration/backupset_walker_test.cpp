// The set walker of walk-driven backups: the same files as the main walker,
// its own rules for file entries, snapshot names, backup-store volume listings,
// cloud-storage links, counters across walks and stops.
#include "daemon/enumeration/CaldrixFileSystemEnumerator.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "support/EnumerationFixture.h"

#include <QRegularExpression>
#include <QSet>
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

using namespace cx::enumeration::test;

namespace {

class Recorder : public fileSystemEnumeratorProtocol {
public:
    void didFoundFile(const QString& p) override {
        files << p;
        order << "found:" + p;
        if (stopAfter > 0 && files.size() == stopAfter && walker) {
            std::thread([w = walker] { w->setShouldStopEnumeration(true); }).join();
        }
    }
    bool shouldExcludeFromEnumerationForFolder(const QString& p) override { return excluded.contains(p); }
    bool shouldExcludeSymbolicLink(const QString&) override { return false; }
    void backupsetFileFolderDoesNotExistDuringEnumeration(const QString& e) override { missing << e; }
    void didEndEnumeration() override { ++ends; }
    void didConsiderBackupsetContentFileForBackup(const QString& p) override { order << "considered:" + p; }
    void updateExcludeLogForFile(const QString& p) override { snapshotSkipped << p; }
    bool shouldWriteFolderContents() override { return listing; }
    bool shouldCheckForFileExclusion() override { return checkFiles; }
    void didCalculateSizeofFolder(const QVariantMap& m) override { sized << m.firstKey(); }

    QSet<QString> files;
    QStringList order, missing, snapshotSkipped, sized;
    QSet<QString> excluded;
    int ends = 0, stopAfter = 0;
    bool listing = false, checkFiles = true;
    CaldrixFileSystemEnumerator* walker = nullptr;
};

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class BackupsetWalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        t = sb.root + "/tree";
        writeText(t + "/a.txt");
        writeText(t + "/sub/deep/b.txt");
        writeText(t + "/sub/c.txt");
        writeText(t + "/.Trash-1000/files/old.txt");
        writeText(t + "/single.txt");
        ::symlink("/etc/passwd", QFile::encodeName(t + "/link").constData());
    }
    QString daemonTrace() const { return readAll(sb.root + "/log/Daemon.log"); }
    QString interactiveTrace() const { return readAll(sb.root + "/log/Interactive.log"); }

    Sandbox sb;
    QString t;
};

}  // namespace

TEST_F(BackupsetWalkerTest, ReportsTheSameFilesAsTheMainWalkerForOneSet) {
    const QStringList set{t, t + "/single.txt", t + "/missing"};
    Recorder main, local;
    FolderEnumerator mainWalker;
    mainWalker.setDelegate(&main);
    mainWalker.shouldEnumerateFolder(true);
    mainWalker.enumerateForDedup(set);

    CaldrixFileSystemEnumerator walker;
    walker.setDelegate(&local);
    walker.enumerateSet(set);

    EXPECT_EQ(local.files, main.files);
    EXPECT_TRUE(local.files.contains(t + "/sub/deep/b.txt"));
    EXPECT_TRUE(local.files.contains(t + "/link")) << "links are items, never followed";
    EXPECT_FALSE(local.files.contains(t + "/.Trash-1000/files/old.txt"));
    EXPECT_EQ(local.missing, QStringList{t + "/missing"});
    EXPECT_EQ(local.sized, set);
    EXPECT_EQ(local.ends, 1);
    EXPECT_TRUE(interactiveTrace().contains("Initialize Enumeration"));
    EXPECT_TRUE(interactiveTrace().contains("Enumeration Completed"));
}

TEST_F(BackupsetWalkerTest, AFileEntryIsTestedAndConsideredUnlessTheDelegateSaysNotToTest) {
    const QString file = t + "/single.txt";
    struct Case {
        const char* what;
        bool check, excluded;
        QStringList order;
        quint64 excludedCount;
    };
    const std::vector<Case> cases = {
        {"tested, kept", true, false, {"considered:" + file, "found:" + file}, 0},
        {"tested, excluded", true, true, {}, 1},
        {"not tested, even when a rule would exclude it", false, true, {"found:" + file}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        r.checkFiles = c.check;
        if (c.excluded) r.excluded.insert(file);
        CaldrixFileSystemEnumerator walker;
        walker.setDelegate(&r);
        walker.enumerateSet({file});
        EXPECT_EQ(r.order, c.order);
        EXPECT_EQ(walker.excludedFileCount(), c.excludedCount);
    }
}

TEST_F(BackupsetWalkerTest, NonAsciiNamesUnderASnapshotFolderAreNotDescended) {
    const QString snap = t + "/share/@Recently-Snapshot/GMT-2024";
    writeText(snap + "/plain/kept.txt");
    writeText(snap + "/caf\xc3\xa9/inside.txt");
    writeText(snap + "/r\xc3\xa9sum\xc3\xa9.txt");
    writeText(t + "/share/caf\xc3\xa9/outside.txt");  // not in a snapshot: walked
    Recorder r;
    CaldrixFileSystemEnumerator walker;
    walker.setDelegate(&r);
    walker.enumerateSet({t + "/share"});
    EXPECT_TRUE(r.files.contains(snap + "/plain/kept.txt"));
    EXPECT_FALSE(r.files.contains(snap + "/caf\u00e9/inside.txt"));
    EXPECT_TRUE(r.files.contains(snap + "/r\u00e9sum\u00e9.txt")) << "a file itself is handled as usual";
    EXPECT_TRUE(r.files.contains(t + "/share/caf\u00e9/outside.txt"));
    EXPECT_TRUE(r.snapshotSkipped.contains(snap + "/caf\u00e9"));
    EXPECT_TRUE(interactiveTrace().contains("Skipping as decoding failed for backup url:" + snap + "/caf\u00e9"));
}

TEST_F(BackupsetWalkerTest, TheTopOfABackupStoreVolumeIsListedInGroupsOfAHundred) {
    const QString volume = sb.root + "/media/alice/TM";
    QDir().mkpath(volume + "/Backups.backupdb/Mac/Latest");
    writeText(volume + "/Backups.backupdb/Mac/Latest/f.txt");
    for (int i = 1; i < 250; ++i) QDir().mkpath(volume + QString("/f%1").arg(i, 3, 10, QChar('0')));
    writeText(volume + "/f001/x.txt");
    ASSERT_TRUE(CaldrixFileSystemEnumerator::isBackupStoreVolumeTop(volume));
    ASSERT_TRUE(CaldrixFileSystemEnumerator::isBackupStoreVolumeTop(volume + "/"));
    EXPECT_FALSE(CaldrixFileSystemEnumerator::isBackupStoreVolumeTop(volume + "/Backups.backupdb"));
    EXPECT_FALSE(CaldrixFileSystemEnumerator::isBackupStoreVolumeTop(t));

    Recorder r;
    r.listing = true;
    r.excluded.insert(volume + "/f002");
    CaldrixFileSystemEnumerator walker;
    walker.setDelegate(&r);
    walker.enumerateSet({volume});
    EXPECT_TRUE(r.files.contains(volume + "/f001/x.txt"));
    EXPECT_TRUE(r.files.contains(volume + "/Backups.backupdb/Mac/Latest/f.txt"));

    const QString trace = daemonTrace();
    ASSERT_TRUE(trace.contains("TM FolderName Begin " + volume));
    const qsizetype end = trace.indexOf("TM FolderName End " + volume);
    ASSERT_GT(end, 0);
    QList<int> groups;
    QRegularExpression line("TM FolderNames: ([^\\n]*)");
    for (auto it = line.globalMatch(trace); it.hasNext();) {
        const auto m = it.next();
        groups << int(m.captured(1).split(", ").size());
        EXPECT_LT(m.capturedStart(), end);
    }
    EXPECT_EQ(groups, (QList<int>{100, 100, 50}));
    EXPECT_TRUE(trace.contains(volume + "/f002 1")) << "an excluded folder is listed with 1";
    EXPECT_TRUE(trace.contains(volume + "/f003 0"));

    // A folder inside the volume is no volume top; a delegate that says no gets no listing.
    const qsizetype before = daemonTrace().size();
    CaldrixFileSystemEnumerator inner;
    inner.setDelegate(&r);
    inner.enumerateSet({volume + "/Backups.backupdb"});
    Recorder quiet;
    CaldrixFileSystemEnumerator off;
    off.setDelegate(&quiet);
    off.enumerateSet({volume});
    EXPECT_FALSE(daemonTrace().mid(before).contains("TM FolderName"));
}

TEST_F(BackupsetWalkerTest, CloudStorageLinksCountAcrossWalksWhileExcludedCountsRestart) {
    const QString cloud = sb.home + "/.local/share/CloudStorage/Drive";
    writeText(cloud + "/doc.txt");
    const QString link = sb.home + "/Drive";
    ASSERT_TRUE(QFile::link(cloud, link));
    Recorder r;
    r.excluded = {t + "/sub", t + "/a.txt"};
    CaldrixFileSystemEnumerator walker;
    walker.setDelegate(&r);
    for (int walk = 1; walk <= 2; ++walk) {
        SCOPED_TRACE(walk);
        walker.enumerateSet({link, t});
        EXPECT_EQ(walker.excludeCloudStorageCount(), quint64(walk));
        EXPECT_EQ(walker.excludedFolderCount(), 1u);
        EXPECT_EQ(walker.excludedFileCount(), 1u);
        EXPECT_FALSE(r.files.contains(cloud + "/doc.txt"));
        EXPECT_FALSE(r.files.contains(link + "/doc.txt"));
    }
}

TEST_F(BackupsetWalkerTest, AStopFromAnotherThreadEndsTheWalkWithOneEndNotice) {
    for (int i = 0; i < 200; ++i) writeText(t + QString("/many/f%1.txt").arg(i));
    Recorder r;
    CaldrixFileSystemEnumerator walker;
    r.walker = &walker;
    r.stopAfter = 5;
    walker.setDelegate(&r);
    walker.enumerateSet({t + "/many", t + "/sub"});
    EXPECT_EQ(r.files.size(), 5);
    EXPECT_EQ(r.ends, 1);
    EXPECT_TRUE(interactiveTrace().contains("Enumeration Stopped"));
    // The next walk starts afresh.
    r.stopAfter = 0;
    walker.enumerateSet({t + "/sub"});
    EXPECT_TRUE(r.files.contains(t + "/sub/c.txt"));
    EXPECT_EQ(r.ends, 2);
}

TEST_F(BackupsetWalkerTest, PacingCountTakesItsOwnDefaultForMissingOrNonPositiveValues) {
    const QString settings = sb.table.value("FileEnumerationSettings").toString();
    struct Case {
        QVariant value;
        qint64 expected;
    };
    for (const Case& c : {Case{QVariant(), 50}, Case{0, 50}, Case{-3, 50}, Case{7, 7}}) {
        QVariantMap m{{"filedelay", 0.0}};
        if (c.value.isValid()) m.insert("FileMultiple", c.value);
        ASSERT_TRUE(cx::platform::Plist::writeFile(settings, m));
        Recorder r;
        CaldrixFileSystemEnumerator walker;
        walker.setDelegate(&r);
        walker.enumerateSet({t});
        EXPECT_EQ(walker.fileCount(), c.expected);
        EXPECT_TRUE(r.files.contains(t + "/a.txt"));
    }
}

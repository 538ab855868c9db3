// Manager choice, list files, the three ways of dealing a batch, and the line
// of a deduplicating account.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/platform/Plist.h"
#include "daemon/flows/CaldrixBackupManagerChoice.h"
#include "daemon/flows/CaldrixEngineFileLists.h"

using namespace cx::flows;

namespace {

const char* name(EBackupManagerKind k) {
    switch (k) {
    case EBackupManagerKind::None: return "none";
    case EBackupManagerKind::Enumerate: return "enumerate";
    case EBackupManagerKind::DBFetch: return "db";
    case EBackupManagerKind::Rsync: return "rsync";
    }
    return "?";
}

TEST(BackupManagerChoice, TableOfRequestsAndAccounts) {
    struct Row {
        int detailed, server, start, kind;
        bool enumerateStatus;
        EBackupManagerKind want;
    };
    using K = EBackupManagerKind;
    const Row rows[] = {
        // network drive, local and express always walk, whatever the account
        {1, 0, 0, 0, false, K::Enumerate}, {1, 3, 0, 3, false, K::Enumerate}, {8, 1, 1, 1, false, K::Enumerate},
        {10, 3, 0, 3, false, K::Enumerate}, {10, 1, 2, 1, true, K::Enumerate},
        // online: rsync accounts first, even for continuous protection
        {0, 3, 0, 3, false, K::Rsync}, {0, 3, 2, 1, true, K::Rsync},
        // continuous protection: deduplicating accounts read the database, others walk
        {0, 1, 2, 1, false, K::DBFetch}, {0, 0, 2, 0, false, K::Enumerate}, {0, 1, 2, 2, false, K::Enumerate},
        {0, 0, 2, 0, true, K::Enumerate},
        // interactive and scheduled online: the status file decides
        {0, 0, 0, 0, true, K::Enumerate}, {0, 0, 0, 0, false, K::DBFetch}, {0, 1, 1, 1, false, K::DBFetch},
        {0, 1, 3, 1, false, K::DBFetch},
        // restores, Wi-Fi (never requested) and unknown values get no manager
        {2, 0, 0, 0, false, K::None}, {9, 0, 0, 0, false, K::None}, {11, 0, 0, 0, false, K::None},
        {-1, 0, 0, 0, false, K::None}, {15, 0, 0, 0, false, K::None},
    };
    for (const Row& r : rows) {
        const EBackupManagerKind got = chooseBackupManager({r.detailed, r.server, r.start, r.kind, r.enumerateStatus});
        EXPECT_EQ(got, r.want) << "detailed " << r.detailed << " server " << r.server << " start " << r.start << " kind "
                               << r.kind << " status " << r.enumerateStatus << ": got " << name(got);
    }
    EXPECT_EQ(traceLineForBackupManager(K::Enumerate), "Initializing Enumerate type Backup Manager");
    EXPECT_EQ(traceLineForBackupManager(K::DBFetch), "Initializing DB Fetch type Backup Manager");
    EXPECT_TRUE(traceLineForBackupManager(K::Rsync).isEmpty());
}

TEST(BackupManagerChoice, RoadsNotBuiltEndWithAReasonInsteadOfHanging) {
    EXPECT_FALSE(unsupportedBackupReason(EBackupManagerKind::None, {12, 0, 0, 0, false}, 2).isEmpty());
    EXPECT_FALSE(unsupportedBackupReason(EBackupManagerKind::Rsync, {0, 3, 0, 3, false}, 2).isEmpty());
    EXPECT_FALSE(unsupportedBackupReason(EBackupManagerKind::Enumerate, {9, 0, 0, 0, false}, 0).isEmpty());
    EXPECT_TRUE(unsupportedBackupReason(EBackupManagerKind::Enumerate, {9, 0, 0, 0, false}, 2).isEmpty());
    EXPECT_TRUE(unsupportedBackupReason(EBackupManagerKind::Enumerate, {8, 0, 0, 0, false}, 2).isEmpty());
    EXPECT_TRUE(unsupportedBackupReason(EBackupManagerKind::DBFetch, {0, 1, 0, 1, false}, 2).isEmpty());
}

TEST(BackupManagerChoice, EnumerationStatusFileIsReadOnlyForTheComputersOnlineBackup) {
    QTemporaryDir d;
    const QString p = d.path() + "/UserStatusForDedup.plist";
    EXPECT_FALSE(checkDedupStatusForOnlineBackupFromPlist(p, 0));  // missing
    cx::platform::Plist::writeFile(p, QVariantMap{{"EnumerationStatus", "0"}});
    EXPECT_TRUE(checkDedupStatusForOnlineBackupFromPlist(p, 0));
    EXPECT_FALSE(checkDedupStatusForOnlineBackupFromPlist(p, 1));
    cx::platform::Plist::writeFile(p, QVariantMap{{"EnumerationStatus", "1"}});
    EXPECT_FALSE(checkDedupStatusForOnlineBackupFromPlist(p, 0));
    cx::platform::Plist::writeFile(p, QVariantMap{{"EnumerationStatus", 0}});  // a number is not the text "0"
    EXPECT_FALSE(checkDedupStatusForOnlineBackupFromPlist(p, 0));
    QFile f(p);
    f.open(QIODevice::WriteOnly);
    f.write("not a plist");
    f.close();
    EXPECT_FALSE(checkDedupStatusForOnlineBackupFromPlist(p, 0));
}

TEST(EngineInputFile, LinesWithoutFinalNewlineAndNoLineFeedInside) {
    QTemporaryDir d;
    const QString p = engineInputFilePath(d.path() + "/", "File", 7);
    EXPECT_EQ(p, d.path() + "/File_7");
    QString error;
    ASSERT_TRUE(writeEngineInputFile(p, {"/a/b c", "/a/é", "/a/x:y$z"}, &error));
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QString("/a/b c\n/a/é\n/a/x:y$z"));
    EXPECT_EQ(f.permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    const QString q = engineInputFilePath(d.path(), "File", 8);
    EXPECT_FALSE(writeEngineInputFile(q, {"/a/ok", "/a/two\nlines"}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(q));
    EXPECT_FALSE(writeEngineInputFile(d.path() + "/missing/File_0", {"/a"}, &error));
}

QVector<SplitEntry> entries(int n, quint64 size = 1) {
    QVector<SplitEntry> v;
    for (int i = 0; i < n; ++i) v.push_back({QString("/f%1").arg(i), size});
    return v;
}

TEST(Splitting, RoundRobinWritesEachListWhenItFills) {
    QList<QStringList> written;
    dealRoundRobin(entries(4000), 4, 1000, nullptr, [&](const QStringList& l) { written << l; });
    ASSERT_EQ(written.size(), 4);
    for (const QStringList& l : written) EXPECT_EQ(l.size(), 1000);
    EXPECT_EQ(written[0][0], "/f0");
    EXPECT_EQ(written[1][0], "/f1");
    EXPECT_EQ(written[0][1], "/f4");

    written.clear();
    dealRoundRobin(entries(1001), 4, 1000, nullptr, [&](const QStringList& l) { written << l; });
    ASSERT_EQ(written.size(), 4);
    EXPECT_EQ(written[0].size() + written[1].size() + written[2].size() + written[3].size(), 1001);

    std::atomic<bool> stop{true};
    written.clear();
    dealRoundRobin(entries(10), 4, 1000, &stop, [&](const QStringList& l) { written << l; });
    EXPECT_TRUE(written.isEmpty());
}

TEST(Splitting, TwoListsBalancedBySizeLargeFileAlone) {
    QVector<SplitEntry> v{{"/big", 10'000'000'000ULL}};
    for (int i = 0; i < 5; ++i) v.push_back({QString("/s%1").arg(i), 10});
    QList<QStringList> written;
    balanceTwoBySize(v, 1000, nullptr, [&](const QStringList& l) { written << l; });
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0], QStringList{"/big"});
    EXPECT_EQ(written[1].size(), 5);
}

TEST(Splitting, FourListChoiceRules) {
    struct Row {
        bool open[4];
        quint64 size[4];
        int want;
    };
    const Row rows[] = {
        {{true, true, true, true}, {0, 0, 0, 0}, 0},
        {{true, true, true, true}, {5, 0, 0, 0}, 1},
        {{true, true, true, true}, {5, 6, 1, 2}, 2},
        {{true, true, true, true}, {5, 6, 3, 2}, 3},
        {{true, false, true, true}, {5, 0, 3, 2}, 3},   // list 2 closed: 3 or 4 by size
        {{true, false, false, false}, {5, 0, 0, 0}, 0}, // only list 1 open
        {{false, false, false, true}, {0, 0, 0, 9}, 3},
        {{true, true, false, false}, {5, 6, 0, 0}, 1},  // 2 heavier than the closed ones, nothing else open
        {{false, false, true, false}, {0, 0, 7, 0}, 2},
        {{false, false, false, false}, {0, 0, 0, 0}, -1},
    };
    for (const Row& r : rows) {
        FourListByteBalancer b;
        for (int i = 0; i < 4; ++i) {
            b.open[i] = r.open[i];
            b.size[i] = r.size[i];
        }
        EXPECT_EQ(b.chooseList(), r.want) << r.size[0] << "," << r.size[1] << "," << r.size[2] << "," << r.size[3];
    }
}

TEST(Splitting, FourByBytesFullBatchGivesFourFullListsAndDropsNothing) {
    QList<QStringList> written;
    balanceFourByBytes(entries(4000, 100), 1000, nullptr, [&](const QStringList& l) { written << l; });
    ASSERT_EQ(written.size(), 4);
    QSet<QString> seen;
    for (const QStringList& l : written) {
        EXPECT_EQ(l.size(), 1000);
        for (const QString& s : l) seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 4000);

    written.clear();
    balanceFourByBytes(entries(3999, 7), 1000, nullptr, [&](const QStringList& l) { written << l; });
    int total = 0;
    for (const QStringList& l : written) {
        EXPECT_LE(l.size(), 1000);
        total += l.size();
    }
    EXPECT_EQ(total, 3999);
    EXPECT_LE(written.size(), 4);

    // More than a batch (never asked for by the page loop) still loses nothing.
    written.clear();
    balanceFourByBytes(entries(4500, 1), 1000, nullptr, [&](const QStringList& l) { written << l; });
    total = 0;
    for (const QStringList& l : written) total += l.size();
    EXPECT_EQ(total, 4500);
}

TEST(DedupLine, FieldsPaddedAndFolderSeekDefaulted) {
    qputenv("TZ", "UTC");
    tzset();
    EXPECT_EQ(convertDateFormatToUnix("01-01-1970 00:00:10"), 10);
    EXPECT_EQ(convertDateFormatToUnix("garbage"), 0);
    const QVariantMap r{{"FILE_PATH", "/home/a/x:y.txt"},      {"CHECKSUM_VALUE", "abc"},
                        {"CHECKSUM_FILELMD", "01-01-1970 00:00:10"}, {"FILE_SIZE", 5},
                        {"CHECKSUM_FILESEEKID", "11"},          {"CHECKSUM_FOLDERSEEKID", ""},
                        {"CHECKSUM_FULLPATHSEEKID", "33"}};
    EXPECT_EQ(createFilePathWithChecksumValue(r),
              "/home/a/x:y.txt:abc$00000000000000000010$00000000000000000005$11$NA$33");
    QVariantMap r2 = r;
    r2["CHECKSUM_FOLDERSEEKID"] = "22";
    r2["FILE_PATH"] = "/p/%2 name";
    EXPECT_EQ(createFilePathWithChecksumValue(r2), "/p/%2 name:abc$00000000000000000010$00000000000000000005$11$22$33");
    qunsetenv("TZ");
    tzset();
}

}  // namespace

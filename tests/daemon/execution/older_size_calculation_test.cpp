// Sizes of an older local backup's set: excluded entries count 0, entries still
// being worked out are never added, a folder counts every item (the first one
// too) and no link, a folder the calculator gave up on is sized on a thread the
// object joins, and each rule set's bytes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "daemon/execution/OlderSizeCalculation.h"

using cx::execution::OlderSizeCalculation;

namespace {

void file(const QString& p, int bytes) {
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

quint64 folderEntry(const QString& p) { return quint64(QFileInfo(p).size()); }

struct OlderSizes : ::testing::Test {
    QTemporaryDir dir;
    QString root;
    QStringList handed;
    bool fatHanded = false;
    void SetUp() override { root = dir.path(); }
    std::unique_ptr<OlderSizeCalculation> make(const QVariantMap& entry = {}) {
        OlderSizeCalculation::Host h;
        h.calculateSizeForFilePaths = [this](const QStringList& p, bool fat) { handed = p, fatHanded = fat; };
        h.mountedVolumes = [] { return QStringList{}; };
        auto c = std::make_unique<OlderSizeCalculation>(h, cx::transfer::OlderExclusionRules(entry), entry);
        c->setWalkPauseUs(0);
        return c;
    }
};

}  // namespace

TEST_F(OlderSizes, AFolderCountsEveryItemButNoLinkAndAFileItsOwnSize) {
    file(root + "/set/a.txt", 100);
    file(root + "/set/sub/b.txt", 50);
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(root + "/set/link").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/set/a.txt").constData(), QFile::encodeName(root + "/alone").constData()), 0);
    auto cp = make();
    auto& c = *cp;
    EXPECT_EQ(c.calculateSizeOfFile(root + "/set"), 150 + folderEntry(root + "/set/sub"));
    EXPECT_EQ(c.calculateSizeOfFile(root + "/set/a.txt"), 100u);
    EXPECT_EQ(c.calculateSizeOfFile(root + "/alone"), 0u) << "a link is not backed up";
    EXPECT_EQ(c.calculateSizeOfFile(root + "/missing"), 0u);
    file(root + "/one/only.bin", 7);
    EXPECT_EQ(c.calculateSizeOfFile(root + "/one"), 7u) << "the first item counts";
    c.setRunning(false);
    EXPECT_EQ(c.calculateSizeOfFile(root + "/set"), 0u) << "a walk stops when the job ends";
}

TEST_F(OlderSizes, TheBackgroundStartGivesExcludedEntriesZeroAndTotalsSkipTheSentinel) {
    file(root + "/docs/a", 10);
    const QVariantMap entry{{"User specified Exclusion", QVariantMap{{root + "/skip", true}}},
                            {"Partial File Exclusion", QVariantMap{{"Cache", true}}}};
    auto cp = make(entry);
    auto& c = *cp;
    const QStringList set{root + "/docs", root + "/skip", root + "/MyCache.db", root + "/pics"};
    for (const auto& [continuous, local, fat, handedOut] :
         {std::tuple{true, true, true, false}, {false, true, true, true}, {false, false, true, true}}) {
        handed.clear();
        fatHanded = false;
        c.calculateSizeInBackground(set, continuous, local, fat);
        EXPECT_EQ(!handed.isEmpty(), handedOut);
        if (handedOut) {
            EXPECT_EQ(handed, (QStringList{root + "/docs", root + "/pics"}));
            EXPECT_EQ(fatHanded, local && fat);
        }
    }
    EXPECT_TRUE(c.hasSize(root + "/skip"));
    EXPECT_EQ(c.sizeOf(root + "/skip"), 0u);
    c.didCalculateSizeForFolder(1000, root + "/docs");
    EXPECT_EQ(c.mTotalBackupSize(), 1000u);
    c.markCalculating(root + "/pics");
    c.calculateTotalBackupSize();
    EXPECT_EQ(c.mTotalBackupSize(), 1000u) << "the sentinel is never added";
    EXPECT_EQ(c.mTotalSize(), 1000u);
    c.didCalculateSizeForFolder(5, root + "/pics");
    c.calculateTotalBackupSize();
    EXPECT_EQ(c.mTotalBackupSize(), 1005u);
}

TEST_F(OlderSizes, AFolderTheCalculatorGaveUpOnIsSizedOnAJoinedThread) {
    file(root + "/big/x", 300);
    auto cp = make();
    auto& c = *cp;
    c.calculateSizeInBackground({root + "/big"}, false, true, false);
    c.markCalculating(root + "/big");
    c.sizeCalculationDidFailForFolder(root + "/big");
    c.waitForFolderThreads();
    EXPECT_EQ(c.sizeOf(root + "/big"), 300u);
    EXPECT_EQ(c.mTotalBackupSize(), 300u);
    EXPECT_EQ(c.suspendTime(), 0) << "never below 0";
    EXPECT_FALSE(c.shouldBreakSizeCalculationFor(root));
    c.setRunning(false);
    EXPECT_TRUE(c.shouldBreakSizeCalculationFor(root));
    c.sizeCalculationDidFailForFolder(root + "/big");  // after the end: nothing changes
}

TEST_F(OlderSizes, EachRuleSetCountsTheBytesOfItsEntriesOfValueYes) {
    file(root + "/d/f1", 11);
    file(root + "/u/f2", 22);
    file(root + "/p.bin", 33);
    file(root + "/no", 44);
    const QVariantMap entry{{"Default Exclusion", QVariantMap{{root + "/d", true}, {root + "/no", false}}},
                            {"User specified Exclusion", QVariantMap{{root + "/u/", true}}},
                            {"Propagated Files Exclusion", QVariantMap{{root + "/p.bin", true}, {root + "/missing", true}}}};
    auto cp = make(entry);
    auto& c = *cp;
    EXPECT_EQ(c.totalSizeOfDefaultExclusion(), 11u);
    EXPECT_EQ(c.totalSizeOfUserExclusion(), 22u);
    EXPECT_EQ(c.totalSizeOfPropagatedExclusion(), 33u);
}

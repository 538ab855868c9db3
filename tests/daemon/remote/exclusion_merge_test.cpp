// Folding of dashboard backup sets, the default exclusions, and the merge of
// propagated exclusion lists with the user's own and the default ones.
#include <gtest/gtest.h>

#include <QSet>

#include "daemon/remote/ExclusionMerge.h"

using namespace cx::remote;

namespace {
QSet<QString> asSet(const QStringList& l) { return QSet<QString>(l.begin(), l.end()); }
const QStringList kHomes{"/home/bob"};
}  // namespace

TEST(BackupSetFilter, FoldsIntoTheFirstContainingEntry) {
    const struct {
        QStringList first, second, result;
    } cases[]{
        {{"/Users/a/Documents"}, {"/Users/a/Documents/Work", "/Users/b"}, {"/Users/a/Documents", "/Users/b"}},
        {{"/", "/Users/a"}, {"/Volumes/Disk/x"}, {"/", "/Volumes/Disk/x"}},
        {{"/Users/a/Documents"}, {"/Users/a/Documents2"}, {"/Users/a/Documents", "/Users/a/Documents2"}},
        {{"/a/b", "/a"}, {"/a/b/c"}, {"/a/b", "/a"}},
        {{"/a"}, {"/a"}, {"/a"}},
        {{}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asSet(filterBackupset(c.first, c.second)), asSet(c.result)) << c.first.join(",").toStdString();
}

TEST(DefaultExclusions, DesktopAndLinuxForms) {
    const std::pair<QString, bool> cases[]{
        {"/Users/a/Library/Caches", true},
        {"/Users/a/Library/Saved Application State", true},
        {"/Users/a/Library/Caches/x", false},
        {"/Volumes/D/Users/a/Library/Caches", false},
        {"/Library/Caches", true},
        {"/Library/Logs", true},
        {"/System/Library/Caches", false},
        {"/Users/Library/Caches", true},  // four parts, the empty first one counted
        {"/Users/Caches", false},
        {"/home/bob/.cache", true},
        {"/home/bob/.local/share/Trash", true},
        {"/home/bob/.cache/x", false},
        {"/home/eve/.cache", false},  // not a known home
        {"/var/cache", true},
        {"/var/log", true},
        {"/var/logs", false},
    };
    for (const auto& [path, excluded] : cases)
        EXPECT_EQ(checkForDefaultExcludeContainsObject(path, kHomes), excluded) << path.toStdString();
}

TEST(ExclusionMerge, RawListsAreCutOutOfTheSettingsText) {
    const QString raw = "<item txt_mpc=\"x\" LST_PARTEXCLUDE=\"Photos1\r\n\r\nCloud-Drive0\" lst_fullexclude =\"/a1\r\n/b0\"/>";
    EXPECT_EQ(getContent(raw), QString("\r\nPhotos1\r\nCloud-Drive0"));
    EXPECT_EQ(getContentFullExclude(raw), QString("/a1\r\n/b0"));
    EXPECT_FALSE(getContent("<item lst_fullexclude=\"/a1\"/>"));
    EXPECT_FALSE(getContentFullExclude("<item lst_fullexclude=\"\"/>"));
}

TEST(ExclusionMerge, PartialListKeepsTheDashboardsFlagsAndAddsOtherDefaults) {
    const QString merged = mergeCurrentPartialExcludePathsWithPropagatedPaths("Cloud-Drive0\r\nPhotos1", "Caldrix");
    const QStringList lines = merged.split("\r\n");
    EXPECT_EQ(lines.mid(0, 2), QStringList({"Cloud-Drive0", "Photos1"}));
    EXPECT_EQ(lines.size(), 8);
    EXPECT_FALSE(lines.contains("Cloud-Drive1"));
    EXPECT_TRUE(lines.contains("CaldrixLocal1"));
    EXPECT_TRUE(lines.contains("Caldrix Downloads1"));
    // Nothing from the dashboard: the seven defaults; LF-only lists and backslashes.
    EXPECT_EQ(mergeCurrentPartialExcludePathsWithPropagatedPaths("", "Caldrix").split("\r\n"), getDefaultPartialExclude("Caldrix"));
    EXPECT_TRUE(mergeCurrentPartialExcludePathsWithPropagatedPaths("Pho\\tos1\n.previous0", "Caldrix").startsWith("Photos1\r\n.previous0\r\n"));
}

TEST(ExclusionMerge, FullListTable) {
    const struct {
        const char* name;
        QStringList propagated, own, result;
    } cases[]{
        {"dashboard flag wins", {"/Users/bob/Music1"}, {"/Users/bob/Music0"}, {"/Users/bob/Music1"}},
        {"included default of another home drops the local one",
         {"/Users/admin/Library/Caches/0"},
         {"/Users/bob/Library/Caches1", "/Users/bob/Documents1"},
         {"/Users/bob/Documents1"}},
        {"excluded default adds nothing", {"/Users/admin/Library/Caches1"}, {"/Users/bob/Documents1"}, {"/Users/bob/Documents1"}},
        {"trailing slash dropped, flag kept", {"/Users/admin/Projects/1"}, {}, {"/Users/admin/Projects1"}},
        {"same default listed excluded by the user", {"/home/bob/.cache0"}, {"/home/bob/.cache1", "/x1"}, {"/x1"}},
        {"short lines ignored", {"1", ""}, {"/x1"}, {"/x1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asSet(mergeFullExcludePaths(c.propagated, c.own, kHomes)), asSet(c.result)) << c.name;
}

TEST(ExclusionMerge, NewerDashboardPathsTakeTheLocalFolderOfTheSameNameAndDepth) {
    const struct {
        QStringList items, own, result;
    } cases[]{
        {{"/Users/admin/Documents/Taxes"}, {"/Users/bob/Documents/Taxes1"}, {"/Users/bob/Documents/Taxes"}},
        {{"/Users/admin/Documents/Backup2021/"}, {"/Users/bob/Documents/Backup20211"}, {"/Users/bob/Documents/Backup2021"}},
        {{"/Users/admin/x/Documents/Taxes"}, {"/Users/bob/Documents/Taxes1"}, {"/Users/admin/x/Documents/Taxes"}},
        {{"", "/a"}, {}, {"/a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asSet(mergeNewUIFullExcludePaths(c.items, c.own, "Caldrix")), asSet(c.result)) << c.items.join(",").toStdString();
}

TEST(ExclusionMerge, UserOwnListFromAppDefaultSettings) {
    const QVariantMap settings{{"ann", QVariantMap{{"User specified Exclusion", QVariantMap{{"/home/bob/a", 1}}},
                                                   {"User Profile Default Exclusion", QVariantMap{{"/home/bob/.cache", 0}}}}}};
    EXPECT_EQ(getCurrentUserSpecifiedFullExcludePaths(settings, "ann"), QStringList({"/home/bob/a1", "/home/bob/.cache0"}));
    EXPECT_TRUE(getCurrentUserSpecifiedFullExcludePaths(settings, "other").isEmpty());
}

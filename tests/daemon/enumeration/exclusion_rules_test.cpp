// Exclusion rules: one table of paths against one account record, for the
// controller and for the enumeration's copy; then the filters and the walker
// question.
#include "common/LinuxLocations.h"
#include "daemon/enumeration/CaldrixOperationFileExcludeController.h"
#include "daemon/enumeration/DedupFileEnumeration.h"
#include "support/EnumerationFixture.h"

#include <gtest/gtest.h>

using namespace cx::enumeration::test;
using cx::enumeration::ExclusionRules;

namespace {

class ExclusionTest : public ::testing::Test {
protected:
    void SetUp() override {
        h = sb.home;
        QDir().mkpath(h + "/Docs");
        QDir().mkpath(h + "/Documents");
        QDir().mkpath(h + "/Music");
        QDir().mkpath(sb.root + "/media/alice/Disk");
        writeText(h + "/Docs/x");
        ::symlink("/etc", QFile::encodeName(h + "/etc-link").constData());
        cloud = h + "/.local/share/CloudStorage/OneDrive-Personal";
        QDir().mkpath(cloud);
        ::symlink(QFile::encodeName(cloud).constData(), QFile::encodeName(h + "/OneDrive").constData());
        // The link state names the OneDrive folder.
        QDir().mkpath(h + "/.local/share/caldrix");
        cx::platform::Plist::writeFile(h + "/.local/share/caldrix/CloudLogin.plist",
                                       QVariantMap{{"oneDriveTarget", cloud}, {"oneDriveSymbolicLinks", QStringList{h + "/OneDrive"}}});
        sb.setExclusions(QVariantMap{
            {"Partial File Exclusion", QVariantMap{{"scratch", true}, {"a_b", true}, {"what?", true}, {"off", false}}},
            {"User specified Exclusion", QVariantMap{{h + "/Docs", true}, {h + "/.cache", false}}},
            {"Default Exclusion", QVariantMap{{h + "/Doc", true}, {sb.root + "/media", true}}},
            {"enableExcludeHiddenFilesKey", true},
        });
    }
    Sandbox sb;
    QString h, cloud;
};

TEST_F(ExclusionTest, OneTableOfPathsForBothVariants) {
    ExclusionRules c(ExclusionRules::Variant::Controller);
    c.setUserName("acct");
    c.setProfileName("alice");
    c.initializeExcludeDictionary();
    ExclusionRules e(ExclusionRules::Variant::Enumeration);
    e.setUserName("acct");
    e.setProfileName("alice");
    e.initializeExcludeDictionary();
    ASSERT_FALSE(c.allExcludeCount());

    struct Case {
        QString path;
        bool controllerKeeps, enumerationKeeps;
    };
    const Case cases[] = {
        {h + "/scratchfiles/x.txt", false, false},          // partial, anywhere in the path
        {h + "/Music/SCRATCH.log", false, false},           // partial, ignoring case
        {h + "/Music/a_b.txt", false, false},           // "_" is a plain character
        {h + "/Music/aXb.txt", true, true},
        {h + "/Music/what?", false, false},             // a trailing "?" is literal
        {h + "/Music/whatX", true, true},
        {h + "/Music/off.txt", true, true},             // an entry that is off excludes nothing
        {h + "/Docs", false, false},                    // user entry itself
        {h + "/Docs/x", false, false},                  // and what lies in it
        {h + "/Docs2/x", true, true},                   // but not a sibling sharing its text
        {h + "/docs/x", true, true},                    // entries compare with case
        {h + "/Documents/x", true, true},               // a default key covers whole components only
        {h + "/Doc/y", false, false},
        {h + "/.config/app.conf", false, false},        // hidden
        {h + "/.cache/thumb", false, false},            // profile default (the user's entry was off)
        {"/var/cache/apt/x", false, false},             // system default
        {h + "/etc-link", false, false},                // a link outside cloud storage
        {h + "/OneDrive", true, true},                  // a link into cloud storage
        {h + "/Music/with\rreturn", false, false},      // a carriage return is never kept
        {sb.root + "/media", false, false},             // the volumes root itself
        {sb.root + "/media/alice/Disk/photo.jpg", true, true},  // a default never reaches other disks
        {"/home", true, true},                          // homes are never a default rule here
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.shouldConsiderForBackup(k.path), k.controllerKeeps) << "controller " << k.path.toStdString();
        EXPECT_EQ(e.shouldConsiderForBackup(k.path), k.enumerationKeeps) << "enumeration " << k.path.toStdString();
    }
    EXPECT_EQ(ExclusionRules::escapedPattern("a_b?"), QString("*a\\_b[?]*"));
    EXPECT_EQ(ExclusionRules::escapedPattern("**x**"), QString("*x*"));
}

TEST_F(ExclusionTest, RootStarAndEmptyRecords) {
    sb.setExclusions(QVariantMap{{"User specified Exclusion", QVariantMap{{"*", true}}}});
    CaldrixOperationFileExcludeController c;
    c.setUserName("acct");
    c.setProfileName("alice");
    c.initializeExcludeDictionary();
    EXPECT_TRUE(c.isPathExcluded(h + "/Music"));
    EXPECT_TRUE(c.getBackupSetAfterFiltration({h + "/a", h + "/b"}).isEmpty());

    // Only profile defaults: nothing at all is excluded, trash included.
    sb.setExclusions(QVariantMap{{"User Profile Default Exclusion", QVariantMap{{h + "/Music", true}}}});
    c.initializeExcludeDictionary();
    EXPECT_FALSE(c.isPathExcluded(h + "/Music/x"));
    DedupFileEnumeration en;
    en.setUserName("acct");
    en.setProfileName("alice");
    en.initializeExcludeDictionary();
    EXPECT_FALSE(en.isPathExcluded(sb.root + "/media/alice/Disk/.Trashes/501/x"));
    EXPECT_EQ(en.getBackupSetAfterFiltration({h + "/a", h + "/a"}), (QStringList{h + "/a", h + "/a"}));
}

TEST_F(ExclusionTest, EnumerationFilterDropsDuplicatesAndTrashAndAnswersTheWalker) {
    DedupFileEnumeration en;
    en.setUserName("acct");
    en.setProfileName("alice");
    en.initializeExcludeDictionary();
    EXPECT_EQ(en.getBackupSetAfterFiltration({h + "/Music", h + "/Music", h + "/Docs"}), QStringList{h + "/Music"});
    EXPECT_TRUE(en.isPathExcluded(sb.root + "/media/alice/Disk/.Trashes/501/x"));
    EXPECT_TRUE(en.isPathExcluded(h + "/.local/share/Trash/files/x"));
    EXPECT_FALSE(en.didExclude());
    EXPECT_TRUE(en.shouldExcludeFromEnumerationForFolder(h + "/Docs"));
    EXPECT_TRUE(en.didExclude());
    EXPECT_FALSE(en.shouldExcludeFromEnumerationForFolder(h + "/Music"));

    // The controller's change-event test.
    CaldrixOperationFileExcludeController c;
    c.setUserName("acct");
    c.setProfileName("alice");
    c.initializeExcludeDictionary();
    EXPECT_TRUE(c.shouldExcludeFile(h + "/Music/.swp"));
    EXPECT_TRUE(c.shouldExcludeFile(h + "/Music/x.sb-123"));
    EXPECT_FALSE(c.shouldExcludeFile(h + "/Music/song.mp3"));
}

}  // namespace

namespace {

// Trash paths: "with slash" leaves the last component out unless the path ends with "/".
TEST(TrashPaths, TrashComponentsAndTheHomeTrash) {
    struct Case {
        const char* path;
        bool withSlash;
        bool trash;
    };
    const Case cases[] = {
        {"/home/a/.Trash/x", true, true},
        {"/home/a/.Trash", true, false},
        {"/home/a/.Trash", false, true},
        {"/home/a/.Trash/", true, true},
        {"/media/d/.Trash-1000/files/f", true, true},
        {"/media/d/.Trash-1000", false, true},
        {"/media/d/.Trash-", false, false},
        {"/media/d/.Trash-10x0/f", true, false},
        {"/media/d/.Trashes/f", true, true},
        {"/home/a/.Trashy/f", true, false},
        {"/home/a/.local/share/Trash", false, true},
        {"/home/a/.local/share/Trash/files/f", true, true},
        {"/home/a/.local/share/Trashcan/f", true, false},
        {"/home/a/docs/f.txt", false, false},
        {".Trash", true, false},
        {".Trash", false, true},
        {"", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cx::locations::isTrashPath(QString::fromUtf8(c.path), c.withSlash), c.trash)
            << c.path << " withSlash " << c.withSlash;
}

}  // namespace

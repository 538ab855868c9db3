// Paths of the older file databases: the conversions between the Mac form and
// the database form, the machine folder, the local-backup rule, round trips,
// and the settings read from the daemon's files.
#include <gtest/gtest.h>

#include "common/platform/Plist.h"
#include "daemon/localdb/LDBPathMapping.h"
#include "daemon/operations/CaldrixOperationPaths.h"
#include "support/LocalDbFixture.h"

using namespace cx::localdb;

namespace {

LDBPathSettings plain() { return {}; }
LDBPathSettings storage() {
    LDBPathSettings s;
    s.storageServer = true;
    return s;
}
LDBPathSettings backupFolder() {
    LDBPathSettings s;
    s.multipleMacEnabled = true;
    s.multiplePCFolderName = "MyMac";
    return s;
}
LDBPathSettings details(const QString& name = "MyMac") {
    LDBPathSettings s;
    s.detailsMultiplePCEnabled = true;
    s.detailsMultiplePCName = name;
    return s;
}

TEST(PathMapping, ExamplesOfTheFormat) {
    struct Case {
        const char* what;
        std::function<QString()> run;
        QString expected;
    };
    const std::vector<Case> cases{
        {"quote", [] { return ldbWindowsPathWithString("/Users/amy/it's.txt", false, plain()); }, R"(\\Users\amy\it''s.txt)"},
        {"machine folder", [] { return ldbWindowsPathWithString("/Users/amy/it's.txt", true, backupFolder()); },
         R"(\\MyMac\Users\amy\it''s.txt)"},
        {"machine folder only for backups", [] { return ldbWindowsPathWithString("/Users/amy", false, backupFolder()); },
         R"(\\Users\amy)"},
        {"backslash of a storage-server account", [] { return ldbWindowsPathWithString("/Users/amy/a\\b.txt", false, storage()); },
         R"(\\Users\amy\a!%b.txt)"},
        {"third backslash dropped", [] { return ldbWindowsPathWithString("//x", false, plain()); }, R"(\\x)"},
        {"autosync keeps the third backslash", [] { return ldbAutosyncPathWithString("//x", false, plain()); }, R"(\\\x)"},
        {"autosync machine folder", [] { return ldbAutosyncPathWithString("/Users/amy", true, details()); }, R"(\\MyMac\Users\amy)"},
        {"autosync without a name", [] { return ldbAutosyncPathWithString("/Users/amy", true, details("")); }, R"(\\Users\amy)"},
        {"back to the Mac form", [] { return ldbMacPathForString(R"(\\Users\amy\it''s.txt)", plain()); }, "/Users/amy/it's.txt"},
        {"back with a backslash", [] { return ldbMacPathForString(R"(\\Users\amy\a!%b.txt)", storage()); }, "/Users/amy/a\\b.txt"},
        {"adding the machine folder", [] { return LDBPathByAddingMultiplePCName("/Users/amy", details()); }, "/MyMac/Users/amy"},
        {"adding when disabled", [] { return LDBPathByAddingMultiplePCName("/Users/amy", plain()); }, "/Users/amy"},
        {"removing the machine folder", [] { return LDBPathByRemovingMultiplePCName("/MyMac/Users/amy", details()); }, "/Users/amy"},
        {"removing from the folder alone", [] { return LDBPathByRemovingMultiplePCName("/MyMac", details()); }, "/"},
        {"local backup", [] { return ldbWindowPathWithString(QString("/Users/amy"), true, "MyMac", false, "R1"); }, "/MyMac/Users/amy"},
        {"local, relative", [] { return ldbWindowPathWithString(QString("MyMac/Users"), true, "MyMac", false, "R1"); }, "/MyMac/Users"},
        {"local, already there", [] { return ldbWindowPathWithString(QString("/MyMac/Users"), true, "MyMac", false, "R1"); }, "/MyMac/Users"},
        {"local, prefix of the first name", [] { return ldbWindowPathWithString(QString("/MyMac2/x"), true, "MyMac", false, "R1"); }, "/MyMac2/x"},
        {"local, deduplicating", [] { return ldbWindowPathWithString(QString("/Users/amy"), true, "MyMac", true, "R1"); }, "/R1/Users/amy"},
        {"not local", [] { return ldbWindowPathWithString(QString("/Users/amy"), false, "MyMac", false, "R1"); }, "/Users/amy"},
        {"machine root", [] { return ldbWindowPathWithString(std::nullopt, true, "My Mac's", false, ""); }, R"(\\My Mac''s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(PathMapping, RoundTripsAndPathsThatDoNotMapBack) {
    const QStringList paths{"/", "/a", "/Users/amy/it's.txt", "/x/''/y", "/a b/c\td/é/日本", "/it's/'quoted'/"};
    for (const QString& p : paths) {
        for (const LDBPathSettings& s : {plain(), storage()}) {
            const QString db = ldbAutosyncPathWithString(p, false, s);
            EXPECT_EQ(ldbMacPathForString(db, s), p) << p.toStdString();
            EXPECT_EQ(ldbMacPathIfExact(db, s), p);
        }
    }
    // A storage-server name holding a backslash survives the round trip.
    EXPECT_EQ(ldbMacPathForString(ldbAutosyncPathWithString("/a\\b/c", false, storage()), storage()), "/a\\b/c");
    // Paths that may stand for two files are not mapped back.
    EXPECT_FALSE(ldbMacPathIfExact(ldbAutosyncPathWithString("/a\\b", false, storage()), storage()).has_value());
    EXPECT_FALSE(ldbMacPathIfExact(ldbAutosyncPathWithString("/a!%b", false, storage()), storage()).has_value());
    EXPECT_FALSE(ldbMacPathIfExact(R"(\\a'b)", plain()).has_value()) << "a single quote is no stored form";
}

TEST(PathMapping, SettingsComeFromTheDaemonsFiles) {
    cx::localdb::test::machine();
    const QString account = "mapuser";
    const QString state = cx::operations::tablePath("MultiplePCStateFilePath");
    const QString zeb = cx::operations::tablePath("ZebUserDetails", {account});
    const QString det = cx::operations::tablePath("LDBDetailsFilePath", {account});
    ASSERT_FALSE(state.isEmpty());
    QDir().mkpath(QFileInfo(state).path());
    QDir().mkpath(QFileInfo(zeb).path());
    QDir().mkpath(QFileInfo(det).path());
    ASSERT_TRUE(cx::platform::Plist::writeFile(state, QVariantMap{{account, QVariantMap{{"EnableMultipleMacBackupKey", "1"}}}}));
    ASSERT_TRUE(cx::platform::Plist::writeFile(det, QVariantMap{{"ISMultiplePCEnabled", true}, {"MultiplePCName", "Det"},
                                                                {"Subaccount Path", "/sub"}}));
    cx::localdb::test::writeBytes(zeb, "x");
    const LDBPathSettings s = LDBPathSettings::load(account, "Ctl");
    EXPECT_TRUE(s.storageServer);
    EXPECT_EQ(ldbWindowsPathWithString("/u", true, s), R"(\\Ctl\u)");
    EXPECT_EQ(ldbAutosyncPathWithString("/u", true, s), R"(\\Det\u)");
    EXPECT_EQ(subAccountPathForUser(account), QString("/sub"));
    EXPECT_FALSE(subAccountPathForUser("nobody").has_value());
    EXPECT_FALSE(subAccountPathForUser("../x").has_value());
}

}  // namespace

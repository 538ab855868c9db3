#include <gtest/gtest.h>

#include <QDir>

#include "daemon/foundation/StringExtensions.h"
#include "tests/daemon/foundation/account_sandbox.h"

using namespace tarvexExtension;

TEST(StringExtensionsTest, VersionComparison) {
    struct Case { const char* a; const char* b; int expected; };
    const Case cases[] = {
        {"10.2", "9.12", 1}, {"1.0", "1.0.0", -1}, {"1.0.0", "1.0", 0}, {"1.0.1", "1.0", 1},
        {"2.x", "2.0", 0},   {"1.2", "1.2", 0},     {"1.9", "1.10", -1}, {"", "1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(compareToVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_TRUE(isOlderThanVersion("1.0", "1.0.0"));
    EXPECT_FALSE(isOlderThanVersion("1.0.0", "1.0"));
}

TEST(StringExtensionsTest, ExclusionPatterns) {
    EXPECT_EQ(escapedPattern("my_file?"), "*my\\_file[?]*");
    EXPECT_EQ(escapedPattern("*a|b\\c*"), "*a\\|b\\\\c*");
    EXPECT_EQ(escapedPattern(" x "), "* x *");

    struct Case { const char* path; const char* expr; bool match; };
    const Case cases[] = {
        {"/Users/a/photo.jpg", "*.JPG", true},
        {"/Users/a/photo.jpeg", "*.JPG", false},
        {"/Users/a/Projects/src/main.c", "/Projects/src", true},  // plain folder anywhere
        {"/Users/a/Other/main.c", "/Projects/src", false},
        {"/x/abc", "a?c", true},
        {"/x/abbc", "a?c", false},
        {"/x/a\\b", "a\\b", true},   // backslashes are literal
        {"/x/anything", "", false},
        {"a", "?", true},
        {"ab", "?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isStringMatchesExpression(c.path, c.expr), c.match) << c.path << " ~ " << c.expr;
}

TEST(StringExtensionsTest, PathRelations) {
    EXPECT_TRUE(isChildOfHiddenFolder("/a/.git/x"));
    EXPECT_FALSE(isChildOfHiddenFolder("/a/b.c/x"));
    EXPECT_FALSE(isChildOfFolder("/A", "/AB/c"));
    EXPECT_TRUE(isChildOfFolder("/A", "/A/c"));
    EXPECT_FALSE(isChildOfFolder("/A", "/A"));
    EXPECT_TRUE(isSubFolderOfFolder("/A", "/A"));
    EXPECT_TRUE(isSubFolderOfFolder("/A/b", "/A"));
    EXPECT_FALSE(isSubFolderOfFolder("/AB", "/A"));
    EXPECT_TRUE(isSuperStringOf("/a/b/c", "/a/b"));
    EXPECT_TRUE(isSuperStringOf("/a/b/c/", "/a/./b/"));
    EXPECT_TRUE(isSuperStringOf("/a/b", "/a/b"));
    EXPECT_FALSE(isSuperStringOf("/a/bc", "/a/b"));
    EXPECT_FALSE(isSuperStringOf("/a", "/a/b"));
    EXPECT_EQ(standardizedPath("~/x/../y/"), QDir::homePath() + "/y");
}

TEST(StringExtensionsTest, HighestMissingFolderBelowStop) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("a"));
    QString missing;
    EXPECT_TRUE(isAnyNonExistentDirectoryInPathdir(dir.filePath("a/b/c/d"), dir.path(), &missing));
    EXPECT_EQ(missing, dir.filePath("a/b"));
    QDir().mkpath(dir.filePath("a/b/c/d"));
    missing.clear();
    EXPECT_FALSE(isAnyNonExistentDirectoryInPathdir(dir.filePath("a/b/c/d"), dir.path(), &missing));
    EXPECT_TRUE(missing.isEmpty());
}

TEST(StringExtensionsTest, KeyCipherRoundTripsAndUsesKeyFromSecondCharacter) {
    const QString key = "K3y!";
    const QString plain = QString::fromUtf8("pässwörd 123");
    const QString scrambled = newEncryptStringWithKey(plain, key);
    EXPECT_NE(scrambled, plain);
    EXPECT_EQ(scrambled.at(0).unicode(), plain.at(0).unicode() + key.at(1).unicode());
    EXPECT_EQ(scrambled.at(3).unicode(), plain.at(3).unicode() + key.at(0).unicode());
    EXPECT_EQ(newDecryptStringWithKey(scrambled, key), plain);
    EXPECT_EQ(newDecryptStringWithKey("\r\n" + scrambled + "\n", key), plain);  // stored with line breaks
    EXPECT_EQ(newEncryptStringWithKey("", key), "");
    // Code units wrap around 16 bits.
    EXPECT_EQ(newDecryptStringWithKey(newEncryptStringWithKey(QString(QChar(0xFFFF)), key), key), QString(QChar(0xFFFF)));
}

TEST(StringExtensionsTest, KeyCipherTakesItsKeyFromProtectedStorageOnly) {
    cx::test::AccountSandbox box;
    EXPECT_TRUE(newDecryptString("abc").isNull());  // no key yet: nothing is made up
    const QString scrambled = newEncryptString("secret");
    ASSERT_FALSE(scrambled.isEmpty());
    EXPECT_NE(scrambled, "secret");
    EXPECT_EQ(newDecryptString(scrambled), "secret");
    const QString keyFile = box.root + "/protected/StoredPasswordKey";
    EXPECT_EQ(cx::test::AccountSandbox::modeOf(keyFile), 0600);
    EXPECT_EQ(cx::test::AccountSandbox::modeOf(box.root + "/protected"), 0700);
    EXPECT_FALSE(box.allTraces().contains("secret"));

    box.setKey("ProtectedStorageFolderPath", "");  // no storage configured
    EXPECT_TRUE(newEncryptString("secret").isNull());
    EXPECT_EQ(newEncryptString(""), "");
}

TEST(StringExtensionsTest, BitShiftScramble) {
    EXPECT_EQ(decryptedString(encryptedString("Proxy pass 42!")), "Proxy pass 42!");
    EXPECT_EQ(encryptedString("A").at(0).unicode(), 0x82);
    EXPECT_EQ(decryptedString(QString(QChar(0x8001))).at(0).unicode(), 0x4000);
    EXPECT_EQ(encryptedString(QString(QChar(0x8001))).at(0).unicode(), 0x0002);  // top bit lost
}

TEST(StringExtensionsTest, FormEscapingQuotingAndTrimming) {
    EXPECT_EQ(stringByAddingRFC3875PercentEscapesUsingEncodingForKey("a-b.c_d*e"), "a-b.c_d*e");
    EXPECT_EQ(stringByAddingRFC3875PercentEscapesUsingEncodingForKey("a b&c=d+e/f~g"),
              "a%20b%26c%3Dd%2Be%2Ff%7Eg");
    EXPECT_EQ(stringByAddingRFC3875PercentEscapesUsingEncodingForKey(QString::fromUtf8("é")), "%C3%A9");
    EXPECT_EQ(escapeDoubleQuotes(R"(say "hi")"), R"(say ""hi"")");
    EXPECT_EQ(removeLeadingCharacter("abc"), "bc");
    EXPECT_EQ(removeTrailingCharacter("abc"), "ab");
    EXPECT_EQ(removeLeadingCharacter(""), "");
    EXPECT_EQ(trimFirstLastCharacters("\"quoted\""), "quoted");
    EXPECT_EQ(trimFirstLastCharacters("x"), "");
}

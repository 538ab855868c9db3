#include <gtest/gtest.h>

#include <QSet>

#include "daemon/foundation/TvUtility+Text.h"

using namespace TvUtility;

TEST(Text, SubstringAndPatternTests) {
    EXPECT_TRUE(isStringcontainsKeyString("io timeout after 30", "timeout"));
    EXPECT_FALSE(isStringcontainsKeyString("io Timeout", "timeout"));
    EXPECT_FALSE(isStringcontainsKeyString(QString(), "a"));
    EXPECT_FALSE(isStringcontainsKeyString("abc", QString()));
    EXPECT_FALSE(isStringcontainsKeyString("abc", ""));
    EXPECT_TRUE(isStringcontainsKeyStringCaseInsesitive("Network Is Down", "network is down"));
    EXPECT_FALSE(isStringcontainsKeyStringCaseInsesitive("", "x"));

    EXPECT_TRUE(isStringmatchesPattern("PHOTO.JPG", "*.jpg"));
    EXPECT_TRUE(isStringmatchesPattern("/a/b/.hidden.tmp", "*.tmp"));  // "*" crosses "/" and "."
    EXPECT_TRUE(isStringmatchesPattern("file1.txt", "file[0-9].???"));
    EXPECT_TRUE(isStringmatchesPattern("a*b", "a\\*b"));
    EXPECT_FALSE(isStringmatchesPattern("axb", "a\\*b"));
    EXPECT_TRUE(isStringmatchesPattern("Résumé.PDF", "résumé.pdf"));

    EXPECT_EQ(LocateCharecterInChar("[a]", '['), 0);
    EXPECT_EQ(LocateCharecterInChar("a]", '['), -1);
    EXPECT_EQ(LocateCharecterInChar("", '['), -1);
}

TEST(Text, EmailChecks) {
    struct {
        const char* text;
        bool email, valid;
    } cases[] = {
        {"a.b@example.com", true, true},
        {"a b@example.com", true, false},
        {"é@example.com", true, false},
        {"a@b@example.com", false, false},
        {"a@example", false, false},
        {"a@.com", false, false},
        {"a@b.", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isEmailID(QString::fromUtf8(c.text)), c.email) << c.text;
        EXPECT_EQ(isValidEmailID(QString::fromUtf8(c.text)), c.valid) << c.text;
    }
}

TEST(Text, PaddingAndRandomTexts) {
    EXPECT_EQ(removePrefixedZeroesFromString("000"), "0");
    EXPECT_EQ(removePrefixedZeroesFromString("0123"), "123");
    EXPECT_TRUE(removePrefixedZeroesFromString(QString()).isNull());
    EXPECT_EQ(appendZeroesToString(QString(19, '7')), "0" + QString(19, '7'));
    EXPECT_TRUE(appendZeroesToString(QString(20, '7')).isNull());
    EXPECT_EQ(appendZeroesToString("42").size(), 20);

    QSet<long long> seen;
    for (int i = 0; i < 2000; ++i) {
        const long long v = randomNumberBetweenmaxNumber(3, 6);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 6);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4);  // both bounds reachable
    const QString s = randomStringOfLength(32);
    EXPECT_EQ(s.size(), 32);
    for (QChar c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    EXPECT_NE(randomStringOfLength(32), s);
    EXPECT_EQ(randomStringOfLength(0), "");
}

TEST(Text, ReadFAQLink) {
    const QString faq = cx::foundation::readFAQURL();
    const QString msg = "Backup failed.\nTo know more visit " + faq;
    EXPECT_EQ(addHrefTagForReadFAQInisForEmail(msg, false),
              "Backup failed.\n<a href=\"" + faq + "\" target=_blank>To know more, read FAQ.</a>");
    EXPECT_EQ(addHrefTagForReadFAQInisForEmail(msg, true),
              "Backup failed.<br/><a href=" + faq + " target=_blank>To know more, read FAQ.</a>");
    EXPECT_EQ(addHrefTagForReadFAQInisForEmail("plain\ntext", false), "plain\ntext");
    EXPECT_EQ(addHrefTagForReadFAQInisForEmail("plain\ntext", true), "plain<br/>text");
}

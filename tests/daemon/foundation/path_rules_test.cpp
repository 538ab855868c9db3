#include <gtest/gtest.h>

#include <QString>

#include "daemon/foundation/PathRules.h"

using namespace cx;

TEST(PathRulesTest, Standardize) {
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/daemonuser");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"/", "/"},
        {"~", "/home/daemonuser"},
        {"~/a/b", "/home/daemonuser/a/b"},
        {"~alice/x", "~alice/x"},  // only the process's own "~"
        {"/a//b///c/", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/../../x", "/x"},
        {"/var/lib/caldrix/%@/x/../y", "/var/lib/caldrix/%@/y"},
        {"a/./b/../c", "a/c"},
        {"/a/~/b", "/a/~/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(PathRules::standardize(c.in), c.out) << c.in;
    qunsetenv("HOME");
    EXPECT_EQ(PathRules::standardize("~/x"), "~/x");
    qputenv("HOME", savedHome);
}

TEST(PathRulesTest, FillInOrderAndPassLiteralsThrough) {
    const QString t = "%@/.local/share/caldrix/%@/Progress_%d.txt";
    EXPECT_EQ(PathRules::fill(t, {"/home/a", "acct", "7"}), "/home/a/.local/share/caldrix/acct/Progress_7.txt");
    // Partly filled: a literal placeholder argument and running out of arguments
    // both leave a placeholder for the later step, in its own kind.
    EXPECT_EQ(PathRules::fill(t, {"/home/a", "%@"}), "/home/a/.local/share/caldrix/%@/Progress_%d.txt");
    EXPECT_EQ(PathRules::fill("/x/%@/p_%ld", {"u"}), "/x/u/p_%ld");
    // An inserted value is never scanned again, so a name holding "%@" cannot
    // take the next argument.
    EXPECT_EQ(PathRules::fill("/%@/%@", {"a%@b", "c"}), "/a%@b/c");
    // Surplus arguments are ignored; other "%" text stays.
    EXPECT_EQ(PathRules::fill("%@/dbpaths.xml", {"%@", "acct"}), "%@/dbpaths.xml");
    EXPECT_EQ(PathRules::fill("/a/100%/b%s", {"x"}), "/a/100%/b%s");
    EXPECT_EQ(PathRules::fill("", {"x"}), "");
}

TEST(PathRulesTest, FillStandardizedAndPlaceholders) {
    EXPECT_EQ(PathRules::fillStandardized("%@//x/./%@/", {"/home/a", "u"}), "/home/a/x/u");
    EXPECT_EQ(PathRules::placeholders("%@/a/%ld/%d/%@%%/%s"), QStringList({"%@", "%ld", "%d", "%@"}));
    EXPECT_TRUE(PathRules::placeholders("/var/log/caldrix/DaemonTrace.log").isEmpty());
}

TEST(PathRulesTest, JoinToHome) {
    EXPECT_EQ(PathRules::joinToHome("/home/a", ".local/share/caldrix"), "/home/a/.local/share/caldrix");
    EXPECT_EQ(PathRules::joinToHome("/home/a/", "/.local/share/caldrix"), "/home/a/.local/share/caldrix");
    EXPECT_EQ(PathRules::joinToHome("/", "x"), "/x");
    EXPECT_EQ(PathRules::joinToHome("/home/a", ""), "/home/a");
    EXPECT_EQ(PathRules::joinToHome("", ".local/share/caldrix"), "");
}

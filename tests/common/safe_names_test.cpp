#include <gtest/gtest.h>

#include <QString>

#include "common/SafeNames.h"
#include "common/TransferNames.h"

TEST(SafeNamesTest, OnlySinglePathComponentsPass) {
    struct Case {
        QString name;
        bool safe;
    };
    const Case cases[] = {
        {"alice", true},
        {"john.smith@example.com", true},
        {"a_b", true},
        {"..hidden", true},
        {"...", true},
        {"name with spaces", true},
        {QString(), false},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"../etc", false},
        {"alice/", false},
        {"/root", false},
        {QString("ab") + QChar(0) + "cd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cx::isSafePathComponent(c.name), c.safe) << c.name.toStdString();
}

// What can travel through the utility's UTF-8 line lists and come back.
TEST(TransferNamesTest, OnlyNamesThatMakeTheRoundTripPass) {
    using P = cx::TransferNameProblem;
    const struct {
        QString path;
        P problem;
    } cases[] = {
        {"/home/ann/a.txt", P::None},
        {QStringLiteral("/home/ann/R\u00e9sum\u00e9 \u6771\u4eac.txt"), P::None},
        {"/home/ann/tab\there.txt", P::None},
        {"/home/ann/line\nfeed.txt", P::LineBreak},
        {"/home/ann/cr\r.txt", P::LineBreak},
        {QStringLiteral("/home/ann/bad\uFFFD.txt"), P::NotUtf8},
        // A line break wins: such names keep their own list.
        {QStringLiteral("/home/ann/bad\uFFFD\n.txt"), P::LineBreak},
        {QStringLiteral("/home/ann/\x07\uFFFD"), P::NotUtf8},
        {"/home/ann/bell\x07.txt", P::ControlCharacter},
        {"/home/ann/esc\x1b[31m.txt", P::ControlCharacter},
        {"/home/ann/del\x7f.txt", P::ControlCharacter},
        {QString("/home/ann/nul") + QChar(0), P::ControlCharacter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cx::transferNameProblem(c.path), c.problem) << c.path.toStdString();
        EXPECT_EQ(cx::transferNameSkipReason(c.problem).isEmpty(), c.problem == P::None) << c.path.toStdString();
    }
}

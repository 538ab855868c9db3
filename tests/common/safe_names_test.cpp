#include <gtest/gtest.h>

#include <QString>

#include "common/SafeNames.h"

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

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include "common/MessageTypes.h"

using namespace cx::msg;

TEST(MessageTypes, NamesMapToTheirCodesExactlyAndCaseSensitively) {
    const struct {
        const char* name;
        int code;
    } cases[] = {
        {"PingMessage", 3},          {"pingMessage", 0},          {"PingMessage ", 0},
        {"PingFromMonitor", 14},     {"OpenDesktopNotification", 0}, {"", 0},
        {"FileEnumeration", 26},     {"EnumerationNow", 30},      {"LocalReIndexing", 43},
        {"ScThrottlechanged", 13},   {"bandwidthThrottleChanged", 38}, {"SetPermisson", 9},
        {"SetPermission", 0},        {"clientCoreOperation", 37}, {"cloudpath", 53},
        {"Shutdown", 51},            {"RemoteManage", 19},
        // Names the daemon only sends are unknown when received.
        {"ResetProfileUser", 0},     {"Progress", 0},             {"5000", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(codeForName(QString::fromLatin1(c.name)), c.code) << c.name;
}

TEST(MessageTypes, ATypeThatIsNotAStringGivesZero) {
    for (const QJsonValue& v : {QJsonValue(3), QJsonValue(true), QJsonValue(), QJsonValue(QJsonArray{"PingMessage"}),
                                QJsonValue(QJsonObject{{"PingMessage", 1}})})
        EXPECT_EQ(codeForName(v), 0);
    EXPECT_EQ(codeForName(QJsonValue("PingMessage")), 3);
}

TEST(MessageTypes, TableHasUniqueNamesAndCodesAndLeavesTheUnnamedCodesFree) {
    QSet<int> codes;
    QSet<QString> names;
    for (const Entry& e : receivedTable()) {
        EXPECT_FALSE(codes.contains(e.code)) << e.code;
        EXPECT_FALSE(names.contains(e.name)) << e.name;
        codes.insert(e.code);
        names.insert(e.name);
        if (e.code != 0) EXPECT_EQ(codeForName(QString::fromLatin1(e.name)), e.code) << e.name;
        EXPECT_EQ(nameForCode(e.code), QString::fromLatin1(e.name));
    }
    EXPECT_EQ(receivedTable().size(), 48u);
    for (int unnamed : {16, 17, 18, 36, 46, 52}) {
        EXPECT_FALSE(codes.contains(unnamed)) << unnamed;
        EXPECT_TRUE(nameForCode(unnamed).isEmpty());
    }
}

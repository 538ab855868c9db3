// Applications and monitors identify themselves; only the owner of a profile
// (or root) may speak for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QJsonDocument>

#include "support/Sandbox.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

std::string mapText(const QJsonValue& v) {
    return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
}

class Identification : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
    }
    std::unique_ptr<Sandbox> box;
};

}  // namespace

TEST_F(Identification, AnApplicationPingReachesEveryMonitorWithTheProfileUserMap) {
    auto aliceMonitor = box->monitor("alice", "a@example.com", "alice");
    auto bobMonitor = box->monitor("bob", "b@example.com", "bob");
    ASSERT_TRUE(aliceMonitor && bobMonitor);
    ASSERT_TRUE(aliceMonitor->waitFor("ResetProfileUser"));
    ASSERT_TRUE(bobMonitor->waitFor("ResetProfileUser"));

    auto app = box->application("alice", "a2@example.com", "alice");
    ASSERT_TRUE(app);
    for (FrameClient* m : {aliceMonitor.get(), bobMonitor.get()}) {
        auto ping = m->waitFor("PingMessage");
        ASSERT_TRUE(ping);
        EXPECT_TRUE(ping->data.isString());
        EXPECT_EQ(ping->data.toString(), "");
        // The last "ResetProfileUser" (earlier ones came with the monitors' own identification).
        const std::string want = mapText(QJsonObject{{"alice", "a2@example.com"}, {"bob", "b@example.com"}});
        std::string last;
        for (int i = 0; i < 250 && last != want; ++i) {
            m->pump(20);
            const auto resets = m->framesOfType("ResetProfileUser");
            if (!resets.isEmpty()) last = mapText(resets.last().data);
        }
        EXPECT_EQ(last, want);
        // "PingMessage" comes before "ResetProfileUser".
        int pingAt = -1, resetAt = -1;
        for (int i = 0; i < m->frames().size(); ++i) {
            if (m->frames()[i].type == "PingMessage" && pingAt < 0) pingAt = i;
            if (m->frames()[i].type == "ResetProfileUser") resetAt = i;
        }
        EXPECT_LT(pingAt, resetAt);
    }
    // The daemon does not answer the ping itself; the application only gets
    // the lock details of its account (and, for an account of no known kind,
    // taken as deduplicating, its file count).
    app->pump(300);
    for (const auto& f : app->frames()) {
        if (f.type == "UpdateFileCount") continue;
        EXPECT_EQ(f.type, "RemoteManage");
        EXPECT_EQ(f.data.toObject().value("ChannelType").toString(), "UpdateLockDetails");
    }
}

TEST_F(Identification, AUidThatDoesNotOwnTheProfileIsRefusedAndRootMaySpeakForAnyProfile) {
    auto watcher = box->monitor("alice", "a@example.com");  // root's monitor
    ASSERT_TRUE(watcher && watcher->waitFor("ResetProfileUser"));

    const struct {
        const char* role;
        const char* profile;
        const char* asUser;  // "" = root
        bool accepted;
    } cases[] = {
        {"app", "alice", "bob", false},   {"monitor", "alice", "bob", false},
        {"app", "bob", "bob", true},      {"app", "carol", "bob", false},
        {"app", "../alice", "", false},   {"app", "", "", false},
        {"app", "alice", "", true},       {"monitor", "bob", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.profile + " as " + (*c.asUser ? c.asUser : "root"));
        const QString user = QStringLiteral("%1-%2@example.com").arg(c.profile, c.asUser).remove("../");
        auto client = box->connect();
        if (*c.asUser) client = box->connectAsUser(c.asUser);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->identify(QString(c.role) == "app" ? FrameClient::Role::Application
                                                              : FrameClient::Role::Monitor,
                                     c.profile, user));
        if (c.accepted) {
            if (QString(c.role) == "app") EXPECT_TRUE(watcher->waitFor("PingMessage"));
            auto reset = watcher->waitFor("ResetProfileUser");
            ASSERT_TRUE(reset);
            EXPECT_EQ(reset->data.toObject().value(c.profile).toString(), user);
        } else {
            EXPECT_TRUE(box->waitForTrace(QStringLiteral("Refused %1 for profile \"%2\"")
                                              .arg(QString(c.role) == "app" ? "PingMessage" : "PingFromMonitor",
                                                   c.profile)));
            watcher->pump(200);
            EXPECT_FALSE(watcher->waitFor("ResetProfileUser", 0));
            EXPECT_FALSE(watcher->waitFor("PingMessage", 0));
            EXPECT_TRUE(client->isConnected());
        }
    }
    // Nothing of the refused identifications was registered.
    auto last = box->application("bob", "final@example.com", "bob");
    auto reset = watcher->waitFor("ResetProfileUser");
    ASSERT_TRUE(reset);
    EXPECT_EQ(mapText(reset->data), mapText(QJsonObject{{"alice", "alice-@example.com"}, {"bob", "final@example.com"}}));
}

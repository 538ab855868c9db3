// Frames on the loopback link: splitting, batching and bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QJsonArray>

#include "common/FrameCodec.h"
#include "support/Sandbox.h"

using cx::test::FrameClient;
using cx::test::Sandbox;

namespace {

class IpcFrames : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        box = std::make_unique<Sandbox>();
        ASSERT_TRUE(box->startDaemon()) << box->error().toStdString();
        monitor = box->monitor("alice", "alice@example.com");
        ASSERT_TRUE(monitor);
        ASSERT_TRUE(monitor->waitFor("ResetProfileUser"));
    }
    // An application ping is visible to the monitor as a "PingMessage".
    static QByteArray ping(const QString& profile, const QString& user) {
        return cx::encodeFrame(QJsonObject{
            {"type", "PingMessage"}, {"data", QJsonObject{{"caldrixUserName", user}, {"profileName", profile}}}});
    }
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<FrameClient> monitor;
};

}  // namespace

TEST_F(IpcFrames, TwoFramesInOneWriteAreBothDispatchedInOrder) {
    auto app = box->connect();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->sendRaw(ping("alice", "first@example.com") + ping("bob", "second@example.com")));
    auto r1 = monitor->waitFor("ResetProfileUser");
    auto r2 = monitor->waitFor("ResetProfileUser");
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->data.toObject().value("alice").toString(), "first@example.com");
    EXPECT_FALSE(r1->data.toObject().contains("bob"));
    EXPECT_EQ(r2->data.toObject().value("bob").toString(), "second@example.com");
}

TEST_F(IpcFrames, AFrameDeliveredAByteAtATimeIsDispatchedOnce) {
    auto app = box->connect();
    ASSERT_TRUE(app);
    const QByteArray frame = ping("alice", "slow@example.com");
    for (char c : frame) ASSERT_TRUE(app->sendRaw(QByteArray(1, c)));
    auto r = monitor->waitFor("ResetProfileUser");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data.toObject().value("alice").toString(), "slow@example.com");
    monitor->pump(300);
    EXPECT_EQ(monitor->framesOfType("PingMessage").size(), 1);
}

TEST_F(IpcFrames, BadInputIsDroppedOrClosesOnlyItsOwnConnection) {
    const struct {
        const char* what;
        QByteArray bytes;
        bool closes;
    } cases[] = {
        {"length 0", cx::encodeRawFrame({}), false},
        {"4 GiB length", cx::encodeFrameLength(4ull << 30), true},
        {"over the cap by one", cx::encodeFrameLength(cx::kMaxFrameLength + 1), true},
        {"not JSON", cx::encodeRawFrame("{type: PingMessage"), false},
        {"JSON array", cx::encodeRawFrame(R"([{"type":"PingMessage","data":{}}])"), false},
        {"no data", cx::encodeRawFrame(R"({"type":"PingMessage"})"), false},
        {"type not a string", cx::encodeRawFrame(R"({"type":3,"data":{}})"), false},
        {"unknown type", cx::encodeRawFrame(R"({"type":"NoSuchType","data":{}})"), false},
        {"invalid UTF-8", cx::encodeRawFrame("{\"type\":\"\xff\xfe\",\"data\":{}}"), false},
    };
    int expectedPings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = box->connect();
        ASSERT_TRUE(bad);
        ASSERT_TRUE(bad->sendRaw(c.bytes));
        if (c.closes) {
            EXPECT_TRUE(bad->waitForDisconnected(5000));
        } else {
            // The same connection goes on with its next frame.
            ASSERT_TRUE(bad->sendRaw(ping("alice", "after@example.com")));
            ++expectedPings;
            EXPECT_TRUE(monitor->waitFor("PingMessage"));
            EXPECT_TRUE(bad->isConnected());
        }
        // Other clients are still served.
        auto other = box->connect();
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->sendRaw(ping("bob", "other@example.com")));
        ++expectedPings;
        EXPECT_TRUE(monitor->waitFor("PingMessage"));
    }
    monitor->pump(200);
    EXPECT_EQ(monitor->framesOfType("PingMessage").size(), expectedPings);
    EXPECT_TRUE(monitor->isConnected());
    EXPECT_TRUE(box->daemonRunning());
    EXPECT_TRUE(box->waitForTrace("over the limit"));
    EXPECT_TRUE(box->waitForTrace("has no action"));
}

// Connections that hold the daemon's memory or descriptors: unfinished frames
// are capped and timed out, one user's connections are capped, and many idle
// connections do not slow a ping down.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/FrameCodec.h"
#include "support/RawConnection.h"
#include "support/Sandbox.h"

using cx::test::FrameClient;
using cx::test::RawConnection;
using cx::test::Sandbox;
using cx::test::procStatusBytes;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kClockDivisor = 100;  // the 30 s frame deadline takes 300 ms

class IpcLimits : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
        // Freed buffers must leave the daemon's memory at once for its size to mean anything.
        savedAsan = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", savedAsan + (savedAsan.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
        qputenv("CALDRIX_CLOCK_DIVISOR", QByteArray::number(kClockDivisor));
    }
    void TearDown() override {
        qputenv("ASAN_OPTIONS", savedAsan);
        qunsetenv("CALDRIX_CLOCK_DIVISOR");
    }
    QByteArray savedAsan;
};

}  // namespace

TEST_F(IpcLimits, UnfinishedFramesAreCappedAndDroppedAfterTheDeadlineWhileOthersAreServed) {
    Sandbox box;
    ASSERT_TRUE(box.isValid()) << box.error().toStdString();
    ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
    ASSERT_TRUE(box.waitForTrace("End of awakeFromNib : Daemon", 10000));
    const qint64 pid = box.daemonPid();
    QThread::msleep(300);
    const qint64 before = procStatusBytes(pid, "VmRSS:");
    ASSERT_GT(before, 0);

    // 100 unidentified connections announcing 16 MiB and sending 1 MiB of it,
    // and 100 announcing a small frame they never finish.
    const QByteArray body(kMiB, 'x');
    std::vector<RawConnection> large, small;
    for (int i = 0; i < 100; ++i) {
        large.emplace_back(box.port());
        ASSERT_TRUE(large.back().ok());
        large.back().send(cx::encodeFrameLength(cx::kMaxFrameLength) + body);
        small.emplace_back(box.port());
        ASSERT_TRUE(small.back().ok());
        small.back().send(cx::encodeFrameLength(60000) + body.left(30000));
    }
    // An identified connection may announce a large frame, but must finish it too.
    RawConnection known(box.port());
    ASSERT_TRUE(known.ok());
    known.send(cx::encodeFrame(QJsonObject{{"type", "PingFromMonitor"},
                                           {"data", QJsonObject{{"profileName", "alice"}, {"caldrixUserName", "a@example.com"}}}}) +
               cx::encodeFrameLength(cx::kMaxFrameLength) + body);
    QThread::msleep(200);
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer's shadow memory grows with every byte touched: the figure
    // means something only in the other builds.
    const qint64 grown = procStatusBytes(pid, "VmHWM:") - before;
    EXPECT_LT(grown, 20 * kMiB) << "grew by " << grown / kMiB << " MiB";
#else
    (void)before;
#endif

    int closed = 0;
    for (auto& c : large) closed += c.closedWithin(5000);
    for (auto& c : small) closed += c.closedWithin(5000);
    EXPECT_EQ(closed, 200);
    EXPECT_TRUE(known.closedWithin(5000));
    const QString trace = box.daemonTrace();
    EXPECT_GE(trace.count("is over the limit of 65536 bytes"), 100);
    EXPECT_GE(trace.count("stayed unfinished"), 101);

    // Others are served meanwhile.
    auto monitor = box.monitor("alice", "a@example.com");
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->waitFor("ResetProfileUser", 5000));
    EXPECT_TRUE(box.daemonRunning());
}

TEST_F(IpcLimits, OneUsersConnectionsAreCappedAndRootsAreNot) {
    Sandbox box;
    ASSERT_TRUE(box.isValid()) << box.error().toStdString();
    ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
    ASSERT_TRUE(box.waitForTrace("End of awakeFromNib : Daemon", 10000));
    std::vector<std::unique_ptr<FrameClient>> bobs;
    for (int i = 0; i < 64; ++i) {
        bobs.push_back(box.connectAsUser("bob"));
        ASSERT_TRUE(bobs.back());
    }
    auto extra = box.connectAsUser("bob");
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->waitForDisconnected(5000));
    EXPECT_TRUE(box.waitForTrace("already has 64 connections"));
    // Still served: bob's existing connections, alice, and root beyond the cap.
    ASSERT_TRUE(bobs.front()->identify(FrameClient::Role::Monitor, "bob", "b@example.com"));
    EXPECT_TRUE(bobs.front()->waitFor("ResetProfileUser"));
    auto alice = box.monitor("alice", "a@example.com", "alice");
    ASSERT_TRUE(alice);
    EXPECT_TRUE(alice->waitFor("ResetProfileUser"));
    std::vector<RawConnection> roots;
    for (int i = 0; i < 80; ++i) roots.emplace_back(box.port());
    auto root = box.monitor("alice", "a@example.com");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->waitFor("ResetProfileUser"));
    // A closed connection frees its place.
    bobs.pop_back();
    QThread::msleep(300);
    auto again = box.connectAsUser("bob");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->identify(FrameClient::Role::Monitor, "bob", "b@example.com"));
    EXPECT_TRUE(again->waitFor("ResetProfileUser"));
}

TEST_F(IpcLimits, APingIsAnsweredQuicklyWithThousandsOfIdleConnections) {
    // Both ends need a descriptor per connection; the daemon inherits this
    // limit and raises its own soft limit to the hard one at start.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr rlim_t kNeeded = 6000 + 500;
    if (files.rlim_max < kNeeded) GTEST_SKIP() << "the hard open-file limit is " << files.rlim_max;
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    {
        Sandbox box;
        ASSERT_TRUE(box.isValid()) << box.error().toStdString();
        ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
        ASSERT_TRUE(box.waitForTrace("End of awakeFromNib : Daemon", 10000));
        std::vector<RawConnection> idle;
        idle.reserve(6000);
        // In batches the listen queue holds, each accepted before the next:
        // a burst beyond it would wait for the kernel's retransmissions.
        const qsizetype baseline = QDir(QString("/proc/%1/fd").arg(box.daemonPid())).count();
        auto accepted = [&] { return QDir(QString("/proc/%1/fd").arg(box.daemonPid())).count() - baseline; };
        for (int i = 0; i < 6000; ++i) {
            idle.emplace_back(box.port());
            ASSERT_TRUE(idle.back().ok()) << i;
            if (i % 25 != 24) continue;
            QElapsedTimer t;
            t.start();
            // A few slack: the daemon opens and closes descriptors of its own meanwhile.
            constexpr int kSlack = 8;
            while (accepted() < i + 1 - kSlack && t.elapsed() < 10000) QThread::msleep(2);
            ASSERT_GE(accepted(), i + 1 - kSlack);
        }

        // From connecting to the answer: accept, owner lookup, identification.
        std::vector<qint64> times;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            auto monitor = box.connect();
            ASSERT_TRUE(monitor);
            ASSERT_TRUE(monitor->identify(FrameClient::Role::Monitor, "alice", "a@example.com"));
            ASSERT_TRUE(monitor->waitFor("ResetProfileUser", 5000));
            times.push_back(t.elapsed());
        }
        std::sort(times.begin(), times.end());
        EXPECT_LT(times[times.size() / 2], 50) << "median of 5 pings, slowest " << times.back() << " ms";
        EXPECT_TRUE(box.daemonRunning());
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A client that stops reading: the daemon drops it once its unwritten frames
// pass the cap, its own memory stays bounded, and other clients are served.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/FrameCodec.h"
#include "common/MessageTypes.h"
#include "support/RawConnection.h"
#include "support/Sandbox.h"

using cx::test::FrameClient;
using cx::test::RawConnection;
using cx::test::Sandbox;
using cx::test::procStatusBytes;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kCap = 64 * kMiB;  // the daemon's kMaxQueuedBytesPerConnection
#ifdef __SANITIZE_THREAD__
// Under ThreadSanitizer the daemon works through the sender's backlog (each
// frame lists every profile) many times slower before it reaches the monitor.
constexpr int kServedMs = 180000;
#else
constexpr int kServedMs = 90000;
#endif

}  // namespace

TEST(IpcBackPressure, AClientThatStopsReadingIsDroppedAtTheCapWhileOthersAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
    // Freed frames must leave the daemon's memory at once for its size to mean anything.
    const QByteArray savedAsan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", savedAsan + (savedAsan.isEmpty() ? "" : ":") + "quarantine_size_mb=4");
    Sandbox box;
    ASSERT_TRUE(box.isValid()) << box.error().toStdString();
    const bool started = box.startDaemon();
    qputenv("ASAN_OPTIONS", savedAsan);
    ASSERT_TRUE(started) << box.error().toStdString();
    ASSERT_TRUE(box.waitForTrace("End of awakeFromNib : Daemon", 10000));

    // Identifies as a monitor and then never reads.
    RawConnection stalled(box.port(), 4096);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(stalled.send(cx::encodeFrame(QJsonObject{
        {"type", "PingFromMonitor"}, {"data", QJsonObject{{"profileName", "alice"}, {"caldrixUserName", "a@example.com"}}}})));
    ASSERT_TRUE(box.waitForTrace("Accepted new socket"));
    auto sender = box.connect();
    ASSERT_TRUE(sender);
    const qint64 pid = box.daemonPid();
    QThread::msleep(200);
    const qint64 before = procStatusBytes(pid, "VmRSS:");
    ASSERT_GT(before, 0);

    // Root may identify for any profile: each new one grows the profile list the
    // daemon sends every monitor on each ping, so the stalled monitor's queue
    // reaches several times the cap if nothing drops it.
    const QString pad(1000, 'p');
    int sent = 0;
    for (; sent < 700 && !box.daemonTrace().contains("the client does not read"); ++sent) {
        ASSERT_TRUE(sender->send("PingMessage", QJsonObject{{"profileName", pad + QString::number(sent)},
                                                             {"caldrixUserName", "a@example.com"}}));
        if (sent % 50 == 49) sender->pump(50);
    }
    ASSERT_TRUE(box.waitForTrace("the client does not read", kServedMs)) << "sent " << sent;
    sender->pump(500);

    const qint64 peak = procStatusBytes(pid, "VmHWM:");
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(peak - before, kCap + 64 * kMiB) << "peak " << peak / kMiB << " MiB, before " << before / kMiB << " MiB";
#else
    // ThreadSanitizer keeps shadow memory for every byte the queue touches
    // (several times its size), so the figure says nothing there; the
    // AddressSanitizer run checks it.
    RecordProperty("peakGrowthMiB", int((peak - before) / kMiB));
#endif
    // Others are still served: a monitor's ping is answered.
    auto monitor = box.monitor("alice", "a@example.com");
    ASSERT_TRUE(monitor);
    // Its answer comes after the backlog of root pings (each answered to every monitor) is worked off.
    EXPECT_TRUE(monitor->waitFor("ResetProfileUser", kServedMs));
    EXPECT_TRUE(box.daemonRunning());
}

// The controller's server inside the test process: listening, retrying, and
// writers called from many threads at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <functional>
#include <thread>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/FrameClient.h"

using cx::test::FrameClient;

namespace {

class TcpServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const QString res = dir.filePath("res");
        QDir().mkpath(res);
        portFile = dir.filePath("run/caldrix/TCPPort.plist");
        ASSERT_TRUE(cx::platform::Plist::writeFile(
            res + "/Localizable.plist",
            QVariantMap{{"TCPPortFile", dir.filePath("run/./caldrix/../caldrix/TCPPort.plist")},
                        {"DaemonTraceFilePath", dir.filePath("log/DaemonTrace.log")}}));
        // This process's own uid owns the profile "tester".
        const QString passwd = dir.filePath("passwd");
        QFile f(passwd);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("tester:x:%1:%2::%3:/bin/sh\n").arg(::geteuid()).arg(::getegid()).arg(dir.path()).toUtf8());
        f.close();
        qputenv("CALDRIX_RESOURCE_DIR", res.toUtf8());
        qputenv("CALDRIX_PASSWD_FILE", passwd.toUtf8());
        cx::foundation::resetLocalizedStringCache();
        cx::platform::Clock::setInstance(&clock);
    }
    void TearDown() override {
        cx::platform::Clock::setInstance(nullptr);
        qunsetenv("CALDRIX_RESOURCE_DIR");
        qunsetenv("CALDRIX_PASSWD_FILE");
        cx::foundation::resetLocalizedStringCache();
    }
    static void pump(int ms) {
        QDeadlineTimer t(ms);
        while (!t.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    qint64 publishedPort() const { return cx::platform::Plist::readDictionary(portFile).value("port", -1).toLongLong(); }

    QTemporaryDir dir;
    QString portFile;
    cx::platform::FakeClock clock{QDateTime::currentDateTime(), 100};  // 1 s waits take 10 ms
    UserDS registry;
};

}  // namespace

TEST_F(TcpServer, AFailedListenIsRetriedAfterAPauseUntilItSucceeds) {
    CaldrixDaemonController controller(&registry);
    // An address of no interface of this machine: listening fails.
    controller.tcpState().listenAddress = QHostAddress("192.0.2.1");
    controller.initializeTCPServer();
    EXPECT_EQ(controller.tcpState().failedListenAttempts, 1);
    EXPECT_EQ(publishedPort(), 0);
    pump(200);
    // Retried, but with a pause each time, not in a spin.
    const int attempts = controller.tcpState().failedListenAttempts;
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 25);
    EXPECT_EQ(controller.listeningPort(), 0);

    controller.tcpState().listenAddress = QHostAddress(QHostAddress::LocalHost);
    QDeadlineTimer t(5000);
    while (controller.listeningPort() == 0 && !t.hasExpired()) pump(10);
    ASSERT_NE(controller.listeningPort(), 0);
    EXPECT_EQ(publishedPort(), controller.listeningPort());
    EXPECT_EQ(controller.tcpState().portFilePath, portFile);
    pump(100);
    EXPECT_EQ(controller.tcpState().failedListenAttempts, 0);
}

TEST_F(TcpServer, TheListenerIsKeptWhenStartedAgain) {
    CaldrixDaemonController controller(&registry);
    controller.initializeTCPServer();
    const quint16 port = controller.listeningPort();
    ASSERT_NE(port, 0);
    auto early = FrameClient::connectTo(port);
    ASSERT_TRUE(early);
    controller.initializeTCPServer();
    EXPECT_EQ(controller.listeningPort(), port);
    EXPECT_EQ(publishedPort(), port);
    auto late = FrameClient::connectTo(port);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->identify(FrameClient::Role::Monitor, "tester", "t@example.com"));
    EXPECT_TRUE(late->waitFor("ResetProfileUser"));
    EXPECT_TRUE(early->isConnected());
}

TEST_F(TcpServer, FramesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    CaldrixDaemonController controller(&registry);
    controller.initializeTCPServer();
    auto monitor = FrameClient::connectTo(controller.listeningPort());
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->identify(FrameClient::Role::Monitor, "tester", "t@example.com"));
    ASSERT_TRUE(monitor->waitFor("ResetProfileUser"));

    constexpr int kThreads = 6, kFrames = 150;
    // Bodies of different sizes so that a torn frame would show.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kFrames; ++n)
                controller.sendDatatagtoProfile(
                    QJsonObject{{"type", "Load"},
                                {"data", QJsonObject{{"t", t}, {"n", n}, {"pad", QString((n * 37) % 3000, 'x')}}}},
                    100, n % 2 ? std::optional<QString>("tester") : std::nullopt);
        });
    // The main thread writes too, while the others run.
    for (int n = 0; n < kFrames; ++n)
        controller.sendDatatagtoProfile(QJsonObject{{"type", "Load"}, {"data", QJsonObject{{"t", kThreads}, {"n", n}}}},
                                        100, std::nullopt);
    for (auto& th : threads) th.join();
    const int expected = (kThreads + 1) * kFrames;
    ASSERT_TRUE(monitor->waitForCount(1 + expected, 20000)) << monitor->frames().size();
    std::vector<int> next(kThreads + 1, 0);
    for (const auto& f : monitor->frames()) {
        if (f.type == "ResetProfileUser") continue;
        ASSERT_EQ(f.type, "Load") << f.body.left(80).constData();
        const int t = f.data.toObject().value("t").toInt();
        const int n = f.data.toObject().value("n").toInt();
        ASSERT_EQ(n, next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST_F(TcpServer, AShutdownAnswerPowersOffOnlyWhileAQuestionIsPending) {
    CaldrixDaemonController controller(&registry);
    int halts = 0;
    controller.haltMachine = [&] { ++halts; };
    controller.initializeTCPServer();
    // Root's connection counts as the console user's.
    auto app = FrameClient::connectTo(controller.listeningPort());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->identify(FrameClient::Role::Application, "tester", "t@example.com"));
    auto trace = [&] {
        QFile f(dir.filePath("log/DaemonTrace.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    auto answer = [&](const QString& value) {
        ASSERT_TRUE(app->send("Shutdown", QJsonObject{{"userResponseForShutdown", value}}));
        app->pump(200);
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        QString value;
        int halts;
        int ignoredLines;
    };
    const std::vector<Step> steps{
        {"nothing asked", [] {}, "1000", 0, 1},
        {"nothing asked, other answer", [] {}, "1002", 0, 2},
        {"asked", [&] { controller.shutdownQuestionAsked(60000); }, "1000", 1, 2},
        {"the question was answered once", [] {}, "1000", 1, 3},
        {"asked, then expired", [&] { controller.shutdownQuestionAsked(60000); clock.advanceMs(61000); }, "1002", 1, 4},
        {"asked, answered no", [&] { controller.shutdownQuestionAsked(60000); }, "0", 1, 4},
        {"asked, answered 1002", [&] { controller.shutdownQuestionAsked(60000); }, "1002", 2, 4},
    };
    for (const Step& s : steps) {
        s.before();
        answer(s.value);
        EXPECT_EQ(halts, s.halts) << s.what;
        EXPECT_EQ(trace().count("no shutdown question is pending"), s.ignoredLines) << s.what;
    }
}

// 1,000 round trips over a session's notify websocket (WebSocketChannel: TLS
// ending in the pinned root, base64-JSON frames, its own thread) against the
// maker-server stand-in echoing every frame, beside a plain Qt websocket client
// doing the same 1,000 round trips to the same echoing server in the same run
// (goal: within 1.5x of it). One connection each, opened before the timing.
//   bench_notify_websocket [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <condition_variable>
#include <mutex>

#include "common/TransportEncoding.h"
#include "common/platform/SecretStore.h"
#include "daemon/remote/WebSocketChannel.h"
#include "standins/maker-server/MakerServer.h"
#include "standins/maker-server/RemoteManagementStandIn.h"
#include "standins/maker-server/StandInThread.h"
#include "tests/daemon/foundation/account_sandbox.h"

namespace {
constexpr int kRoundTrips = 1000;

struct World {
    cx::test::AccountSandbox box;
    cx::standins::StandInThread host;
    cx::standins::MakerServer* server = nullptr;
    World() {
        host.call([&] {
            server = new cx::standins::MakerServer;
            server->start();
            server->remote().setNotifyEcho(true);
        });
        host.atExit([this] { delete server; });
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificate(server->certificate());
        QSslConfiguration::setDefaultConfiguration(conf);
        box.setKey("RemoteUrlSlashToken", "TOKENtoken12");
        box.setKey("RemoteClientIdentifier", "00aa11bb22cc");
        box.setKey("RemoteManagePort", QString::number(server->port()));
        box.setKey("PinnedRootCertificateName", "PinnedRootCertificate");
        cx::platform::SecretStore(box.root + "/protected").write("PinnedRootCertificate", server->certificate().toDer().toBase64());
    }
    static QString token() { return cx::transport::encryptServerTime(QString::number(QDateTime::currentSecsSinceEpoch())); }
};
World* world = nullptr;

// The session's channel: each frame waits for its echo before the next goes.
void BM_NotifyChannelRoundTrips(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
    cx::remote::WebSocketChannel::Session s;
    s.getServerTime = [] { return World::token(); };
    s.setIsRemoteAccessStarted = [](bool) {};
    s.resetServerTime = [] {};
    s.canReconnect = [] { return true; };
    s.received = [&](const QJsonObject&) {
        std::lock_guard<std::mutex> g(m);
        ++received;
        cv.notify_all();
    };
    cx::remote::WebSocketChannel channel({"bench@x.com", "bench", {}, false, "M1", "127.0.0.1"}, std::move(s));
    const QString frame = cx::remote::WebSocketChannel::encodeFrame(QJsonObject{{"channeltype", "bench"}, {"content", "x"}});
    // Connected once the first echo comes back.
    for (int i = 0; i < 1000; ++i) {
        channel.sendString(frame);
        std::unique_lock<std::mutex> l(m);
        if (cv.wait_for(l, std::chrono::milliseconds(20), [&] { return received > 0; })) break;
    }
    if (received == 0) {
        state.SkipWithError("the notify websocket did not connect");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kRoundTrips; ++i) {
            int before;
            {
                std::lock_guard<std::mutex> g(m);
                before = received;
            }
            channel.sendString(frame);
            std::unique_lock<std::mutex> l(m);
            if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return received > before; })) {
                state.SkipWithError("an echo did not come back");
                return;
            }
        }
    }
    channel.clearWebsocketConnection();
}

// The peer: a plain QWebSocket on this thread's event loop, same server, same frame.
void BM_QtWebSocketEchoPair(benchmark::State& state) {
    QWebSocket ws;
    QNetworkRequest req(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws/zebnotify/YmVuY2g=/TTE=/").arg(world->server->port())));
    req.setRawHeader("st", World::token().toUtf8());
    QEventLoop loop;
    QObject::connect(&ws, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    ws.open(req);
    loop.exec();
    if (ws.state() != QAbstractSocket::ConnectedState) {
        state.SkipWithError("the Qt websocket did not connect");
        return;
    }
    const QString frame = cx::remote::WebSocketChannel::encodeFrame(QJsonObject{{"channeltype", "bench"}, {"content", "x"}});
    int left = 0;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, &loop, [&](const QString&) {
        if (--left > 0) ws.sendTextMessage(frame);
        else loop.quit();
    });
    for (auto _ : state) {
        left = kRoundTrips;
        ws.sendTextMessage(frame);
        loop.exec();
        if (left > 0) {
            state.SkipWithError("the Qt websocket closed");
            return;
        }
    }
    ws.close();
}

}  // namespace

BENCHMARK(BM_NotifyChannelRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QtWebSocketEchoPair)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    World w;
    world = &w;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    world = nullptr;
    return 0;
}

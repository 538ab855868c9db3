// The remote-management side of the maker-server stand-in: the notify
// websocket on the same TLS port as the web services, its token check, and
// the token service's modes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QWebSocket>

#include "common/TransportEncoding.h"
#include "standins/maker-server/MakerServer.h"
#include "standins/maker-server/RemoteManagementStandIn.h"

namespace {

template <class F>
bool spinUntil(F&& f, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!f()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QSslConfiguration trusting(const cx::standins::MakerServer& server) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates({server.certificate()});
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return ssl;
}

QByteArray post(const cx::standins::MakerServer& server, const QString& path, const QByteArray& body) {
    QNetworkAccessManager nam;
    QNetworkRequest r(QUrl(server.baseUrl() + path));
    r.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    r.setSslConfiguration(trusting(server));
    QNetworkReply* reply = nam.post(r, body);
    spinUntil([&] { return reply->isFinished(); });
    const QByteArray out = reply->readAll();
    delete reply;
    return out;
}

}  // namespace

TEST(RemoteManagementStandIn, NotifyWebsocketRecordsHeadersSendsTimeoutAndRefusesStaleTokens) {
    cx::standins::MakerServer server;
    ASSERT_TRUE(server.start());
    auto& remote = server.remote();
    remote.setNotifyTimeout(30);
    const QString token = cx::transport::encryptServerTime(QString::number(remote.serverSeconds()));

    QWebSocket ws;
    ws.setSslConfiguration(trusting(server));
    QStringList received;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& t) { received << t; });
    QNetworkRequest r(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws/zebnotify/YQ==/Yg==/").arg(server.port())));
    r.setRawHeader("cname", "ann");
    r.setRawHeader("st", token.toLatin1());
    ws.open(r);
    ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); })) << ws.errorString().toStdString();
    const QJsonObject timeout = QJsonDocument::fromJson(QByteArray::fromBase64(received.first().toLatin1())).object();
    EXPECT_EQ(timeout.value("channeltype").toString(), "timeout");
    EXPECT_EQ(timeout.value("content").toString(), "30");
    ASSERT_EQ(remote.notifyConnections().size(), 1);
    EXPECT_EQ(remote.notifyConnections().first().path, "/ws/zebnotify/YQ==/Yg==/");
    EXPECT_EQ(remote.notifyConnections().first().header("cname"), "ann");

    ws.sendTextMessage(cx::standins::RemoteManagementStandIn::envelope({{"channeltype", "log"}}));
    ASSERT_TRUE(spinUntil([&] { return remote.notifyFramesReceived().size() == 1; }));
    EXPECT_EQ(remote.notifyFramesReceived().first(), R"({"channeltype":"log"})");
    remote.closeNotify(4009);
    ASSERT_TRUE(spinUntil([&] { return ws.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(int(ws.closeCode()), 4009);

    // A token older than the refusal time: closed with 4009 at once.
    remote.setRefuseTokensBefore(remote.serverSeconds() + 100);
    QWebSocket stale;
    stale.setSslConfiguration(trusting(server));
    stale.open(r);
    ASSERT_TRUE(spinUntil([&] { return remote.notifyConnections().size() == 2 && stale.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(int(stale.closeCode()), 4009);
}

TEST(RemoteManagementStandIn, TokenServiceModesAndAuthFailureOfStaleTokens) {
    cx::standins::MakerServer server;
    ASSERT_TRUE(server.start());
    server.addAccount("ann", {"pw", {}});
    auto& remote = server.remote();
    const auto token = [](const QByteArray& reply) { return QJsonDocument::fromJson(reply).object().value("token").toString(); };
    const QString good = token(post(server, "/caldrix/viewjsp/RemoteLogin.jsp", "uid=ann&pwd=pw"));
    EXPECT_NEAR(cx::transport::decrtyptServerTime(good).toLongLong(), remote.serverSeconds(), 5);
    EXPECT_EQ(token(post(server, "/caldrix/viewjsp/RemoteLogin.jsp", "uid=ann&pwd=wrong")), "");
    remote.setTokenMode(cx::standins::RemoteManagementStandIn::TokenMode::NotJson);
    EXPECT_TRUE(QJsonDocument::fromJson(post(server, "/caldrixent/api/token/getNSToken", "uid=ann&pwd=pw&parent=p")).isNull());

    EXPECT_EQ(post(server, "/push", "?cname=x&content=y&st=" + good.toLatin1()), R"({"type":"content stored"})");
    remote.setRefuseTokensBefore(remote.serverSeconds() + 100);
    EXPECT_EQ(post(server, "/sub", "?cname=ann_browser&seq=1&ps=1&st=" + good.toLatin1()), R"({"870a8a4e":"4001"})");
    EXPECT_EQ(remote.calls("push").first().form.value("cname"), "x");
}

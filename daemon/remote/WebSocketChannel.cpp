#include "daemon/remote/WebSocketChannel.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "common/TransportEncoding.h"
#include "common/platform/Clock.h"
#include "daemon/oplogs/URLConnection.h"
#include "daemon/remote/RemoteRequests.h"

namespace cx::remote {

namespace {
constexpr int kReconnectMs = 10000;

QString lower(const QString& s) { return s.toLower(); }
}  // namespace

// Lives on the channel's thread; every member is touched there only.
class WebSocketWorker : public QObject {
public:
    WebSocketWorker(WebSocketChannel::Identity identity, WebSocketChannel::Session session, QString url)
        : id_(std::move(identity)), session_(std::move(session)), url_(std::move(url)), ping_(this), reconnect_(this) {
        // Children, so they move to the channel's thread with the worker.
        ping_.setSingleShot(false);
        QObject::connect(&ping_, &QTimer::timeout, this, [this] { pingServer(); });
        reconnect_.setSingleShot(true);
        QObject::connect(&reconnect_, &QTimer::timeout, this, [this] { afterDisconnectWait(); });
    }
    ~WebSocketWorker() override { clear(); }

    void connectNow() {
        if (cleared_) return;
        disconnectedFromApp_ = false;
        remoteTrace(QStringLiteral("Websocket channel Connect. \t\t\t User: %1 Profile: %2 Parent:%3")
                        .arg(id_.userName, id_.profileName, id_.parentName));
        const auto pinned = pinnedRoot();
        if (!pinned) {
            remoteTrace(QStringLiteral("Websocket not connected: no pinned root certificate for user %1 profile %2")
                            .arg(id_.userName, id_.profileName));
            return;
        }
        pinnedDer_ = QByteArray::fromBase64(*pinned);
        pinnedText_ = *pinned;
        const QString st = session_.getServerTime ? session_.getServerTime() : QString();
        if (st.isEmpty())
            remoteTrace(QStringLiteral("Websocket failed to add ST as it's null for user %1 for profile %2")
                            .arg(id_.userName, id_.profileName));
        QNetworkRequest request{QUrl(url_)};
        for (const auto& h : WebSocketChannel::buildHeaders(id_, st)) request.setRawHeader(h.first, h.second);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setCaCertificates({QSslCertificate(pinnedDer_, QSsl::Der)});
        socket_ = std::make_unique<QWebSocket>();
        QWebSocket* s = socket_.get();
        s->setSslConfiguration(ssl);
        QObject::connect(s, &QWebSocket::connected, this, [this, s] { onConnected(s); });
        QObject::connect(s, &QWebSocket::disconnected, this, [this, s] { onDisconnected(s); });
        QObject::connect(s, &QWebSocket::textMessageReceived, this, [this](const QString& t) { onText(t); });
        s->open(request);
    }

    void sendString(const QString& text) {
        if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) socket_->sendTextMessage(text);
    }

    // The system's stop: detached first, so no disconnection callback and no reconnect.
    void clear() {
        if (cleared_) return;
        cleared_ = true;
        disconnectedFromApp_ = true;
        remoteTrace(QStringLiteral("Websocket disconnected for  User: %1 Profile: %2").arg(id_.userName, id_.profileName));
        reconnect_.stop();
        ping_.stop();
        if (socket_) {
            socket_->disconnect(this);
            socket_->close(QWebSocketProtocol::CloseCodeNormal);
            socket_.reset();
        }
    }

private:
    void onConnected(QWebSocket* s) {
        if (s != socket_.get()) return;
        // Only the pinned root may end the chain the server showed.
        QList<QByteArray> chain;
        for (const QSslCertificate& c : s->sslConfiguration().peerCertificateChain()) chain.append(c.toDer());
        const QByteArray root = cx::oplogs::verifiedRootForChain(chain, pinnedDer_, QUrl(url_).host());
        if (root.isEmpty() || root != pinnedText_) {
            remoteTrace(QStringLiteral("Websocket refused: the server's certificate chain does not end in the pinned root "
                                       "for user %1 profile %2")
                            .arg(id_.userName, id_.profileName));
            s->abort();
            return;
        }
        remoteTrace(QStringLiteral("(Memory calls connection) websocket is connected : for user %1 for profile %2 str: %3")
                        .arg(id_.userName, id_.profileName, cx::transport::encodePerRequirement(url_)));
    }

    void onDisconnected(QWebSocket* s) {
        if (s != socket_.get()) return;
        closeCode_ = int(s->closeCode());
        const QString why = s->error() != QAbstractSocket::UnknownSocketError ? s->errorString()
                                                                              : QStringLiteral("close %1").arg(closeCode_);
        remoteTrace(QStringLiteral("(Memory calls connection) websocket is disconnected : %1 for user %2 for profile %3 str: %4")
                        .arg(why, id_.userName, id_.profileName, cx::transport::encodePerRequirement(url_)));
        if (session_.setIsRemoteAccessStarted) session_.setIsRemoteAccessStarted(false);
        socket_->disconnect(this);
        socket_.release()->deleteLater();
        // The guard is per connection: the timer of a dead connection always stops.
        ping_.stop();
        reconnect_.start(int(cx::platform::Clock::instance().scaledMs(kReconnectMs)));
    }

    void afterDisconnectWait() {
        if (cleared_) return;
        if (closeCode_ == 4009 && session_.resetServerTime) session_.resetServerTime();
        if (cleared_ || disconnectedFromApp_) return;
        if (session_.canReconnect && !session_.canReconnect()) return;
        remoteTrace(QStringLiteral("Reconnecting websocket for user %1 for profile %2 str %3")
                        .arg(id_.userName, id_.profileName, cx::transport::encodePerRequirement(url_)));
        connectNow();
    }

    void onText(const QString& text) {
        const auto message = WebSocketChannel::decodeFrame(text);
        if (!message) {
            remoteTrace(QStringLiteral("Websocket channel dropped a frame that is not base64 JSON. User: %1 Profile: %2")
                            .arg(id_.userName, id_.profileName));
            return;
        }
        const QString type = message->value(QStringLiteral("channeltype")).toString();
        if (type == QLatin1String("heartbeat")) return;
        if (type == QLatin1String("timeout")) {
            const QJsonValue c = message->value(QStringLiteral("content"));
            const int seconds = WebSocketChannel::pingIntervalFor(c.isString() ? c.toString() : QString::number(c.toInt()));
            remoteTrace(QStringLiteral("Websocket ping interval %1 s for user %2 profile %3").arg(seconds).arg(id_.userName, id_.profileName));
            if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
                ping_.start(int(cx::platform::Clock::instance().scaledMs(qint64(seconds) * 1000)));
            }
            return;
        }
        remoteTrace(QStringLiteral("Websocket channel  Recieved string:%1 User: %2 Profile: %3 ")
                        .arg(cx::transport::encodePerRequirement(text), id_.userName, id_.profileName));
        if (session_.received) session_.received(*message);
    }

    void pingServer() {
        if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
        remoteTrace(QStringLiteral("(Memory calls connection)Sending Ping message"));
        socket_->ping(QByteArrayLiteral("heartbeat"));
    }

    WebSocketChannel::Identity id_;
    WebSocketChannel::Session session_;
    QString url_;
    QTimer ping_, reconnect_;
    QByteArray pinnedDer_, pinnedText_;
    std::unique_ptr<QWebSocket> socket_;
    int closeCode_ = 0;
    bool disconnectedFromApp_ = false;
    bool cleared_ = false;
};

WebSocketChannel::WebSocketChannel(Identity identity, Session session) {
    identity.userName = lower(identity.userName);
    identity.parentName = lower(identity.parentName);
    url_ = buildUrl(identity);
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("remote websocket"));
    worker_ = new WebSocketWorker(identity, std::move(session), url_);
    worker_->moveToThread(thread_.get());
    thread_->start();
    if (url_.isEmpty()) {
        remoteTrace(QStringLiteral("Websocket not started: no valid server address for user %1 profile %2")
                        .arg(identity.userName, identity.profileName));
        return;
    }
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->connectNow(); }, Qt::QueuedConnection);
}

WebSocketChannel::~WebSocketChannel() {
    clearWebsocketConnection();
    QMetaObject::invokeMethod(worker_, [w = worker_] { delete w; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

void WebSocketChannel::sendString(const QString& text) {
    QMetaObject::invokeMethod(worker_, [w = worker_, text] { w->sendString(text); }, Qt::QueuedConnection);
}

void WebSocketChannel::clearWebsocketConnection() {
    if (QThread::currentThread() == thread_.get()) {
        worker_->clear();
        return;
    }
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->clear(); }, Qt::BlockingQueuedConnection);
}

QString WebSocketChannel::buildUrl(const Identity& id) {
    const QString user = lower(id.userName), parent = lower(id.parentName);
    const QString account = parent.isEmpty() || parent == user
                                ? urlSafeBase64(user)
                                : QStringLiteral("%1/%2").arg(urlSafeBase64(parent), urlSafeBase64(user));
    const QString machine = urlSafeBase64(QStringLiteral("%1_%2").arg(id.macId, id.profileName));
    return remoteWebSocketUrl(id.serverIP, QStringLiteral("ws/zebnotify/%1/%2/").arg(account, machine));
}

QList<QPair<QByteArray, QByteArray>> WebSocketChannel::buildHeaders(const Identity& id, const QString& serverTime) {
    const QString user = lower(id.userName), parent = lower(id.parentName);
    const QString aname = parent.isEmpty() ? user : parent;
    QList<QPair<QByteArray, QByteArray>> h;
    h.append({"client", clientIdentifier().toUtf8()});
    h.append({"cname", user.toUtf8()});
    h.append({"pname", id.profileName.toUtf8()});
    h.append({"aname", aname.toUtf8()});
    h.append({"mid", id.macId.toUtf8()});
    h.append({"anameb64", urlSafeBase64(aname).toUtf8()});
    if (!serverTime.isEmpty()) h.append({"st", serverTime.toUtf8()});
    // Sent when there is no parent at all, not when it is given empty or is the user.
    if (!id.parentGiven || (!parent.isEmpty() && parent != user)) h.append({"cnameb64", plainBase64(user).toUtf8()});
    return h;
}

int WebSocketChannel::pingIntervalFor(const QString& timeoutContent) {
    const int t = timeoutContent.trimmed().toInt();
    return t > 2 ? t - 2 : 3;
}

std::optional<QJsonObject> WebSocketChannel::decodeFrame(const QString& text) {
    const auto bytes = cx::transport::base64DecodeString(text);
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

QString WebSocketChannel::encodeFrame(const QJsonObject& message) {
    return cx::transport::base64EncodeData(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

}  // namespace cx::remote

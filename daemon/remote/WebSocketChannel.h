#pragma once
// The notify websocket of one remote-management session: URL, headers,
// base64-JSON envelope, keep-alive pings, and the reconnect rule (10 s after
// every disconnection while network and machine are up; a server close 4009
// first fetches a new token). The connection lives on a thread of its own
// with its own event loop; TLS must end in the pinned root (no plain ws).
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace cx::remote {

class WebSocketWorker;

class WebSocketChannel {
public:
    struct Identity {
        QString userName;
        QString profileName;
        QString parentName;
        bool parentGiven = false;  // the parameters carried a parent name (maybe empty)
        QString macId;
        QString serverIP;
    };
    // What the channel asks of its session; called on the channel's thread.
    // The session gives callbacks that stay harmless once it is gone.
    struct Session {
        std::function<QString()> getServerTime;
        std::function<void(bool)> setIsRemoteAccessStarted;
        std::function<void()> resetServerTime;
        std::function<bool()> canReconnect;                 // network reachable and machine awake
        std::function<void(const QJsonObject&)> received;   // messages other than heartbeat/timeout
    };

    // Builds the URL and connects ("main").
    WebSocketChannel(Identity identity, Session session);
    // clearWebsocketConnection, then the thread ends.
    ~WebSocketChannel();
    WebSocketChannel(const WebSocketChannel&) = delete;
    WebSocketChannel& operator=(const WebSocketChannel&) = delete;

    // One text frame on the current connection; nothing when there is none.
    void sendString(const QString& text);
    // The system's stop: no reconnect follows. Waits until the connection is closed.
    void clearWebsocketConnection();
    const QString& url() const { return url_; }

    // "wss://<host>:<port>/ws/zebnotify/<account part>/<machine part>/" (user and parent lower-cased).
    static QString buildUrl(const Identity& identity);
    // The request headers in their order; "st" left out when the token is empty.
    static QList<QPair<QByteArray, QByteArray>> buildHeaders(const Identity& identity, const QString& serverTime);
    // Seconds between pings for a "timeout" content.
    static int pingIntervalFor(const QString& timeoutContent);
    // The message of a text frame: base64 of a JSON object; none otherwise.
    static std::optional<QJsonObject> decodeFrame(const QString& text);
    static QString encodeFrame(const QJsonObject& message);

private:
    QString url_;
    std::unique_ptr<QThread> thread_;
    WebSocketWorker* worker_ = nullptr;  // lives on thread_
};

}  // namespace cx::remote

#include "daemon/remote/SettingsDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/TransportEncoding.h"
#include "common/platform/Clock.h"
#include "daemon/oplogs/URLConnection.h"
#include "daemon/remote/RemoteRequests.h"

namespace cx::remote {

namespace {

QString traceName(const QVariantMap& content, const char* key) { return content.value(QLatin1String(key)).toString(); }

void pause(qint64 ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(1, cx::platform::Clock::instance().scaledMs(ms))));
}

// What the worker hands back to the blocked caller.
struct Outcome {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::optional<QString> reply;
    std::optional<URLError> error;
    int closeCode = -1;
};

// One request's connection; lives on the request's thread.
class DbWorker : public QObject {
public:
    DbWorker(QString url, QList<QPair<QByteArray, QByteArray>> headers, QJsonObject message, QString table,
             QString cname, QString pname, qint64 timeoutMs, std::shared_ptr<Outcome> out)
        : url_(std::move(url)),
          headers_(std::move(headers)),
          message_(std::move(message)),
          table_(std::move(table)),
          cname_(std::move(cname)),
          pname_(std::move(pname)),
          out_(std::move(out)),
          ping_(this),
          limit_(this) {
        ping_.setSingleShot(false);
        QObject::connect(&ping_, &QTimer::timeout, this, [this] {
            if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
            remoteTrace(QStringLiteral("(DB calls)Sending Ping message"));
            socket_->ping(QByteArrayLiteral("heartbeatB"));
        });
        limit_.setSingleShot(true);
        QObject::connect(&limit_, &QTimer::timeout, this, [this] {
            remoteTrace(QStringLiteral("(DB calls) no close from the server in time for channel %1 User: %2 profile:%3")
                            .arg(table_, cname_, pname_));
            finish(URLError{QStringLiteral("Network"), -1001, QStringLiteral("The settings database did not answer in time")});
        });
        limitMs_ = timeoutMs;
    }
    ~DbWorker() override { drop(); }

    void start() {
        remoteTrace(QStringLiteral("DBReadWriteWebSocketConnection Connect. \t\t\t channel: %1 User: %2 profile:%3")
                        .arg(table_, cname_, pname_));
        limit_.start(int(std::max<qint64>(1, cx::platform::Clock::instance().scaledMs(limitMs_))));
        const auto pinned = pinnedRoot();
        if (!pinned) {
            finish(URLError{QStringLiteral("Pinning"), 1, QStringLiteral("No pinned root certificate")});
            return;
        }
        const QUrl url(url_);
        if (url_.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("wss")) {
            finish(URLError{QStringLiteral("Network"), -1, QStringLiteral("No valid settings-database address")});
            return;
        }
        pinnedText_ = *pinned;
        pinnedDer_ = QByteArray::fromBase64(*pinned);
        QNetworkRequest request{url};
        for (const auto& h : headers_) request.setRawHeader(h.first, h.second);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setCaCertificates({QSslCertificate(pinnedDer_, QSsl::Der)});
        socket_ = std::make_unique<QWebSocket>();
        QWebSocket* s = socket_.get();
        s->setSslConfiguration(ssl);
        QObject::connect(s, &QWebSocket::connected, this, [this] { onConnected(); });
        QObject::connect(s, &QWebSocket::disconnected, this, [this] { onDisconnected(); });
        QObject::connect(s, &QWebSocket::textMessageReceived, this, [this](const QString& t) { onText(t); });
        s->open(request);
    }

    void drop() {
        ping_.stop();
        limit_.stop();
        if (socket_) {
            socket_->disconnect(this);
            socket_->abort();
            // Maybe inside the socket's own signal: deleted from the event loop.
            socket_.release()->deleteLater();
        }
    }

private:
    void onConnected() {
        QList<QByteArray> chain;
        for (const QSslCertificate& c : socket_->sslConfiguration().peerCertificateChain()) chain.append(c.toDer());
        const QByteArray root = cx::oplogs::verifiedRootForChain(chain, pinnedDer_, QUrl(url_).host());
        if (root.isEmpty() || root != pinnedText_) {
            remoteTrace(QStringLiteral("(DB calls) refused: the server's certificate chain does not end in the pinned root"));
            finish(URLError{QStringLiteral("Pinning"), 2, QStringLiteral("Server certificate not under the pinned root")});
            return;
        }
        remoteTrace(QStringLiteral("(DB calls)websocketDidConnect %1").arg(cx::transport::encodePerRequirement(url_)));
        if (message_.isEmpty()) return;
        if (message_.value(QStringLiteral("channeltype")).toString() == QLatin1String("adopt"))
            remoteTrace(QStringLiteral("Adopt Message sent :%1 ")
                            .arg(QString::fromUtf8(QJsonDocument(message_).toJson(QJsonDocument::Compact))));
        socket_->sendTextMessage(cx::transport::base64EncodeData(QJsonDocument(message_).toJson(QJsonDocument::Compact)));
    }

    void onText(const QString& text) {
        remoteTrace(QStringLiteral("(DBReadWriteWebSocketConnection) Recieved string %1 For channel %2  User: %3 profile:%4")
                        .arg(cx::transport::encodePerRequirement(text), table_, cname_, pname_));
        const auto bytes = cx::transport::base64DecodeString(text);
        if (!bytes) {
            remoteTrace(QStringLiteral("Error parsing websock string(DB calls)"));
            return;
        }
        const QJsonObject o = QJsonDocument::fromJson(*bytes).object();
        if (o.value(QStringLiteral("channeltype")).toString() == QLatin1String("timeout")) {
            const QJsonValue c = o.value(QStringLiteral("content"));
            const double t = c.isString() ? c.toString().toDouble() : c.toDouble();
            const double interval = t > 2 ? t - 2 : 3;
            remoteTrace(QStringLiteral("(DBcalls) Ping interval recieved from server:%1 ").arg(interval, 0, 'f', 6));
            if (!ping_.isActive())
                ping_.start(int(std::max<qint64>(1, cx::platform::Clock::instance().scaledMs(qint64(interval * 1000)))));
        }
        reply_ = text;
    }

    void onDisconnected() {
        const int code = socket_ ? int(socket_->closeCode()) : -1;
        const QString why = socket_ && socket_->error() != QAbstractSocket::UnknownSocketError
                                ? socket_->errorString()
                                : QStringLiteral("close %1").arg(code);
        remoteTrace(QStringLiteral("(DB calls)websocketDidDisconnect %1").arg(why));
        closeCode_ = code;
        std::optional<URLError> err;
        if (!reply_) err = URLError{QStringLiteral("Network"), code > 0 ? code : -1, why};
        finish(err);
    }

    void finish(const std::optional<URLError>& error) {
        const int code = closeCode_;
        drop();
        std::lock_guard<std::mutex> g(out_->lock);
        if (out_->finished) return;
        out_->finished = true;
        out_->reply = reply_;
        out_->error = error;
        out_->closeCode = code;
        out_->done.notify_all();
    }

    QString url_;
    QList<QPair<QByteArray, QByteArray>> headers_;
    QJsonObject message_;
    QString table_, cname_, pname_;
    std::shared_ptr<Outcome> out_;
    QTimer ping_, limit_;
    qint64 limitMs_ = 100000;
    QByteArray pinnedText_, pinnedDer_;
    std::unique_ptr<QWebSocket> socket_;
    std::optional<QString> reply_;
    int closeCode_ = -1;
};

QJsonArray asArray(const QVariant& v) {
    const QJsonValue j = QJsonValue::fromVariant(v);
    return j.isArray() ? j.toArray() : QJsonArray{j};
}

}  // namespace

QJsonObject DBReadWriteWebSocketConnection::requestMessage(int type, const QString& table, const QVariantMap& content) {
    auto id = [&](const char* k) { return QJsonValue::fromVariant(content.value(QLatin1String(k))); };
    switch (type) {
        case Read:
            return QJsonObject{{"table", table},        {"channeltype", "read"}, {"operation", id("operation")},
                               {"cname", id("cname")}, {"aname", id("aname")},  {"pname", id("pname")},
                               {"mid", id("mid")}};
        case Write: {
            QVariantMap rest = content;
            for (const char* k : {"cname", "aname", "pname", "mid"}) rest.remove(QLatin1String(k));
            const QVariant payload = rest.contains(QStringLiteral("content")) ? rest.value(QStringLiteral("content")) : QVariant(rest);
            return QJsonObject{{"table", table},        {"channeltype", "insert"}, {"content", asArray(payload)},
                               {"cname", id("cname")}, {"aname", id("aname")},    {"pname", id("pname")},
                               {"mid", id("mid")}};
        }
        case Adopt:
            return QJsonObject{{"channeltype", "adopt"}, {"content", asArray(QVariant(content))}};
        default:
            return {};
    }
}

QList<QPair<QByteArray, QByteArray>> DBReadWriteWebSocketConnection::plainHeaders(int type, const QString& serverTime) {
    QList<QPair<QByteArray, QByteArray>> h;
    if (type != Adopt) h.append({"client", clientIdentifier().toUtf8()});
    h.append({"st", serverTime.toUtf8()});
    return h;
}

QList<QPair<QByteArray, QByteArray>> DBReadWriteWebSocketConnection::adoptHeaders(const QVariantMap& d, const QString& serverTime) {
    const QString cname = d.value(QStringLiteral("cname")).toString(), aname = d.value(QStringLiteral("aname")).toString();
    QList<QPair<QByteArray, QByteArray>> h{{"cname", cname.toUtf8()},
                                           {"pname", d.value(QStringLiteral("pname")).toString().toUtf8()},
                                           {"aname", aname.toUtf8()},
                                           {"mid", d.value(QStringLiteral("deviceID")).toString().toUtf8()},
                                           {"anameb64", plainBase64(aname).toUtf8()},
                                           {"st", serverTime.toUtf8()}};
    if (!aname.isEmpty() && aname != cname) h.append({"cnameb64", plainBase64(cname).toUtf8()});
    return h;
}

std::optional<QString> DBReadWriteWebSocketConnection::sendSynchronousRequestWithURL(const QString& url, const QString& serverTime,
                                                                                     std::optional<URLError>* error) {
    return run(url, plainHeaders(operationType, serverTime), error);
}

std::optional<QString> DBReadWriteWebSocketConnection::sendSynchronousRequestWithURLwithHeaderData(
    const QString& url, const QString& serverTime, const QVariantMap& headerData, std::optional<URLError>* error) {
    // Only an adopt carries the identity headers; another type carries none.
    return run(url, operationType == Adopt ? adoptHeaders(headerData, serverTime) : QList<QPair<QByteArray, QByteArray>>{}, error);
}

std::optional<QString> DBReadWriteWebSocketConnection::run(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                                                           std::optional<URLError>* error) {
    auto out = std::make_shared<Outcome>();
    QThread thread;
    thread.setObjectName(QStringLiteral("settings database"));
    auto* worker = new DbWorker(url, headers, requestMessage(operationType, dbTableName, content), dbTableName,
                                traceName(content, "cname"), traceName(content, "pname"), timeoutMs, out);
    worker->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(worker, [worker] { worker->start(); }, Qt::QueuedConnection);
    {
        std::unique_lock<std::mutex> lock(out->lock);
        out->done.wait(lock, [&] { return out->finished; });
    }
    QMetaObject::invokeMethod(worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    std::lock_guard<std::mutex> g(out->lock);
    closeCode_ = out->closeCode;
    if (error) *error = out->reply ? std::nullopt : out->error;
    return out->reply;
}

QString restDataForContent(const QVariantMap& content, const QString& table, const QString& channelType, const QString& operation) {
    QVariantMap rest = content;
    for (const char* k : {"cname", "aname", "pname", "mid", "operation"}) rest.remove(QLatin1String(k));
    const QVariant payload = rest.contains(QStringLiteral("content")) ? rest.value(QStringLiteral("content")) : QVariant(rest);
    QJsonObject o{{"table", table},
                  {"channeltype", channelType},
                  {"content", rest.isEmpty() ? QJsonArray() : asArray(payload)},
                  {"cname", QJsonValue::fromVariant(content.value(QStringLiteral("cname")))},
                  {"aname", QJsonValue::fromVariant(content.value(QStringLiteral("aname")))},
                  {"pname", QJsonValue::fromVariant(content.value(QStringLiteral("pname")))},
                  {"mid", QJsonValue::fromVariant(content.value(QStringLiteral("mid")))}};
    if (channelType == QLatin1String("read")) o.insert(QStringLiteral("operation"), operation);
    return cx::transport::base64EncodeData(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QByteArray getHTTPBodyForRestCalls(const QVariantMap& content, const QString& endpoint, const QString& table,
                                   const QString& channelType, const QString& operation) {
    return QStringLiteral("?endpoint=%1&data=%2")
        .arg(formValue(endpoint), formValue(restDataForContent(content, table, channelType, operation)))
        .toUtf8();
}

QString settingsDatabaseUrl(const QString& host, const QString& account, bool propagation) {
    return remoteWebSocketUrl(host, QStringLiteral("ws/zebnotifydb/%1/%2").arg(urlSafeBase64(account), propagation ? "prop/" : ""));
}

std::optional<QJsonObject> decodeDbReply(const QString& text) {
    const auto bytes = cx::transport::base64DecodeString(text.trimmed());
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<QJsonObject> readWriteDB(DBReadWriteWebSocketConnection::OperationType type, const QString& url,
                                       const QVariantMap& content, const QString& table, QString token,
                                       const std::function<QString()>& newToken) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) pause(2000);
        DBReadWriteWebSocketConnection c;
        c.content = content;
        c.dbTableName = table;
        c.operationType = type;
        std::optional<URLError> error;
        const auto reply = c.sendSynchronousRequestWithURL(url, token, &error);
        if (reply) {
            if (auto o = decodeDbReply(*reply)) return o;
            remoteTrace(QStringLiteral("Settings database reply is not base64 JSON for channel %1").arg(table));
            return std::nullopt;
        }
        if (error && error->domain == QLatin1String("Pinning")) return std::nullopt;
        if (c.closeCode() == 4009 && newToken) token = newToken();
    }
    return std::nullopt;
}

std::optional<QJsonObject> synchronousRestCall(const QString& url, const QByteArray& body, const QString& token, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) pause(2000);
        const RemoteReply r = httpsCall(url, body + "&st=" + formValue(token).toUtf8());
        if (r.error && r.error->domain == QLatin1String("Pinning")) return std::nullopt;
        if (!r.data.isEmpty()) {
            if (auto o = decodeDbReply(QString::fromLatin1(r.data))) return o;
        }
    }
    return std::nullopt;
}

}  // namespace cx::remote

#include "standins/maker-server/RemoteManagementStandIn.h"

#include <QDateTime>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QWebSocket>

#include "common/TransportEncoding.h"
#include "standins/maker-server/MakerServer.h"

namespace cx::standins {

QByteArray NotifyConnection::header(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

QByteArray DbRequest::header(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

namespace {

// Copies handed to the tests' threads share nothing with the stand-in's own
// lists: Qt's implicit sharing would otherwise pass blocks between threads
// through reference counts the thread sanitizer does not follow.
QString deep(const QString& s) { return QString(s.constData(), s.size()); }
QByteArray deep(const QByteArray& b) { return QByteArray(b.constData(), b.size()); }
QList<QPair<QByteArray, QByteArray>> deep(const QList<QPair<QByteArray, QByteArray>>& l) {
    QList<QPair<QByteArray, QByteArray>> out;
    for (const auto& p : l) out.append({deep(p.first), deep(p.second)});
    return out;
}
QJsonObject deep(const QJsonObject& o) { return QJsonDocument::fromJson(QJsonDocument(o).toJson(QJsonDocument::Compact)).object(); }
NotifyConnection deep(const NotifyConnection& c) {
    NotifyConnection out;
    out.path = deep(c.path);
    out.headers = deep(c.headers);
    out.openedMs = c.openedMs;
    out.closeCode = c.closeCode;
    return out;
}
DbRequest deep(const DbRequest& r) {
    DbRequest out;
    out.path = deep(r.path);
    out.headers = deep(r.headers);
    out.message = deep(r.message);
    out.endpoint = deep(r.endpoint);
    return out;
}
RemoteCall deep(const RemoteCall& c) {
    RemoteCall out;
    out.endpoint = deep(c.endpoint);
    out.body = deep(c.body);
    for (auto it = c.form.begin(); it != c.form.end(); ++it) out.form.insert(deep(it.key()), deep(it.value()));
    out.atMs = c.atMs;
    return out;
}

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
}  // namespace

RemoteManagementStandIn::RemoteManagementStandIn(QHttpServer& server,
                                                 std::function<bool(const QString&, const QString&)> checkLogin)
    : server_(server), checkLogin_(std::move(checkLogin)) {
    for (const char* path : {"/caldrix/viewjsp/RemoteLogin.jsp", "/caldrixent/api/token/getNSToken"}) {
        const QString p = QString::fromLatin1(path);
        server_.route(p, QHttpServerRequest::Method::Post, [this, p](const QHttpServerRequest& request) {
            return QHttpServerResponse("application/json", tokenReply(p.section(u'/', -1), request.body()));
        });
    }
    for (const char* endpoint : {"cdpush", "push", "sub", "cbpush", "clear"}) {
        const QString e = QString::fromLatin1(endpoint);
        server_.route(QLatin1Char('/') + e, QHttpServerRequest::Method::Post, [this, e](const QHttpServerRequest& request) {
            return QHttpServerResponse("application/json", answer(e, request.body()));
        });
    }
    // The upgrade is only handed over for a path that has a route whose
    // handler writes nothing (Qt HTTP server 6.4); other requests get 400.
    const auto silent = [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
            responder.write(QHttpServerResponder::StatusCode::BadRequest);
    };
    server_.route("/ws/zebnotify/<arg>/<arg>/",
                  [silent](const QString&, const QString&, const QHttpServerRequest& r, QHttpServerResponder&& w) {
                      silent(r, std::move(w));
                  });
    server_.route("/ws/zebnotify/<arg>/<arg>/<arg>/",
                  [silent](const QString&, const QString&, const QString&, const QHttpServerRequest& r,
                           QHttpServerResponder&& w) { silent(r, std::move(w)); });
    server_.route("/ws/zebnotifydb/<arg>/", [silent](const QString&, const QHttpServerRequest& r, QHttpServerResponder&& w) {
        silent(r, std::move(w));
    });
    server_.route("/ws/zebnotifydb/<arg>/prop/",
                  [silent](const QString&, const QHttpServerRequest& r, QHttpServerResponder&& w) { silent(r, std::move(w)); });
    connect(&server_, &QHttpServer::newWebSocketConnection, this, &RemoteManagementStandIn::acceptWebSocket);
}

RemoteManagementStandIn::~RemoteManagementStandIn() {
    for (auto& o : open_)
        if (o.socket) o.socket->disconnect(this);
    for (auto& s : dbOpen_)
        if (s) s->disconnect(this);
}

void RemoteManagementStandIn::setDevices(const QList<ScriptedDevice>& devices) {
    QMutexLocker lock(&mutex_);
    devices_ = devices;
}

void RemoteManagementStandIn::setRecord(const QString& cname, const QString& content) {
    QMutexLocker lock(&mutex_);
    records_.insert(cname, content);
}

void RemoteManagementStandIn::setDbContent(const QString& table, const QJsonValue& content) {
    QMutexLocker lock(&mutex_);
    dbContent_.insert(table, content);
}

void RemoteManagementStandIn::setDbTimeout(int seconds) {
    QMutexLocker lock(&mutex_);
    dbTimeout_ = seconds;
}

void RemoteManagementStandIn::setDbNeverClose(bool on) {
    QMutexLocker lock(&mutex_);
    dbNeverClose_ = on;
}

QList<DbRequest> RemoteManagementStandIn::dbRequests() const {
    QMutexLocker lock(&mutex_);
    QList<DbRequest> out;
    for (const auto& r : dbRequests_) out << deep(r);
    return out;
}

QJsonObject RemoteManagementStandIn::dbAnswer(const QJsonObject& request) const {
    const QString type = request.value("channeltype").toString();
    if (type == QLatin1String("read")) {
        const QString table = request.value("table").toString();
        return {{"channeltype", "read"},
                {"content", dbContent_.contains(table) ? dbContent_.value(table) : QJsonArray{QJsonObject{{"output", "no record"}}}}};
    }
    return {{"channeltype", type}, {"content", "content stored"}};
}

qint64 RemoteManagementStandIn::serverSeconds() const {
    QMutexLocker lock(&mutex_);
    return QDateTime::currentSecsSinceEpoch() + offset_;
}

void RemoteManagementStandIn::setClockOffset(qint64 seconds) {
    QMutexLocker lock(&mutex_);
    offset_ = seconds;
}

void RemoteManagementStandIn::setTokenMode(TokenMode mode) {
    QMutexLocker lock(&mutex_);
    tokenMode_ = mode;
}

void RemoteManagementStandIn::setRefuseTokensBefore(qint64 t) {
    QMutexLocker lock(&mutex_);
    refuseBefore_ = t;
}

void RemoteManagementStandIn::setNotifyTimeout(int seconds) {
    QMutexLocker lock(&mutex_);
    notifyTimeout_ = seconds;
}

void RemoteManagementStandIn::setNotifyEcho(bool on) {
    QMutexLocker lock(&mutex_);
    notifyEcho_ = on;
}

void RemoteManagementStandIn::setBrowsers(const QList<ScriptedBrowser>& browsers) {
    QMutexLocker lock(&mutex_);
    browsers_ = browsers;
}

QList<RemoteCall> RemoteManagementStandIn::calls(const QString& endpoint) const {
    QMutexLocker lock(&mutex_);
    QList<RemoteCall> out;
    for (const auto& c : calls_)
        if (endpoint.isEmpty() || c.endpoint == endpoint) out << deep(c);
    return out;
}

int RemoteManagementStandIn::callCount(const QString& endpoint) const { return int(calls(endpoint).size()); }

QList<NotifyConnection> RemoteManagementStandIn::notifyConnections() const {
    QMutexLocker lock(&mutex_);
    QList<NotifyConnection> out;
    for (const auto& c : connections_) out << deep(c);
    return out;
}

int RemoteManagementStandIn::openNotifyConnections() const {
    QMutexLocker lock(&mutex_);
    int n = 0;
    for (const auto& o : open_) n += o.socket ? 1 : 0;
    return n;
}

QList<QByteArray> RemoteManagementStandIn::notifyFramesReceived() const {
    QMutexLocker lock(&mutex_);
    QList<QByteArray> out;
    for (const auto& f : framesIn_) out << deep(f);
    return out;
}

QString RemoteManagementStandIn::envelope(const QJsonObject& message) {
    return QString::fromLatin1(json(message).toBase64());
}

QByteArray RemoteManagementStandIn::tokenReply(const QString& endpoint, const QByteArray& body) {
    RemoteCall call{endpoint, body, decodeForm(body), QDateTime::currentMSecsSinceEpoch()};
    const bool known = checkLogin_ && checkLogin_(call.form.value("uid"), call.form.value("pwd"));
    QMutexLocker lock(&mutex_);
    calls_ << call;
    if (tokenMode_ == TokenMode::NotJson) return "<html>busy</html>";
    if (tokenMode_ == TokenMode::Empty || !known) return json({{"token", ""}});
    const QString token =
        cx::transport::encryptServerTime(QString::number(QDateTime::currentSecsSinceEpoch() + offset_));
    return json({{"token", token}});
}

QByteArray RemoteManagementStandIn::answer(const QString& endpoint, const QByteArray& body) {
    RemoteCall call{endpoint, body, decodeForm(body.startsWith('?') ? body.mid(1) : body),
                    QDateTime::currentMSecsSinceEpoch()};
    QMutexLocker lock(&mutex_);
    calls_ << call;
    const QString st = call.form.value("st");
    const qint64 t = cx::transport::decrtyptServerTime(st).toLongLong();
    if (endpoint != QLatin1String("clear") && (st.isEmpty() || t < refuseBefore_)) return json({{"870a8a4e", "4001"}});
    if (call.form.contains("endpoint")) {
        DbRequest r;
        r.path = QStringLiteral("rest:") + endpoint;
        r.endpoint = call.form.value("endpoint");
        r.message = QJsonDocument::fromJson(QByteArray::fromBase64(call.form.value("data").toLatin1())).object();
        dbRequests_ << r;
        return json(dbAnswer(r.message)).toBase64();
    }
    if (endpoint == QLatin1String("sub") && call.form.value("cname").endsWith(QLatin1String("_browser"))) {
        QJsonArray list, devices;
        for (const auto& b : browsers_)
            list.append(QJsonObject{{"bid", b.bid}, {"time", QString::number(b.time)}, {"stage", b.stage}});
        for (const auto& d : devices_)
            devices.append(QJsonObject{{"did", d.did}, {"dtime", QString::number(d.dtime)}, {"pname", d.pname}, {"mid", d.mid}});
        return json({{"type", "file"}, {"content", QJsonObject{{"browser", list}, {"device", devices}}}});
    }
    if (endpoint == QLatin1String("sub") && records_.contains(call.form.value("cname")))
        return json({{"870a8a4e", "file"}, {"730c560e", cx::transport::encodePerRequirement(records_.value(call.form.value("cname")))}});
    if (endpoint == QLatin1String("sub")) return json({{"type", "noop"}});
    return json({{"type", "content stored"}});
}

void RemoteManagementStandIn::acceptWebSocket() {
    while (server_.hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = server_.nextPendingWebSocketConnection();
        if (!socket) continue;
        NotifyConnection c;
        c.path = socket->requestUrl().path();
        const QNetworkRequest req = socket->request();
        for (const QByteArray& name : req.rawHeaderList()) c.headers.append({name, req.rawHeader(name)});
        c.openedMs = QDateTime::currentMSecsSinceEpoch();
        if (c.path.startsWith(QLatin1String("/ws/zebnotifydb/"))) {
            DbRequest r;
            r.path = c.path;
            r.headers = c.headers;
            const QString st = QString::fromLatin1(r.header("st"));
            bool refuse = false;
            {
                QMutexLocker lock(&mutex_);
                refuse = st.isEmpty() || cx::transport::decrtyptServerTime(st).toLongLong() < refuseBefore_;
            }
            acceptDbSocket(std::move(socket), r, refuse);
            continue;
        }
        QWebSocket* s = socket.get();
        int timeout = 0;
        bool refuse = false;
        int index = 0;
        {
            QMutexLocker lock(&mutex_);
            index = int(connections_.size());
            connections_ << deep(c);
            timeout = notifyTimeout_;
            const QString st = QString::fromLatin1(c.header("st"));
            refuse = st.isEmpty() || cx::transport::decrtyptServerTime(st).toLongLong() < refuseBefore_;
            open_.push_back({index, std::move(socket)});
        }
        connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString& text) {
            bool echo = false;
            {
                QMutexLocker lock(&mutex_);
                echo = notifyEcho_;
                // An echoing benchmark sends thousands of frames: they are not kept.
                if (!echo) framesIn_ << QByteArray::fromBase64(text.toLatin1());
            }
            if (echo) s->sendTextMessage(text);
        });
        connect(s, &QWebSocket::disconnected, this, [this, s] {
            QMutexLocker lock(&mutex_);
            for (auto& o : open_)
                if (o.socket.get() == s) {
                    o.socket.release()->deleteLater();
                }
        });
        if (!c.path.startsWith(QLatin1String("/ws/zebnotify/")) || refuse) {
            {
                QMutexLocker lock(&mutex_);
                connections_[index].closeCode = 4009;
            }
            s->close(QWebSocketProtocol::CloseCode(4009), QStringLiteral("token refused"));
            continue;
        }
        if (timeout > 0)
            s->sendTextMessage(envelope({{"channeltype", "timeout"}, {"content", QString::number(timeout)}}));
    }
}

void RemoteManagementStandIn::acceptDbSocket(std::unique_ptr<QWebSocket> socket, DbRequest request, bool refuse) {
    QWebSocket* s = socket.get();
    int timeout = 0;
    {
        QMutexLocker lock(&mutex_);
        dbOpen_.push_back(std::move(socket));
        timeout = dbTimeout_;
    }
    connect(s, &QWebSocket::disconnected, this, [this, s] {
        QMutexLocker lock(&mutex_);
        for (auto& o : dbOpen_)
            if (o.get() == s) o.release()->deleteLater();
    });
    if (refuse) {
        {
            QMutexLocker lock(&mutex_);
            dbRequests_ << request;
        }
        s->close(QWebSocketProtocol::CloseCode(4009), QStringLiteral("token refused"));
        return;
    }
    // One request frame, the reply, then the close (unless told never to close).
    connect(s, &QWebSocket::textMessageReceived, this, [this, s, request](const QString& text) mutable {
        request.message = QJsonDocument::fromJson(QByteArray::fromBase64(text.toLatin1())).object();
        QJsonObject answer;
        bool neverClose = false;
        {
            QMutexLocker lock(&mutex_);
            dbRequests_ << request;
            answer = dbAnswer(request.message);
            neverClose = dbNeverClose_;
        }
        s->sendTextMessage(envelope(answer));
        if (!neverClose) s->close(QWebSocketProtocol::CloseCodeNormal);
    });
    if (timeout > 0) s->sendTextMessage(envelope({{"channeltype", "timeout"}, {"content", QString::number(timeout)}}));
}

void RemoteManagementStandIn::closeNotify(int code) {
    std::vector<QWebSocket*> sockets;
    {
        QMutexLocker lock(&mutex_);
        for (auto& o : open_)
            if (o.socket) {
                sockets.push_back(o.socket.get());
                connections_[o.index].closeCode = code;
            }
    }
    for (QWebSocket* s : sockets) s->close(QWebSocketProtocol::CloseCode(code), QStringLiteral("closed by the stand-in"));
}

void RemoteManagementStandIn::sendNotify(const QJsonObject& message) { sendNotifyRaw(envelope(message)); }

void RemoteManagementStandIn::sendNotifyRaw(const QString& text) {
    std::vector<QWebSocket*> sockets;
    {
        QMutexLocker lock(&mutex_);
        for (auto& o : open_)
            if (o.socket) sockets.push_back(o.socket.get());
    }
    for (QWebSocket* s : sockets) s->sendTextMessage(text);
}

}  // namespace cx::standins

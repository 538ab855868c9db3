#pragma once
// The remote-management side of the maker-server stand-in, on the same TLS
// port as the web services:
//   POST /caldrix/viewjsp/RemoteLogin.jsp       uid, pwd -> {"token": <token of the server clock>}
//   POST /caldrixent/api/token/getNSToken       uid, pwd, parent -> the same
//   POST /cdpush /push /sub /cbpush /clear      bodies "?k=v&..." (the "?" is part of the body)
//   wss  /ws/zebnotify/<acct>/<machine>/        the notify websocket
//   wss  /ws/zebnotifydb/<acct>/[prop/]         the settings database: one request
//                                               frame, the reply, then a close
//   POST /sub, /push with "?endpoint=&data="    the same requests in REST form (reply base64 JSON)
// Tokens and "content" use common/TransportEncoding.h. A request whose "st"
// is older than the refusal time (setRefuseTokensBefore) gets {"870a8a4e":"4001"}.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QHttpServer;
class QWebSocket;

namespace cx::standins {

struct RemoteCall {
    QString endpoint;              // "cdpush", "push", "sub", "cbpush", "clear", "RemoteLogin.jsp", "getNSToken"
    QByteArray body;               // as sent
    QMap<QString, QString> form;   // body without its leading "?", form-decoded
    qint64 atMs = 0;               // stand-in's wall clock
};

struct NotifyConnection {
    QString path;                  // request path of the upgrade
    QList<QPair<QByteArray, QByteArray>> headers;  // in the order received
    qint64 openedMs = 0;
    int closeCode = -1;            // as the stand-in closed it (-1: open or dropped)
    QByteArray header(const QByteArray& name) const;
};

// One request to the settings database (websocket or REST form).
struct DbRequest {
    QString path;                  // upgrade path, or "rest:<endpoint>"
    QList<QPair<QByteArray, QByteArray>> headers;
    QJsonObject message;           // the decoded request frame (REST: the decoded "data")
    QString endpoint;              // REST form's "endpoint"
    QByteArray header(const QByteArray& name) const;
};

struct ScriptedDevice {
    QString did, pname, mid;
    qint64 dtime = 0;
};

struct ScriptedBrowser {
    QString bid;
    qint64 time = 0;               // server seconds of the browser's last sign of life
    QString stage = QStringLiteral("1");
};

class RemoteManagementStandIn : public QObject {
    Q_OBJECT
public:
    enum class TokenMode { Normal, Empty, NotJson };
    // checkLogin(user, password) decides the token services' answers.
    RemoteManagementStandIn(QHttpServer& server, std::function<bool(const QString&, const QString&)> checkLogin);
    ~RemoteManagementStandIn() override;

    // Server clock in seconds (default: wall clock + offset).
    qint64 serverSeconds() const;
    void setClockOffset(qint64 seconds);
    void setTokenMode(TokenMode mode);
    // Requests carrying a token whose time is before t are refused (4001 / close 4009).
    void setRefuseTokensBefore(qint64 t);
    // Sent on every new notify connection when > 0 ({"channeltype":"timeout"}).
    void setNotifyTimeout(int seconds);
    // Every text frame a notify connection receives is sent back on it as it came (benchmarks).
    void setNotifyEcho(bool on);
    void setBrowsers(const QList<ScriptedBrowser>& browsers);
    void setDevices(const QList<ScriptedDevice>& devices);
    // "sub" of a record name (cname) answers {"870a8a4e":"file","730c560e": transport(content)};
    // other unknown "sub" names answer "noop".
    void setRecord(const QString& cname, const QString& content);
    // Settings database: the "content" a read of a table answers (default [{"output":"no record"}]).
    void setDbContent(const QString& table, const QJsonValue& content);
    // Sent first on every settings-database connection when > 0.
    void setDbTimeout(int seconds);
    // The settings database answers and then never closes.
    void setDbNeverClose(bool on);
    QList<DbRequest> dbRequests() const;

    QList<RemoteCall> calls(const QString& endpoint = {}) const;
    int callCount(const QString& endpoint) const;
    QList<NotifyConnection> notifyConnections() const;
    int openNotifyConnections() const;
    // Frames the daemon sent, decoded from base64 (compact JSON texts).
    QList<QByteArray> notifyFramesReceived() const;
    // Act on every open notify connection (call on the stand-in's thread).
    void closeNotify(int code);
    void sendNotify(const QJsonObject& message);
    void sendNotifyRaw(const QString& text);

    // Base64 envelope of the notify websocket.
    static QString envelope(const QJsonObject& message);

private:
    QByteArray answer(const QString& endpoint, const QByteArray& body);
    QByteArray tokenReply(const QString& endpoint, const QByteArray& body);
    void acceptWebSocket();

    QHttpServer& server_;
    std::function<bool(const QString&, const QString&)> checkLogin_;
    mutable QMutex mutex_;
    qint64 offset_ = 0;
    TokenMode tokenMode_ = TokenMode::Normal;
    qint64 refuseBefore_ = 0;
    int notifyTimeout_ = 0;
    bool notifyEcho_ = false;
    QList<ScriptedBrowser> browsers_;
    QList<ScriptedDevice> devices_;
    QMap<QString, QString> records_;
    QMap<QString, QJsonValue> dbContent_;
    int dbTimeout_ = 0;
    bool dbNeverClose_ = false;
    QList<DbRequest> dbRequests_;
    QJsonObject dbAnswer(const QJsonObject& request) const;  // under mutex_
    void acceptDbSocket(std::unique_ptr<QWebSocket> socket, DbRequest request, bool refuse);
    std::vector<std::unique_ptr<QWebSocket>> dbOpen_;
    QList<RemoteCall> calls_;
    QList<NotifyConnection> connections_;
    QList<QByteArray> framesIn_;
    struct Open {
        int index;
        std::unique_ptr<QWebSocket> socket;
    };
    std::vector<Open> open_;
};

}  // namespace cx::standins

#pragma once
// Requests to the dashboard's settings database: one short-lived websocket
// per request ("wss://<host>:<port>/ws/zebnotifydb/<account>/[prop/]"), one
// frame sent, the answer being the last base64 frame before the server
// closes; or the same request as an HTTPS form POST ("?endpoint=&data=").
// The caller blocks until the server has closed the connection, at most the
// request's time-out (100 s), after which the connection is dropped and the
// caller gets an error. TLS must end in the pinned root.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "daemon/core/URLRequest.h"

namespace cx::remote {

class DBReadWriteWebSocketConnection {
public:
    enum OperationType { Read = 1, Write = 2, Adopt = 3 };

    // What the caller wants sent: "cname", "aname", "pname", "mid", for reads "operation", and the payload.
    QVariantMap content;
    QString dbTableName;
    int operationType = 0;
    // Upper bound of the wait for the server's close (scaled by the platform clock).
    qint64 timeoutMs = 100000;

    // Plain call: headers "client" (not for an adopt) and "st".
    std::optional<QString> sendSynchronousRequestWithURL(const QString& url, const QString& serverTime,
                                                         std::optional<URLError>* error = nullptr);
    // Adopt call: the identity headers of headerData ("cname", "pname", "aname", "deviceID").
    std::optional<QString> sendSynchronousRequestWithURLwithHeaderData(const QString& url, const QString& serverTime,
                                                                       const QVariantMap& headerData,
                                                                       std::optional<URLError>* error = nullptr);
    // Close code the server ended the last request with (4009: token refused), -1 when none.
    int closeCode() const { return closeCode_; }

    // The one frame's message for an operation type (empty object: nothing is sent).
    static QJsonObject requestMessage(int operationType, const QString& table, const QVariantMap& content);
    static QList<QPair<QByteArray, QByteArray>> plainHeaders(int operationType, const QString& serverTime);
    static QList<QPair<QByteArray, QByteArray>> adoptHeaders(const QVariantMap& headerData, const QString& serverTime);

private:
    std::optional<QString> run(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers,
                               std::optional<URLError>* error);
    int closeCode_ = -1;
};

// Base64 of the compact JSON {table, channeltype, content[], cname, aname, pname, mid[, operation]}.
QString restDataForContent(const QVariantMap& content, const QString& table, const QString& channelType,
                           const QString& operation);
// "?endpoint=<endpoint>&data=<data>", both values form-encoded (a server decodes the same texts).
QByteArray getHTTPBodyForRestCalls(const QVariantMap& content, const QString& endpoint, const QString& table,
                                   const QString& channelType, const QString& operation);
// "wss://<host>:<port>/ws/zebnotifydb/<b64u(account)>/" and the "prop/" form.
QString settingsDatabaseUrl(const QString& host, const QString& account, bool propagation = false);

// The store's wrappers: up to three attempts 2 s apart; the reply decoded
// (base64, then JSON). `newToken` is asked before the next attempt when the
// server closed with 4009 and gives the token for it.
std::optional<QJsonObject> readWriteDB(DBReadWriteWebSocketConnection::OperationType type, const QString& url,
                                       const QVariantMap& content, const QString& table, QString token,
                                       const std::function<QString()>& newToken = {});
// POST of body + "&st=<token>" to url (100 s), up to three attempts 2 s apart; reply base64 JSON.
std::optional<QJsonObject> synchronousRestCall(const QString& url, const QByteArray& body, const QString& token,
                                               int attempts = 3);
// Base64 of JSON: the object, or none.
std::optional<QJsonObject> decodeDbReply(const QString& text);

}  // namespace cx::remote

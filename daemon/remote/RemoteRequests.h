#pragma once
// The remote-management server's requests: form POSTs to
// "https://<host>:<port>/<endpoint>" whose bodies begin with "?", always over
// TLS whose chain must end in the pinned root of the maker's servers. There is
// no plain-HTTP form and no fall-back: without a pinned root, or for any
// other scheme, nothing is sent. The port is the path key "RemoteManagePort"
// (default 443).
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <optional>

#include "daemon/core/URLRequest.h"

namespace cx::remote {

// What the session's form POST gives back.
struct RemoteReply {
    std::optional<QJsonValue> json;     // object or array; none when no data or not JSON
    std::optional<URLError> error;      // transport, pinning or parse error
    QByteArray data;
    bool isAuthFailure() const;         // "870a8a4e" "4001" or "type" "user authentication failed"
    QString type() const;               // "870a8a4e", else "type" (first element of an array)
    QJsonValue content() const;         // "730c560e", else "content"
};

QString remotePort();
// "https://<host>:<port>/<endpoint>"; empty when the host is empty or not a plain host name.
QString remoteUrl(const QString& host, const QString& endpoint);
// "wss://<host>:<port>/<path>"
QString remoteWebSocketUrl(const QString& host, const QString& path);
// Form-value escaping (RFC 3875 set, UTF-8).
QString formValue(const QString& text);
// Base64 of the UTF-8 text with every "/" replaced by the configured token.
QString urlSafeBase64(const QString& text);
QString plainBase64(const QString& text);
// Shared with the server (path keys "RemoteUrlSlashToken", "RemoteClientIdentifier").
QString slashToken();
QString clientIdentifier();
// Base64 DER of the pinned root; none when not provisioned.
std::optional<QByteArray> pinnedRoot();

// The form POST (100 s unless told otherwise).
RemoteReply httpsCall(const QString& url, const QByteArray& body, int timeoutMs = 100000, bool closeConnection = false);
// The account web server's POST (remote login, token service): same trust rules.
RemoteReply accountServerCall(const QString& path, const QByteArray& body, int timeoutMs);

// Tests replace the sender (null restores the real one).
using RemoteSender = std::function<RemoteReply(const URLRequest&)>;
void setRemoteSender(RemoteSender sender);

void remoteTrace(const QString& text);
void daemonTrace(const QString& text);

}  // namespace cx::remote

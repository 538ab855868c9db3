#include "daemon/remote/RemoteRequests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QUrl>

#include "common/TransportEncoding.h"
#include "daemon/foundation/ProtectedStorage.h"
#include "daemon/foundation/StringExtensions.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

namespace cx::remote {

namespace {

QMutex gSenderMutex;
RemoteSender gSender;

QJsonObject firstObject(const std::optional<QJsonValue>& json) {
    if (!json) return {};
    if (json->isObject()) return json->toObject();
    if (json->isArray() && !json->toArray().isEmpty()) return json->toArray().first().toObject();
    return {};
}

bool isPlainHost(const QString& host) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,252})$"));
    return re.match(host).hasMatch();
}

RemoteReply send(const URLRequest& request) {
    RemoteSender sender;
    {
        QMutexLocker lock(&gSenderMutex);
        sender = gSender;
    }
    if (sender) return sender(request);
    RemoteReply reply;
    if (request.url.scheme() != QLatin1String("https")) {
        reply.error = URLError{QStringLiteral("Network"), -1, QStringLiteral("Only https is used for remote management")};
        return reply;
    }
    const auto pinned = pinnedRoot();
    if (!pinned) {
        reply.error = URLError{QStringLiteral("Pinning"), 1, QStringLiteral("No pinned root certificate")};
        return reply;
    }
    cx::oplogs::TransportOptions options;
    options.pinnedRoot = *pinned;
    if (const auto creds = cx::oplogs::storedProxyCredentials()) options.proxyCredentials = qMakePair(creds->user, creds->password);
    options.proxyOffers = std::make_shared<std::atomic<int>>(0);
    const cx::oplogs::TransportResult result = cx::oplogs::performRequest(request, options);
    reply.error = result.error;
    if (!result.response) return reply;
    reply.data = result.data;
    if (result.response->statusCode != 200 && !reply.error)
        reply.error = URLError{QStringLiteral("HTTP"), result.response->statusCode, QStringLiteral("HTTP status")};
    return reply;
}

void parse(RemoteReply& reply) {
    if (reply.data.isEmpty()) return;
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.data, &pe);
    if (pe.error != QJsonParseError::NoError || doc.isNull()) {
        if (!reply.error) reply.error = URLError{QStringLiteral("JSON"), int(pe.error), pe.errorString()};
        return;
    }
    reply.json = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

}  // namespace

bool RemoteReply::isAuthFailure() const {
    const QJsonObject o = firstObject(json);
    return o.value(QStringLiteral("870a8a4e")).toString() == QLatin1String("4001") ||
           o.value(QStringLiteral("type")).toString() == QLatin1String("user authentication failed");
}

QString RemoteReply::type() const {
    const QJsonObject o = firstObject(json);
    const QString t = o.value(QStringLiteral("870a8a4e")).toString();
    return t.isEmpty() ? o.value(QStringLiteral("type")).toString() : t;
}

QJsonValue RemoteReply::content() const {
    const QJsonObject o = firstObject(json);
    return o.contains(QStringLiteral("730c560e")) ? o.value(QStringLiteral("730c560e")) : o.value(QStringLiteral("content"));
}

QString remotePort() {
    const QString p = TvLocalizedString(QStringLiteral("RemoteManagePort")).trimmed();
    bool ok = false;
    const int n = p.toInt(&ok);
    return ok && n > 0 && n < 65536 ? QString::number(n) : QStringLiteral("443");
}

QString remoteUrl(const QString& host, const QString& endpoint) {
    if (!isPlainHost(host)) return {};
    return QStringLiteral("https://%1:%2/%3").arg(host, remotePort(), endpoint);
}

QString remoteWebSocketUrl(const QString& host, const QString& path) {
    if (!isPlainHost(host)) return {};
    return QStringLiteral("wss://%1:%2/%3").arg(host, remotePort(), path);
}

QString formValue(const QString& text) {
    return tarvexExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(text, QStringConverter::Utf8);
}

QString plainBase64(const QString& text) { return cx::transport::base64EncodeData(text.toUtf8()); }

QString urlSafeBase64(const QString& text) { return plainBase64(text).replace(QLatin1Char('/'), slashToken()); }

QString slashToken() {
    const QString t = TvLocalizedString(QStringLiteral("RemoteUrlSlashToken"));
    return t.isEmpty() ? QStringLiteral("_") : t;
}

QString clientIdentifier() { return TvLocalizedString(QStringLiteral("RemoteClientIdentifier")); }

std::optional<QByteArray> pinnedRoot() {
    const auto root = cx::foundation::protectedstorage::pinnedRootCertificate();
    if (!root || root->isEmpty()) return std::nullopt;
    return root->toLatin1();
}

RemoteReply httpsCall(const QString& url, const QByteArray& body, int timeoutMs, bool closeConnection) {
    URLRequest request;
    request.url = QUrl(url);
    request.method = "POST";
    request.body = body;
    request.timeoutMs = timeoutMs;
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
    if (closeConnection) request.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    if (url.isEmpty() || !request.url.isValid()) {
        RemoteReply r;
        r.error = URLError{QStringLiteral("Network"), -1, QStringLiteral("No valid remote-management address")};
        return r;
    }
    RemoteReply reply = send(request);
    parse(reply);
    return reply;
}

RemoteReply accountServerCall(const QString& path, const QByteArray& body, int timeoutMs) {
    const QString base = TvLocalizedString(QStringLiteral("AccountWebServerAddress"));
    URLRequest request;
    request.url = QUrl(base + path);
    request.method = "POST";
    request.body = body;
    request.timeoutMs = timeoutMs;
    request.headers.append(qMakePair(QByteArray("User-Agent"), QByteArray(TvUtility::getUserAgent().toUtf8())));
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
    RemoteReply reply = send(request);
    parse(reply);
    return reply;
}

void setRemoteSender(RemoteSender sender) {
    QMutexLocker lock(&gSenderMutex);
    gSender = std::move(sender);
}

void remoteTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logRemoteTraceflush(text, true); }
void daemonTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logDaemonTraceflush(text, true); }

}  // namespace cx::remote

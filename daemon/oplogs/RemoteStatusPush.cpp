#include "daemon/oplogs/RemoteStatusPush.h"

#include <QFile>
#include <QUrlQuery>

#include "common/platform/AtomicFile.h"
#include "daemon/core/DaemonTrace.h"
#include "daemon/foundation/TransportCoding.h"
#include "daemon/foundation/TvUtility+AccountState.h"
#include "daemon/oplogs/URLConnection.h"

namespace cx::oplogs {

QString statusPushContent(int status, const StatusPushChannel& channel) {
    return QStringLiteral("<item inprogress=\"0\" status=\"%1\" time=\"%2\"/>")
        .arg(status)
        .arg(cx::foundation::decodePerRequirement(channel.serverTime).toHtmlEscaped());
}

QUrl statusPushUrl(const StatusPushChannel& channel, const QString& user, const QString& profile, int status) {
    const QString name = TvUtility::modifyTarvexUserName(user) + channel.macId + profile + QStringLiteral("_bkpstatus");
    QUrl url;
    // Over TLS: the item names the account and the computer.
    url.setScheme(QStringLiteral("https"));
    const qsizetype colon = channel.server.lastIndexOf(u':');
    bool numeric = false;
    const int port = colon > 0 ? channel.server.mid(colon + 1).toInt(&numeric) : 0;
    url.setHost(numeric ? channel.server.left(colon) : channel.server);
    url.setPort(numeric ? port : 443);
    url.setPath(QStringLiteral("/push"));
    QUrlQuery q;
    auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(cx::foundation::encodePerRequirement(v))); };
    q.setQueryItems({{QStringLiteral("cname"), enc(name)},
                     {QStringLiteral("content"), enc(statusPushContent(status, channel))},
                     {QStringLiteral("con"), QStringLiteral("1")},
                     {QStringLiteral("st"), QString::fromLatin1(QUrl::toPercentEncoding(channel.serverTime))},
                     {QStringLiteral("ps"), QStringLiteral("1")}});
    url.setQuery(q);
    return url;
}

void pushBackupStatus(const StatusPushChannel& channel, const QString& user, const QString& profile, int status,
                      const QString& lastStatusFile, std::function<void(bool)> done) {
    if (!lastStatusFile.isEmpty()) QFile::remove(lastStatusFile);
    const QString content = statusPushContent(status, channel);
    URLRequest request;
    request.url = statusPushUrl(channel, user, profile, status);
    if (!request.url.isValid() || channel.server.isEmpty()) {
        cx::core::daemonTrace(QStringLiteral("Could not update Interactive backupset status error"));
        if (!lastStatusFile.isEmpty()) cx::platform::writeFileAtomically(lastStatusFile, content.toUtf8(), 0600);
        if (done) done(false);
        return;
    }
    // Only values are captured: the reply may come after the job is gone.
    ProxySupportURLConnection::sendAsynchronousRequesthandler(
        request, [content, lastStatusFile, done](std::optional<QByteArray> data, std::optional<URLResponse> response,
                                                 std::optional<URLError> error) {
            const bool ok = !error && data && !data->isEmpty() && response && response->statusCode / 100 == 2;
            if (!ok) {
                cx::core::daemonTrace(QStringLiteral("Could not update Interactive backupset status error"));
                if (!lastStatusFile.isEmpty()) cx::platform::writeFileAtomically(lastStatusFile, content.toUtf8(), 0600);
            }
            if (done) done(ok);
        });
}

}  // namespace cx::oplogs

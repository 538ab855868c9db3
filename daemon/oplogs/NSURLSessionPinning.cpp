#include "daemon/oplogs/NSURLSessionPinning.h"

#include "daemon/foundation/ProtectedStorage.h"
#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"
#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/URLConnection.h"

namespace {
void trace(const QString& text) {
    TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(QStringLiteral("CALDRIX-SSL-PINNING :: ") + text,
                                                                        true);
}
}  // namespace

void NSURLSessionPinning::setRootCertificateData() {
    rootCertificateData = cx::foundation::protectedstorage::pinnedRootCertificate().value_or(QString()).toLatin1();
}

bool NSURLSessionPinning::synchronousRequest() {
    QString base = checkUrl_.isEmpty() ? TvLocalizedString("CertificateCheckServerAddress") : checkUrl_;
    while (base.endsWith('/')) base.chop(1);
    URLRequest request;
    request.url = QUrl(base + QStringLiteral("/"));
    request.method = "POST";
    request.timeoutMs = timeoutMs_;
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    request.setValueForHTTPHeaderField(TvUtility::getUserAgent().toUtf8(), "User-Agent");

    cx::oplogs::TransportOptions options;
    options.pinnedRoot = rootCertificateData;
    // Stored proxy credentials go to the configured proxy only, and only when
    // the settings say it is enabled with authentication.
    if (auto c = cx::oplogs::storedProxyCredentials()) {
        options.proxyCredentials = QPair<QString, QString>(c->user, c->password);
        options.proxyOffers = std::make_shared<std::atomic<int>>(0);
    }
    statusCode_ = 0;
    if (request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty()) {
        trace(QStringLiteral("Failed with statuscode : %1 ").arg(statusCode_));
        return false;
    }
    const cx::oplogs::TransportResult r = cx::oplogs::performRequest(request, options);
    if (r.proxyCredentialsExhausted) trace(QStringLiteral("Default Handling"));
    if (r.response && !r.error) statusCode_ = r.response->statusCode;
    if (statusCode_ == 200) {
        trace(QStringLiteral("Successs with statuscode : %1 ").arg(statusCode_));
        return true;
    }
    trace(QStringLiteral("Failed with statuscode : %1 ").arg(statusCode_));
    return false;
}

#include "daemon/core/CaldrixDaemonController.h"

namespace {
constexpr int kScriptTimeoutMs = 900 * 1000;

URLRequest scriptRequest(const QString& url) {
    URLRequest r;
    r.url = QUrl(url);
    r.timeoutMs = kScriptTimeoutMs;
    return r;
}
}  // namespace

std::optional<QByteArray> CaldrixDaemonController::executeAsynchronousRequesterror(
    const std::optional<URLRequest>& request, std::optional<URLError>* error) {
    if (!request) return std::nullopt;
    return mWeb->sendSynchronousRequest(*request, error);
}

std::optional<QByteArray> CaldrixDaemonController::executeAsynchronousScripterror(const QString& url,
                                                                                std::optional<URLError>* error) {
    if (url.isEmpty()) return std::nullopt;
    return mWeb->sendSynchronousRequest(scriptRequest(url), error);
}

std::optional<QByteArray> CaldrixDaemonController::executeAsynchronousScriptWithUrlConnectionerrorandRetryRequest(
    const QString& url, std::optional<URLError>* error, const QString& retryUrl) {
    if (url.isEmpty()) return std::nullopt;
    return mWeb->sendSynchronousRequestWithRetry(scriptRequest(url), scriptRequest(retryUrl), error);
}

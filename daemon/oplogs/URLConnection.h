#pragma once
// The daemon's one HTTPS client (Qt Network), in three call styles:
//   URLConnection               synchronous, at most two retries of its retry request
//   ProxySupportURLConnection   synchronous without retries, and asynchronous
//   SynchronousWrapper          synchronous, the body for any status
// Every attempt runs on a worker thread of its own with its own network access
// manager while the caller waits, so any thread may call, the main thread too.
// Every request carries an explicit time-out (60 s when the caller gave none).
// Server trust is always verified (chain and host name). The configured proxy
// ("ProxySetting") carries the requests; proxy credentials, when the caller
// gives them, are only offered to that proxy's authentication challenge, at
// most three times per connection, never as a header. No request body,
// credential or reply is written to a trace.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/core/URLRequest.h"

namespace cx::oplogs {

inline constexpr int kDefaultRequestTimeoutMs = 60000;

// What one attempt is sent with (filled by the connection classes).
struct TransportOptions {
    std::optional<QPair<QString, QString>> proxyCredentials;  // user, password
    std::shared_ptr<std::atomic<int>> proxyOffers;            // shared by the attempts of one connection
    int maxProxyOffers = 3;
    bool offerClientIdentity = true;
    // Base64 DER of the pinned root: the server's verified chain must end in it.
    std::optional<QByteArray> pinnedRoot;
};

struct TransportResult {
    std::optional<URLResponse> response;
    QByteArray data;
    std::optional<URLError> error;
    bool proxyCredentialsExhausted = false;
};

// One attempt, blocking the caller until it ends or its time-out passes.
TransportResult performRequest(const URLRequest& request, const TransportOptions& options);

// Base64 (no line breaks) of the DER of the last certificate of the chain that
// `chainDer` (leaf first) verifies to with `rootDer` as the only anchor, for
// `host`; empty when it does not verify.
QByteArray verifiedRootForChain(const QList<QByteArray>& chainDer, const QByteArray& rootDer, const QString& host);

}  // namespace cx::oplogs

class URLConnection {
public:
    // With a request to repeat: retries on (at most two). Without: never retries.
    explicit URLConnection(std::optional<URLRequest> retryRequest = std::nullopt);
    void setShouldRetry(bool retry) { shouldRetry = retry; }
    void SetUserNamePassword(const QString& user, const QString& password);
    // 200: the bytes and the response. Other status: no bytes, the response, no
    // error. Failure before any response: no bytes, the error.
    std::optional<QByteArray> sendSynchronousRequestreturningResponseerror(const URLRequest& request,
                                                                          std::optional<URLResponse>* response,
                                                                          std::optional<URLError>* error);
    int attempts() const { return attempts_; }

protected:
    bool offerClientIdentity_ = true;

private:
    std::optional<URLRequest> retryRequest;
    bool shouldRetry = true;
    int retryCount = 0;
    int attempts_ = 0;
    std::optional<QPair<QString, QString>> credentials_;
    std::shared_ptr<std::atomic<int>> offers_ = std::make_shared<std::atomic<int>>(0);
};

class ProxySupportURLConnection {
public:
    using Handler = std::function<void(std::optional<QByteArray>, std::optional<URLResponse>, std::optional<URLError>)>;
    explicit ProxySupportURLConnection(std::optional<URLRequest> retryRequest = std::nullopt);
    void setShouldRetry(bool retry);
    void SetUserNamePassword(const QString& user, const QString& password);
    // With proxy credentials: as URLConnection, the error winning over a
    // response. Without: the body and response for any status, or the error.
    std::optional<QByteArray> sendSynchronousRequestreturningResponseerror(const URLRequest& request,
                                                                          std::optional<URLResponse>* response,
                                                                          std::optional<URLError>* error);
    // Returns at once; the handler runs on a worker thread with the body and
    // response for any status, or no body and the error. Proxy credentials come
    // from the stored settings by the one rule.
    static void sendAsynchronousRequesthandler(const URLRequest& request, Handler handler);

private:
    std::optional<URLRequest> retryRequest_;
    bool shouldRetry_ = true;
    std::optional<QPair<QString, QString>> credentials_;
    std::shared_ptr<std::atomic<int>> offers_ = std::make_shared<std::atomic<int>>(0);
};

class SynchronousWrapper {
public:
    void SetUserNamePassword(const QString& user, const QString& password);
    // The bytes received whatever the status (empty when none); the error on
    // failure ("Auth error" 1001 once the proxy refused three offers).
    QByteArray sendSynchronousRequesterror(const URLRequest& request, std::optional<URLError>* error,
                                           std::optional<URLResponse>* response = nullptr);

private:
    std::optional<QPair<QString, QString>> credentials_;
    std::shared_ptr<std::atomic<int>> offers_ = std::make_shared<std::atomic<int>>(0);
};

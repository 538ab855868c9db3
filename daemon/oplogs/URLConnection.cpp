#include "daemon/oplogs/URLConnection.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QAuthenticator>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <thread>

#include "daemon/foundation/TvBackupProgressLogger.h"
#include "daemon/foundation/User.h"
#include "daemon/oplogs/ProxyController.h"

namespace {

using cx::oplogs::TransportOptions;
using cx::oplogs::TransportResult;

void appTrace(const QString& text) { TvBackupProgressLogger::progressLogger()->logAppInterfaceTraceflush(text, true); }

X509* x509FromDer(const QByteArray& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return d2i_X509(nullptr, &p, long(der.size()));
}

struct AttemptState {
    TransportResult result;
    bool timedOut = false;
    bool pinRefused = false;
};

// Kept out of line under its own name: Qt Network's worker thread frees what
// inline code of Qt's headers allocates here (tests/tsan.supp names it).
[[gnu::noinline]] void runHttpAttempt(const URLRequest& request, const TransportOptions& options,
                                      const std::optional<cx::oplogs::ConfiguredProxy>& proxy, AttemptState& st) {
    QEventLoop loop;
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    if (proxy) nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy->host, proxy->port));

    QNetworkRequest r(request.url);
    for (const auto& h : request.headers) r.setRawHeader(h.first, h.second);
    r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);  // chain and host name, always
    QByteArray pinnedDer;
    if (options.pinnedRoot) {
        pinnedDer = QByteArray::fromBase64(*options.pinnedRoot);
        const QSslCertificate root(pinnedDer, QSsl::Der);
        if (options.pinnedRoot->isEmpty() || root.isNull()) {
            st.result.error = URLError{QStringLiteral("Pinning"), 1, QStringLiteral("No pinned root certificate")};
            return;
        }
        ssl.setCaCertificates({root});
    }
    if (options.offerClientIdentity) {
        CertificateIdentityRecord identity = User::sharedUser()->getIdentityForCertificate();
        if (identity.data) identity.data->applyTo(ssl);
        User::clearTempKeychainData(identity);
    }
    r.setSslConfiguration(ssl);

    // Credentials go only to the configured proxy's own challenge.
    QObject::connect(&nam, &QNetworkAccessManager::proxyAuthenticationRequired, &nam,
                     [&](const QNetworkProxy& asking, QAuthenticator* auth) {
                         if (!options.proxyCredentials || !proxy ||
                             asking.hostName().compare(proxy->host, Qt::CaseInsensitive) != 0 ||
                             asking.port() != proxy->port)
                             return;
                         const int n = options.proxyOffers ? options.proxyOffers->fetch_add(1) : 0;
                         if (n >= options.maxProxyOffers) {
                             st.result.proxyCredentialsExhausted = true;
                             return;
                         }
                         // A changed value makes Qt offer again after a refusal.
                         auth->setPassword(options.proxyCredentials->second + QLatin1Char('\x01'));
                         auth->setUser(options.proxyCredentials->first);
                         auth->setPassword(options.proxyCredentials->second);
                     });

    QNetworkReply* reply = nam.sendCustomRequest(r, request.method, request.body);
    if (options.pinnedRoot) {
        QObject::connect(reply, &QNetworkReply::encrypted, reply, [&, reply] {
            QList<QByteArray> chain;
            for (const QSslCertificate& c : reply->sslConfiguration().peerCertificateChain()) chain.append(c.toDer());
            const QByteArray root = cx::oplogs::verifiedRootForChain(chain, pinnedDer, request.url.host());
            if (root.isEmpty() || root != *options.pinnedRoot) {
                st.pinRefused = true;
                reply->abort();
            }
        });
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, reply, [&, reply] {
        st.timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(request.timeoutMs > 0 ? request.timeoutMs : cx::oplogs::kDefaultRequestTimeoutMs);
    if (!reply->isFinished()) loop.exec();
    timer.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError err = reply->error();
    if (status.isValid() && !st.pinRefused) {
        URLResponse resp;
        resp.statusCode = status.toInt();
        resp.url = reply->url();
        resp.headers = reply->rawHeaderPairs();
        st.result.response = resp;
        st.result.data = reply->readAll();
    }
    const bool httpStatusOnly = status.isValid() && !st.timedOut && !st.pinRefused &&
                                ((err >= QNetworkReply::ContentAccessDenied && err <= QNetworkReply::UnknownContentError) ||
                                 (err >= QNetworkReply::InternalServerError && err <= QNetworkReply::UnknownServerError));
    if (err != QNetworkReply::NoError && !httpStatusOnly) {
        if (st.pinRefused)
            st.result.error = URLError{QStringLiteral("Pinning"), 2,
                                       QStringLiteral("The server's certificate chain does not end in the pinned root")};
        else if (st.timedOut)
            st.result.error = URLError{QStringLiteral("Network"), int(QNetworkReply::TimeoutError),
                                       QStringLiteral("The request timed out.")};
        else
            st.result.error = URLError{QStringLiteral("Network"), int(err), reply->errorString()};
    }
    delete reply;
}

}  // namespace

namespace cx::oplogs {

QByteArray verifiedRootForChain(const QList<QByteArray>& chainDer, const QByteArray& rootDer, const QString& host) {
    if (chainDer.isEmpty() || rootDer.isEmpty()) return {};
    X509* root = x509FromDer(rootDer);
    X509* leaf = x509FromDer(chainDer.first());
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    QByteArray out;
    bool ok = root && leaf && store && untrusted && ctx && X509_STORE_add_cert(store, root) == 1;
    for (qsizetype i = 1; ok && i < chainDer.size(); ++i) {
        X509* c = x509FromDer(chainDer.at(i));
        if (c && sk_X509_push(untrusted, c) <= 0) X509_free(c);
    }
    if (ok) ok = X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1;
    if (ok) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        const QByteArray h = host.toUtf8();
        if (QHostAddress(host).isNull())
            ok = X509_VERIFY_PARAM_set1_host(param, h.constData(), size_t(h.size())) == 1;
        else
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, h.constData()) == 1;
    }
    if (ok && X509_verify_cert(ctx) == 1) {
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx);
        const int n = verified ? sk_X509_num(verified) : 0;
        if (n > 0) {
            X509* last = sk_X509_value(verified, n - 1);
            const int len = i2d_X509(last, nullptr);
            if (len > 0) {
                QByteArray der(len, Qt::Uninitialized);
                unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
                i2d_X509(last, &p);
                out = der.toBase64();
            }
        }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(root);
    return out;
}

TransportResult performRequest(const URLRequest& request, const TransportOptions& options) {
    AttemptState st;
    const std::optional<ConfiguredProxy> proxy = configuredProxy(readProxySettings());
    // The attempt runs on a thread of its own, so the caller's thread (the main
    // thread included) runs nothing else meanwhile.
    std::thread worker([&] { runHttpAttempt(request, options, proxy, st); });
    worker.join();
    return st.result;
}

}  // namespace cx::oplogs

// ---- URLConnection

URLConnection::URLConnection(std::optional<URLRequest> retry) : retryRequest(std::move(retry)) {}

void URLConnection::SetUserNamePassword(const QString& user, const QString& password) {
    credentials_ = QPair<QString, QString>(user, password);
}

std::optional<QByteArray> URLConnection::sendSynchronousRequestreturningResponseerror(
    const URLRequest& request, std::optional<URLResponse>* response, std::optional<URLError>* error) {
    TransportOptions options;
    options.proxyCredentials = credentials_;
    options.proxyOffers = offers_;
    options.offerClientIdentity = offerClientIdentity_;
    const URLRequest* current = &request;
    for (;;) {
        ++attempts_;
        TransportResult r = cx::oplogs::performRequest(*current, options);
        if (r.response && r.response->statusCode == 200) {
            if (response) *response = r.response;
            if (error) error->reset();
            return r.data;
        }
        if (r.error && !r.response) appTrace(QStringLiteral("\nConnection failed on retry error:%1 \n").arg(r.error->description));
        if (shouldRetry && retryRequest && retryCount <= 1) {
            ++retryCount;
            current = &*retryRequest;
            continue;
        }
        if (response) *response = r.response;
        if (error) {
            if (r.response) error->reset();  // a response arrived: it is the answer
            else *error = r.error;
        }
        return std::nullopt;
    }
}

// ---- ProxySupportURLConnection

ProxySupportURLConnection::ProxySupportURLConnection(std::optional<URLRequest> retry) : retryRequest_(std::move(retry)) {}

void ProxySupportURLConnection::setShouldRetry(bool retry) { shouldRetry_ = retry; }

void ProxySupportURLConnection::SetUserNamePassword(const QString& user, const QString& password) {
    credentials_ = QPair<QString, QString>(user, password);
}

std::optional<QByteArray> ProxySupportURLConnection::sendSynchronousRequestreturningResponseerror(
    const URLRequest& request, std::optional<URLResponse>* response, std::optional<URLError>* error) {
    TransportOptions options;
    options.offerClientIdentity = false;
    if (!credentials_) {
        TransportResult r = cx::oplogs::performRequest(request, options);
        if (response) *response = r.response;
        if (error) *error = r.error;
        if (r.error) return std::nullopt;
        return r.data;
    }
    options.proxyCredentials = credentials_;
    options.proxyOffers = offers_;
    const URLRequest* current = &request;
    int retryCount = 0;
    for (;;) {
        TransportResult r = cx::oplogs::performRequest(*current, options);
        if (!r.error && r.response && r.response->statusCode == 200) {
            if (response) *response = r.response;
            if (error) error->reset();
            return r.data;
        }
        if (r.error) appTrace(QStringLiteral("\nConnection failed on retry error:%1 \n").arg(r.error->description));
        if (shouldRetry_ && retryRequest_ && retryCount <= 1) {
            ++retryCount;
            current = &*retryRequest_;
            continue;
        }
        if (r.error) {  // the error wins over a response
            if (response) response->reset();
            if (error) *error = r.error;
        } else {
            if (response) *response = r.response;
            if (error) error->reset();
        }
        return std::nullopt;
    }
}

void ProxySupportURLConnection::sendAsynchronousRequesthandler(const URLRequest& request, Handler handler) {
    std::thread([request, handler = std::move(handler)] {
        TransportOptions options;
        options.offerClientIdentity = false;
        if (auto c = cx::oplogs::storedProxyCredentials()) {
            options.proxyCredentials = QPair<QString, QString>(c->user, c->password);
            options.proxyOffers = std::make_shared<std::atomic<int>>(0);
            options.maxProxyOffers = 1;  // the session offers them on the first challenge only
        }
        TransportResult r = cx::oplogs::performRequest(request, options);
        if (!handler) return;
        if (r.error) handler(std::nullopt, r.response, r.error);
        else handler(r.data, r.response, std::nullopt);
    }).detach();
}

// ---- SynchronousWrapper

void SynchronousWrapper::SetUserNamePassword(const QString& user, const QString& password) {
    credentials_ = QPair<QString, QString>(user, password);
}

QByteArray SynchronousWrapper::sendSynchronousRequesterror(const URLRequest& request, std::optional<URLError>* error,
                                                           std::optional<URLResponse>* response) {
    TransportOptions options;
    options.proxyCredentials = credentials_;
    options.proxyOffers = offers_;
    TransportResult r = cx::oplogs::performRequest(request, options);
    if (r.error) {
        appTrace(QStringLiteral("\nConnection failed on retry\n"));
        if (r.proxyCredentialsExhausted)
            r.error = URLError{QStringLiteral("Auth error"), 1001, QStringLiteral("Proxy authentication failed")};
    }
    if (error) *error = r.error;
    if (response) *response = r.response;
    return r.data;
}

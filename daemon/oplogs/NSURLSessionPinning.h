#pragma once
// The pinned HTTPS client: one POST to the certificate-check endpoint ("/" on
// the host of the path key "CertificateCheckServerAddress"), accepted only
// when the server's chain verifies (host name included) and the verified
// chain's root is the pinned root from protected storage. Used by the proxy
// domain check to tell a proxy that reaches the maker's servers from one that
// intercepts their TLS.
#include <QByteArray>
#include <QString>

class NSURLSessionPinning {
public:
    inline static constexpr int kRequestTimeoutMs = 60000;

    // Loads the pinned root (Base64 DER) from protected storage; empty when
    // none is provisioned, and then every check fails.
    void setRootCertificateData();
    void setRootCertificateData(const QByteArray& base64Der) { rootCertificateData = base64Der; }
    // Sends the check and waits (at most the time-out): true only for status 200.
    bool synchronousRequest();
    int lastStatusCode() const { return statusCode_; }

    // Overrides for tests (the host and the time-out are configuration).
    void setCheckUrl(const QString& url) { checkUrl_ = url; }
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }

private:
    QByteArray rootCertificateData;
    QString checkUrl_;
    int timeoutMs_ = kRequestTimeoutMs;
    int statusCode_ = 0;
};

#pragma once
// Throwaway certificates made when a stand-in starts (a self-signed one for
// 127.0.0.1 / localhost, or a root and the server certificates it signs);
// private keys only ever live in memory.
#include <QSslCertificate>
#include <QSslKey>
#include <optional>

namespace cx::standins {

struct SelfSignedCertificate {
    QSslCertificate certificate;
    QSslKey privateKey;
    static std::optional<SelfSignedCertificate> generate(const QString& commonName = QStringLiteral("localhost"));
    // A throwaway root (CA, no names) and a server certificate it signs for
    // the given subjectAltName text ("DNS:localhost,IP:127.0.0.1").
    static std::optional<SelfSignedCertificate> generateRoot(const QString& commonName);
    std::optional<SelfSignedCertificate> issue(const QString& commonName, const QByteArray& altNames) const;
};

}  // namespace cx::standins

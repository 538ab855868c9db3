#pragma once
// A client-certificate identity parsed from PKCS#12 bytes in memory and handed
// to the HTTPS layer; nothing is written to disk.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <optional>

namespace cx::platform {

struct Pkcs12Identity {
    QSslCertificate certificate;
    QSslKey privateKey;
    QList<QSslCertificate> caCertificates;  // further certificates of the bundle

    // Parses DER PKCS#12 with the passphrase; nullopt (reason in *error) for a
    // wrong passphrase, damaged bytes or a bundle without key and certificate.
    static std::optional<Pkcs12Identity> fromPkcs12(const QByteArray& der, const QByteArray& passphrase,
                                                    QString* error = nullptr);
    // Presents this identity on connections made with the configuration.
    void applyTo(QSslConfiguration& configuration) const;
};

}  // namespace cx::platform

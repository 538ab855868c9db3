#pragma once
// A throwaway certificate for 127.0.0.1 / localhost, made when the stand-in
// starts; its private key only ever lives in memory.
#include <QSslCertificate>
#include <QSslKey>
#include <optional>

namespace cx::standins {

struct SelfSignedCertificate {
    QSslCertificate certificate;
    QSslKey privateKey;
    static std::optional<SelfSignedCertificate> generate(const QString& commonName = QStringLiteral("localhost"));
};

}  // namespace cx::standins

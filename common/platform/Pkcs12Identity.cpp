#include "common/platform/Pkcs12Identity.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace cx::platform {

namespace {

QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? QByteArray(data, len) : QByteArray();
}

QSslCertificate toQt(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    QSslCertificate out(bioBytes(bio), QSsl::Pem);
    BIO_free(bio);
    return out;
}

}  // namespace

std::optional<Pkcs12Identity> Pkcs12Identity::fromPkcs12(const QByteArray& der, const QByteArray& passphrase,
                                                         QString* error) {
    auto fail = [&](const QString& why) -> std::optional<Pkcs12Identity> {
        if (error) *error = why;
        ERR_clear_error();
        return std::nullopt;
    };
    if (der.isEmpty()) return fail(QStringLiteral("no certificate data"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) return fail(QStringLiteral("certificate data is not PKCS#12"));
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const QByteArray pass = passphrase + '\0';
    const int ok = PKCS12_parse(p12, pass.constData(), &pkey, &cert, &ca);
    PKCS12_free(p12);
    if (ok != 1 || !pkey || !cert) {
        EVP_PKEY_free(pkey);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        return fail(QStringLiteral("PKCS#12 could not be opened (wrong passphrase or no identity)"));
    }
    Pkcs12Identity id;
    id.certificate = toQt(cert);
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) id.caCertificates.append(toQt(sk_X509_value(ca, i)));

    QSsl::KeyAlgorithm algorithm = QSsl::Opaque;
    switch (EVP_PKEY_base_id(pkey)) {
    case EVP_PKEY_RSA: algorithm = QSsl::Rsa; break;
    case EVP_PKEY_EC: algorithm = QSsl::Ec; break;
    case EVP_PKEY_DSA: algorithm = QSsl::Dsa; break;
    default: break;
    }
    if (algorithm != QSsl::Opaque) {
        BIO* bio = BIO_new(BIO_s_secmem());
        if (!bio) bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        QByteArray pem = bioBytes(bio);
        id.privateKey = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        OPENSSL_cleanse(pem.data(), static_cast<size_t>(pem.size()));
        BIO_free(bio);
    }
    EVP_PKEY_free(pkey);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    if (id.certificate.isNull() || id.privateKey.isNull())
        return fail(QStringLiteral("PKCS#12 identity has an unsupported key or certificate"));
    return id;
}

void Pkcs12Identity::applyTo(QSslConfiguration& configuration) const {
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(privateKey);
    if (!caCertificates.isEmpty()) configuration.setLocalCertificateChain(QList<QSslCertificate>{certificate} + caCertificates);
}

}  // namespace cx::platform

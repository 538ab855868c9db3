#include "standins/maker-server/SelfSignedCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cx::standins {

namespace {
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? QByteArray(data, len) : QByteArray();
}

}  // namespace

namespace {
EVP_PKEY* keyFromPem(const QSslKey& key) {
    const QByteArray pem = key.toPem();
    BIO* b = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}
X509* certFromPem(const QSslCertificate& cert) {
    const QByteArray pem = cert.toPem();
    BIO* b = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

// One certificate: self-signed when no issuer is given.
std::optional<SelfSignedCertificate> make(const QString& commonName, const QByteArray& altNames, bool isAuthority,
                                          const SelfSignedCertificate* issuer) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return std::nullopt;
    EVP_PKEY* issuerKey = issuer ? keyFromPem(issuer->privateKey) : nullptr;
    X509* issuerCert = issuer ? certFromPem(issuer->certificate) : nullptr;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    // Random serial and a unique name: clients that trusted an earlier
    // throwaway certificate must not take it for the issuer of this one.
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    const QByteArray cn = (commonName + QStringLiteral(" ") + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(serial), 8).toHex())).toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    bool ok = (issuer == nullptr || (issuerKey && issuerCert));
    if (ok) X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert, cert, nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!e) return false;
        const bool added = X509_add_ext(cert, e, -1) == 1;
        X509_EXTENSION_free(e);
        return added;
    };
    ok = ok && (altNames.isEmpty() || ext(NID_subject_alt_name, altNames.constData())) &&
         ext(NID_basic_constraints, isAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
         ext(NID_subject_key_identifier, "hash") &&
         (!issuerCert || ext(NID_authority_key_identifier, "keyid:always")) &&
         X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    std::optional<SelfSignedCertificate> out;
    if (ok) {
        BIO* cb = BIO_new(BIO_s_mem());
        BIO* kb = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(cb, cert);
        PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
        SelfSignedCertificate s;
        s.certificate = QSslCertificate(bioBytes(cb), QSsl::Pem);
        s.privateKey = QSslKey(bioBytes(kb), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
        BIO_free(cb);
        BIO_free(kb);
        if (!s.certificate.isNull() && !s.privateKey.isNull()) out = s;
    }
    X509_free(cert);
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
    EVP_PKEY_free(key);
    return out;
}
}  // namespace

std::optional<SelfSignedCertificate> SelfSignedCertificate::generate(const QString& commonName) {
    return make(commonName, "DNS:localhost,IP:127.0.0.1", true, nullptr);
}

std::optional<SelfSignedCertificate> SelfSignedCertificate::generateRoot(const QString& commonName) {
    return make(commonName, QByteArray(), true, nullptr);
}

std::optional<SelfSignedCertificate> SelfSignedCertificate::issue(const QString& commonName,
                                                                  const QByteArray& altNames) const {
    return make(commonName, altNames, false, this);
}

}  // namespace cx::standins

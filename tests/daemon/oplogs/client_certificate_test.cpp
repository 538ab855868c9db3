#include "common/TransportEncoding.h"
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <QDir>

#include "daemon/foundation/User.h"
#include "daemon/oplogs/URLConnection.h"
#include "standins/maker-server/SelfSignedCertificate.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::standins::SelfSignedCertificate;
using cx::test::AccountSandbox;

namespace {
QByteArray pkcs12(const SelfSignedCertificate& id, const char* pass) {
    const QByteArray certPem = id.certificate.toPem(), keyPem = id.privateKey.toPem();
    BIO* cb = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
    BIO* kb = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    PKCS12* p12 = (cert && key) ? PKCS12_create(pass, "client", key, cert, nullptr, 0, 0, 0, 0, 0) : nullptr;
    QByteArray der;
    if (p12) {
        const int len = i2d_PKCS12(p12, nullptr);
        der.resize(len);
        unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
        i2d_PKCS12(p12, &p);
    }
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(cb);
    BIO_free(kb);
    return der;
}
}  // namespace

// A server demanding a client certificate gets the identity of protected
// storage from the connections that offer one.
TEST(ClientCertificateTest, TheStoredIdentityIsOfferedWhenTheServerDemandsOne) {
    AccountSandbox box;
    const auto clientRoot = SelfSignedCertificate::generateRoot("client root");
    ASSERT_TRUE(clientRoot);
    const auto client = clientRoot->issue("client", QByteArray());
    ASSERT_TRUE(client);
    QDir().mkpath(box.root + "/protected");
    ::chmod(QFile::encodeName(box.root + "/protected").constData(), 0700);
    AccountSandbox::writeText(box.root + "/protected/ClientCertificatePassphrase", "p12pass");
    ::chmod(QFile::encodeName(box.root + "/protected/ClientCertificatePassphrase").constData(), 0600);
    const QByteArray der = pkcs12(*client, "p12pass");
    ASSERT_FALSE(der.isEmpty());

    cx::standins::StandInThread host;
    cx::standins::MakerServer* server = nullptr;
    bool ok = false;
    host.call([&] {
        server = new cx::standins::MakerServer;
        server->setClientCertificateAuthority(clientRoot->certificate);
        ok = server->start();
    });
    host.atExit([&] { delete server; });
    ASSERT_TRUE(ok);
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration conf = saved;
    conf.addCaCertificate(server->certificate());
    QSslConfiguration::setDefaultConfiguration(conf);

    URLRequest r;
    r.url = QUrl(server->baseUrl() + "/status/200");
    r.timeoutMs = 15000;
    std::optional<URLResponse> response;
    std::optional<URLError> error;

    User::sharedUser()->setCertificateText(QString());  // none provisioned: refused by the server
    URLConnection without;
    EXPECT_FALSE(without.sendSynchronousRequestreturningResponseerror(r, &response, &error));
    EXPECT_TRUE(error);

    // Stored as hexadecimal in the transport encoding.
    User::sharedUser()->setCertificateText(cx::transport::encodePerRequirement(QString::fromLatin1(der.toHex())));
    URLConnection with;
    EXPECT_EQ(with.sendSynchronousRequestreturningResponseerror(r, &response, &error).value_or("-"), "status 200");
    SynchronousWrapper wrapper;
    EXPECT_EQ(wrapper.sendSynchronousRequesterror(r, &error), "status 200");
    EXPECT_FALSE(error);
    User::sharedUser()->setCertificateText(QString());
    QSslConfiguration::setDefaultConfiguration(saved);
}

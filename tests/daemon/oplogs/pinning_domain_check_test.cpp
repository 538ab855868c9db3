#include <sys/stat.h>

#include <QDir>

#include "daemon/oplogs/DomainResponseHandler.h"
#include "daemon/oplogs/NSURLSessionPinning.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::test::AccountSandbox;
using cx::test::WebFixture;

class PinningTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        box.setKey("CertificateCheckServerAddress", server->baseUrl());
        box.setKey("PinnedRootCertificateName", "PinnedRootCertificate");
        pin(pinnedRoot());
    }
    void pin(const QByteArray& text) {
        const QString dir = box.root + "/protected";
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        AccountSandbox::writeText(dir + "/PinnedRootCertificate", text);
        ::chmod(QFile::encodeName(dir + "/PinnedRootCertificate").constData(), 0600);
    }
    int checks() const { return server->requestCount("/"); }
    QVariantMap whitelisted() const {
        return cx::platform::Plist::readDictionary(box.root + "/app/WhitelistedProxySetting.plist");
    }
};

TEST_F(PinningTest, TheGenuineServerPassesAndOtherAnswersFail) {
    NSURLSessionPinning p;
    p.setRootCertificateData();
    EXPECT_TRUE(p.synchronousRequest());
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(box.trace("appinterface.log").contains("CALDRIX-SSL-PINNING :: Successs with statuscode : 200"));

    for (int status : {302, 500}) {
        SCOPED_TRACE(status);
        server->setCertificateCheckStatus(status);
        NSURLSessionPinning q;
        q.setRootCertificateData();
        EXPECT_FALSE(q.synchronousRequest());
        EXPECT_EQ(q.lastStatusCode(), status);
    }
    EXPECT_TRUE(box.trace("appinterface.log").contains("CALDRIX-SSL-PINNING :: Failed with statuscode : 500"));

    // Another root pinned (or none at all): refused before any request.
    const int before = checks();
    server->setCertificateCheckStatus(200);
    NSURLSessionPinning other;
    other.setRootCertificateData(server->serverCertificate().toDer().toBase64());
    EXPECT_FALSE(other.synchronousRequest());
    EXPECT_EQ(other.lastStatusCode(), 0);
    NSURLSessionPinning none;
    none.setRootCertificateData(QByteArray());
    EXPECT_FALSE(none.synchronousRequest());
    EXPECT_EQ(checks(), before);
}

TEST_F(PinningTest, ASilentServerEndsAtTheTimeOut) {
    NSURLSessionPinning p;
    p.setRootCertificateData();
    p.setCheckUrl(QStringLiteral("https://127.0.0.1:%1").arg(silentPort()));
    p.setTimeoutMs(500);
    EXPECT_FALSE(p.synchronousRequest());
    EXPECT_EQ(p.lastStatusCode(), 0);
}

TEST_F(PinningTest, DomainCheckRunsOncePerProxyAddressAndPort) {
    // No proxy: true, no request.
    EXPECT_TRUE(DomainResponseHandler::isValidResponse());
    EXPECT_EQ(checks(), 0);
    EXPECT_TRUE(box.trace("appinterface.log").contains("CALDRIX-DOMAIN-CHEDCK :: No proxy setting enabled"));

    auto* proxy = startProxy();
    writeProxySettings(1, proxy->port(), 0, QString(), QString());
    EXPECT_TRUE(DomainResponseHandler::isValidResponse());
    EXPECT_EQ(checks(), 1);
    EXPECT_EQ(proxy->tunnels(), 1);
    EXPECT_EQ(whitelisted().value("ProxyPort").toString(), QString::number(proxy->port()));
    EXPECT_EQ(AccountSandbox::modeOf(box.root + "/app/WhitelistedProxySetting.plist"), 0600);

    EXPECT_TRUE(DomainResponseHandler::isValidResponse());
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(box.trace("appinterface.log").contains("Already done for current proxy settings"));

    // A new port: checked again.
    auto* second = startProxy();
    writeProxySettings(2, second->port(), 0, QString(), QString());
    EXPECT_TRUE(DomainResponseHandler::isValidResponse());
    EXPECT_EQ(checks(), 2);
    EXPECT_EQ(second->tunnels(), 1);
}

TEST_F(PinningTest, AnInterceptingProxyIsRefusedAndNotRemembered) {
    auto* proxy = startProxy(QString(), QString(), true);
    writeProxySettings(1, proxy->port(), 0, QString(), QString());
    EXPECT_FALSE(DomainResponseHandler::isValidResponse());
    EXPECT_FALSE(DomainResponseHandler::isValidResponse());  // a failure is not remembered
    EXPECT_EQ(proxy->tunnels(), 2);
    EXPECT_EQ(checks(), 0);
    EXPECT_FALSE(QFile::exists(box.root + "/app/WhitelistedProxySetting.plist"));
    EXPECT_TRUE(box.trace("appinterface.log").contains("CALDRIX-DOMAIN-CHEDCK :: FAILED"));
}

TEST_F(PinningTest, ProxyCredentialsOnlyWhenTheSettingsEnableAuthentication) {
    auto* proxy = startProxy("pu", "pw@:x");
    writeProxySettings(1, proxy->port(), 0, "pu", "pw@:x");  // authentication off
    EXPECT_FALSE(DomainResponseHandler::isValidResponse());
    EXPECT_EQ(proxy->offers(), 0);

    writeProxySettings(1, proxy->port(), 1, "pu", "pw@:x");
    EXPECT_TRUE(DomainResponseHandler::isValidResponse());
    EXPECT_GE(proxy->offers(), 1);
    for (const auto& r : server->requests()) EXPECT_TRUE(r.header("proxy-authorization").isEmpty());
    EXPECT_FALSE(box.allTraces().contains("pw@:x"));
}

TEST(PinningHostTest, ARightRootWithAWrongHostNameFails) {
    AccountSandbox box;
    cx::standins::StandInThread host;
    cx::standins::MakerServer* server = nullptr;
    bool ok = false;
    host.call([&] {
        server = new cx::standins::MakerServer;
        server->setServerNames("DNS:elsewhere.invalid");
        ok = server->start();
    });
    host.atExit([&] { delete server; });
    ASSERT_TRUE(ok);
    NSURLSessionPinning p;
    p.setRootCertificateData(server->certificate().toDer().toBase64());
    p.setCheckUrl(server->baseUrl());
    EXPECT_FALSE(p.synchronousRequest());
    EXPECT_EQ(server->requestCount("/"), 0);
}

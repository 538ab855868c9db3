#include <QElapsedTimer>
#include <QNetworkReply>
#include <QThread>
#include <atomic>

#include "daemon/oplogs/ProxyController.h"
#include "daemon/oplogs/CaldrixOperationLogsController.h"
#include "daemon/oplogs/ClientOnlineLogController.h"
#include "daemon/oplogs/URLConnection.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::test::WebFixture;

namespace {
URLRequest post(const QString& url, const QByteArray& body = "username=a&password=b") {
    URLRequest r;
    r.url = QUrl(url);
    r.method = "POST";
    r.body = body;
    r.timeoutMs = 15000;
    r.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    return r;
}
const QString kScript = "/cgi-bin/v1/user-details.cgi";
}  // namespace

class HttpConnectionTest : public WebFixture {};

TEST_F(HttpConnectionTest, RetriesTwiceAndReturnsTheThirdBodyNeverAFourthAttempt) {
    server->addAccount("a", {"b", {{"accstat", "Y"}}});
    server->failNext(kScript, 2);
    const URLRequest r = post(url(kScript + "?"));
    URLConnection c(r);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const auto body = c.sendSynchronousRequestreturningResponseerror(r, &response, &error);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(body->contains("accstat=\"Y\""));
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_FALSE(error);
    EXPECT_EQ(server->requestCount(kScript), 3);

    // Three failures: the last response, no bytes, no error, still three tries.
    server->failNext(kScript, 5);
    URLConnection again(r);
    const auto none = again.sendSynchronousRequestreturningResponseerror(r, &response, &error);
    EXPECT_FALSE(none.has_value());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 500);
    EXPECT_FALSE(error);
    EXPECT_EQ(server->requestCount(kScript), 6);
}

TEST_F(HttpConnectionTest, WithoutARetryRequestA500IsAnsweredOnce) {
    server->failNext(kScript, 1);
    URLConnection c;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    EXPECT_FALSE(c.sendSynchronousRequestreturningResponseerror(post(url(kScript)), &response, &error));
    EXPECT_EQ(response->statusCode, 500);
    EXPECT_FALSE(error);
    EXPECT_EQ(server->requestCount(kScript), 1);
}

TEST_F(HttpConnectionTest, TheCallStylesAnswerOtherStatusesAsDocumented) {
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    URLRequest r;
    r.url = QUrl(url("/status/403"));
    r.timeoutMs = 15000;
    SynchronousWrapper w;
    EXPECT_EQ(w.sendSynchronousRequesterror(r, &error, &response), "status 403");
    EXPECT_FALSE(error);
    EXPECT_EQ(response->statusCode, 403);

    r.url = QUrl(url("/status/404"));
    ProxySupportURLConnection plain;
    EXPECT_EQ(plain.sendSynchronousRequestreturningResponseerror(r, &response, &error).value_or("-"), "status 404");
    ProxySupportURLConnection withCredentials;
    withCredentials.setShouldRetry(false);
    withCredentials.SetUserNamePassword("u", "p");
    EXPECT_FALSE(withCredentials.sendSynchronousRequestreturningResponseerror(r, &response, &error));
    EXPECT_EQ(response->statusCode, 404);

    // Asynchronous: the handler gets the body of any status on another thread.
    std::atomic<bool> done{false};
    QByteArray got;
    int status = 0;
    Qt::HANDLE handlerThread = nullptr;
    ProxySupportURLConnection::sendAsynchronousRequesthandler(
        r, [&](std::optional<QByteArray> d, std::optional<URLResponse> resp, std::optional<URLError> e) {
            got = d.value_or("none");
            status = resp ? resp->statusCode : -1;
            EXPECT_FALSE(e);
            handlerThread = QThread::currentThreadId();
            done = true;
        });
    QElapsedTimer t;
    t.start();
    while (!done && t.elapsed() < 20000) QThread::msleep(10);
    ASSERT_TRUE(done);
    EXPECT_EQ(got, "status 404");
    EXPECT_EQ(status, 404);
    EXPECT_NE(handlerThread, QThread::currentThreadId());
}

TEST_F(HttpConnectionTest, ASilentServerEndsAtTheRequestTimeOut) {
    const quint16 port = silentPort();
    URLRequest r = post(QStringLiteral("https://127.0.0.1:%1/cgi-bin/v1/user-details.cgi?").arg(port));
    r.timeoutMs = 700;
    URLConnection c(r);  // with retries: three time-outs, then the error
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(c.sendSynchronousRequestreturningResponseerror(r, &response, &error));
    EXPECT_LT(t.elapsed(), 30000);
    EXPECT_EQ(c.attempts(), 3);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, int(QNetworkReply::TimeoutError));
    EXPECT_FALSE(response);
}

TEST_F(HttpConnectionTest, ProxyCredentialsGoOnlyToTheProxyChallenge) {
    server->addAccount("a", {"b", {{"accstat", "Y"}}});
    auto* proxy = startProxy("proxyuser", "p@ss:w%rd");
    writeProxySettings(1, proxy->port(), 1, "proxyuser", "p@ss:w%rd");
    const auto creds = cx::oplogs::storedProxyCredentials();
    ASSERT_TRUE(creds);
    const URLRequest r = post(url(kScript + "?"));
    URLConnection c(r);
    c.SetUserNamePassword(creds->user, creds->password);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const auto body = c.sendSynchronousRequestreturningResponseerror(r, &response, &error);
    ASSERT_TRUE(body) << (error ? error->description.toStdString() : "");
    EXPECT_TRUE(body->contains("SUCCESS"));
    EXPECT_EQ(proxy->tunnels(), 1);
    EXPECT_GE(proxy->offers(), 1);
    // The origin never sees proxy credentials.
    for (const auto& rec : server->requests()) EXPECT_TRUE(rec.header("proxy-authorization").isEmpty());
    // Traces never hold the password.
    EXPECT_FALSE(box.allTraces().contains("p@ss:w%rd"));
}

TEST_F(HttpConnectionTest, AProxyRefusingTheCredentialsGetsAtMostThreeOffers) {
    auto* proxy = startProxy("proxyuser", "right");
    writeProxySettings(2, proxy->port(), 1, "proxyuser", "wrong");
    const auto creds = cx::oplogs::storedProxyCredentials();
    ASSERT_TRUE(creds);
    const URLRequest r = post(url(kScript + "?"));
    URLConnection c(r);  // retries on: still no more than three offers in all
    c.SetUserNamePassword(creds->user, creds->password);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    EXPECT_FALSE(c.sendSynchronousRequestreturningResponseerror(r, &response, &error));
    ASSERT_TRUE(error);
    EXPECT_LE(proxy->offers(), 3);
    EXPECT_GE(proxy->offers(), 1);
    EXPECT_EQ(proxy->tunnels(), 0);
    EXPECT_EQ(server->requestCount(kScript), 0);

    SynchronousWrapper w;
    w.SetUserNamePassword(creds->user, creds->password);
    const int before = proxy->offers();
    w.sendSynchronousRequesterror(r, &error);
    ASSERT_TRUE(error);
    EXPECT_LE(proxy->offers() - before, 3);
    EXPECT_EQ(error->domain, "Auth error");
    EXPECT_EQ(error->code, 1001);
}

TEST_F(HttpConnectionTest, AProxyWithoutStoredAuthenticationGetsNoCredentials) {
    auto* proxy = startProxy("proxyuser", "right");
    writeProxySettings(1, proxy->port(), 0, "proxyuser", "right");
    EXPECT_FALSE(cx::oplogs::storedProxyCredentials());
    SynchronousWrapper w;  // no credentials given, as the rule says
    std::optional<URLError> error;
    w.sendSynchronousRequesterror(post(url(kScript + "?")), &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(proxy->offers(), 0);
    EXPECT_GE(proxy->refusals(), 1);
}

TEST_F(HttpConnectionTest, TheServerCertificateIsAlwaysVerified) {
    // Not trusting the stand-in's root: the request fails, nothing is sent.
    QSslConfiguration::setDefaultConfiguration(savedSsl);
    std::optional<URLError> error;
    SynchronousWrapper w;
    w.sendSynchronousRequesterror(post(url(kScript + "?")), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(server->requestCount(kScript), 0);
}

TEST(ProxyOptionTest, OptionFormsFromTheStoredSettings) {
    cx::test::AccountSandbox box;
    const QString plist = box.root + "/app/ProxySetting.plist";
    struct Case {
        const char* name;
        QVariantMap settings;
        QString option;
        bool credentials;
    };
    const QString enc = tarvexExtension::encryptedString("p@ss:w");
    const Case cases[] = {
        {"missing plist", {}, "--proxy=", false},
        {"off", {{"ProxyEnable", 0}, {"ProxyAddress", "h"}, {"ProxyPort", "8080"}}, "--proxy=", false},
        {"on without auth", {{"ProxyEnable", 2}, {"ProxyAddress", "h"}, {"ProxyPort", "8080"}}, "--proxy=:@h:8080", false},
        {"on with auth",
         {{"ProxyEnable", 1}, {"ProxyAddress", "h"}, {"ProxyPort", "8080"}, {"ProxyAuthEnable", 1},
          {"ProxyUserName", "u"}, {"ProxyPassword", enc}},
         "--proxy=u:p@ss:w@h:8080", true},
        {"auth with an empty user name",
         {{"ProxyEnable", 1}, {"ProxyAddress", "h"}, {"ProxyPort", "8080"}, {"ProxyAuthEnable", 1},
          {"ProxyUserName", ""}, {"ProxyPassword", enc}},
         "--proxy=:@h:8080", true},
        {"auth enabled without a password",
         {{"ProxyEnable", 1}, {"ProxyAddress", "h"}, {"ProxyPort", "8080"}, {"ProxyAuthEnable", 1},
          {"ProxyUserName", "u"}},
         "--proxy=u:@h:8080", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(plist);
        if (!c.settings.isEmpty()) cx::platform::Plist::writeFile(plist, c.settings);
        const ProxyController pc = ProxyController::fromStoredSettings();
        EXPECT_EQ(pc.proxyArgument(), c.option);
        EXPECT_EQ(cx::oplogs::storedProxyCredentials().has_value(), c.credentials);
    }
    // A password with "@" and ":" survives the utility's split (last "@", first ":").
    cx::platform::Plist::writeFile(plist, cases[3].settings);
    const QString v = ProxyController::fromStoredSettings().proxyArgument().mid(8);
    const QString userinfo = v.left(v.lastIndexOf('@'));
    EXPECT_EQ(userinfo.left(userinfo.indexOf(':')), "u");
    EXPECT_EQ(userinfo.mid(userinfo.indexOf(':') + 1), "p@ss:w");
    EXPECT_EQ(v.mid(v.lastIndexOf('@') + 1), "h:8080");

    // A controller keeps the settings it was made with.
    const ProxyController before = ProxyController::fromStoredSettings();
    cx::platform::Plist::writeFile(plist, QVariantMap{{"ProxyEnable", 0}});
    EXPECT_EQ(before.proxyArgument(), "--proxy=u:p@ss:w@h:8080");
    EXPECT_EQ(ProxyController::fromStoredSettings().proxyArgument(), "--proxy=");

    // The operations' and restores' option follows the stored settings once the logs are installed.
    EXPECT_EQ(currentProxyArgument(), "--proxy=");
    cx::oplogs::installOperationLogs();
    cx::platform::Plist::writeFile(plist, cases[3].settings);
    EXPECT_EQ(currentProxyArgument(), "--proxy=u:p@ss:w@h:8080");
    cx::platform::Plist::writeFile(plist, cases[2].settings);
    EXPECT_EQ(currentProxyArgument(), "--proxy=:@h:8080");
    cx::platform::Plist::writeFile(plist, cases[1].settings);
    EXPECT_EQ(currentProxyArgument(), "--proxy=");
    setProxyArgumentProvider({});
    ::CaldrixOperationLogsController::setControllerFactory({});
    cx::oplogs::ClientOnlineLogController::setDefaultUploader({});
}

// The session's own rules: notify-websocket address and headers, frames and
// pings, the live/stale rule of dashboard browsers, the form POST's trust and
// reply rules, and the token clock.
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>

#include "common/TransportEncoding.h"
#include "common/platform/SecretStore.h"
#include "daemon/foundation/TvUtility+Volumes.h"
#include "daemon/remote/ConnectedChannels.h"
#include "daemon/remote/RemoteRequests.h"
#include "daemon/remote/WebSocketChannel.h"
#include "standins/maker-server/RemoteManagementStandIn.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::remote::BrowserState;
using cx::remote::WebSocketChannel;

namespace {
constexpr char kToken[] = "TOKENtoken12";

QString b64u(const QString& s) {
    return QString::fromLatin1(s.toUtf8().toBase64()).replace(QLatin1Char('/'), QLatin1String(kToken));
}

class RemoteRules : public cx::test::WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        box.setKey("RemoteUrlSlashToken", kToken);
        box.setKey("RemoteClientIdentifier", "00aa11bb22cc");
        box.setKey("RemoteManagePort", QString::number(server->port()));
        box.setKey("AccountWebServerAddress", server->baseUrl());
        box.setKey("PinnedRootCertificateName", "PinnedRootCertificate");
    }
    void TearDown() override {
        cx::remote::setRemoteSender(nullptr);
        WebFixture::TearDown();
    }
    void pinStandInRoot() {
        cx::platform::SecretStore store(box.root + "/protected");
        ASSERT_TRUE(store.write("PinnedRootCertificate", pinnedRoot()));
    }
};

QByteArray headerOf(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
    for (const auto& h : headers)
        if (h.first == name) return h.second;
    return "<absent>";
}

}  // namespace

TEST_F(RemoteRules, NotifyAddressAndHeadersForOwnAccountsAndSubAccounts) {
    struct Case {
        QString user, parent;
        bool parentGiven;
        QString accountPart, aname;
        QByteArray cnameb64;
    };
    const Case cases[]{
        {"Bob", {}, false, b64u("bob"), "bob", QByteArray("bob").toBase64()},
        {"Bob", "", true, b64u("bob"), "bob", "<absent>"},
        {"bob", "BOB", true, b64u("bob"), "bob", "<absent>"},
        {"sub", "Admin", true, b64u("admin") + "/" + b64u("sub"), "admin", QByteArray("sub").toBase64()},
        // Its base64 holds "/": replaced in the address and "anameb64", kept in "cnameb64".
        {"?>?", {}, false, b64u("?>?"), "?>?", "Pz4/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.toStdString() + " / " + c.parent.toStdString());
        const WebSocketChannel::Identity id{c.user, "bob", c.parent, c.parentGiven, "M1", "rm.example"};
        EXPECT_EQ(WebSocketChannel::buildUrl(id), QStringLiteral("wss://rm.example:%1/ws/zebnotify/%2/%3/")
                                                      .arg(server->port())
                                                      .arg(c.accountPart, b64u("M1_bob")));
        const auto h = WebSocketChannel::buildHeaders(id, "st-token");
        QList<QByteArray> names;
        for (const auto& p : h) names << p.first;
        QList<QByteArray> expected{"client", "cname", "pname", "aname", "mid", "anameb64", "st"};
        if (c.cnameb64 != "<absent>") expected << "cnameb64";
        EXPECT_EQ(names, expected);
        EXPECT_EQ(headerOf(h, "client"), "00aa11bb22cc");
        EXPECT_EQ(headerOf(h, "cname"), c.user.toLower().toUtf8());
        EXPECT_EQ(headerOf(h, "aname"), c.aname.toUtf8());
        EXPECT_EQ(headerOf(h, "anameb64"), b64u(c.aname).toUtf8());
        EXPECT_EQ(headerOf(h, "cnameb64"), c.cnameb64);
    }
    const auto noToken = WebSocketChannel::buildHeaders({"bob", "bob", {}, false, "M1", "rm.example"}, QString());
    EXPECT_EQ(headerOf(noToken, "st"), "<absent>");
    // A host from the login plist that is not a plain host name gives no address.
    EXPECT_EQ(WebSocketChannel::buildUrl({"bob", "bob", {}, false, "M1", "evil.example/x?"}), QString());
    EXPECT_EQ(cx::remote::remoteUrl("evil.example:1@other", "push"), QString());
}

TEST_F(RemoteRules, PingIntervalsAndFrames) {
    const std::pair<QString, int> pings[]{{"30", 28}, {"3", 1}, {"2", 3}, {"1", 3}, {"0", 3}, {"junk", 3}};
    for (const auto& [content, seconds] : pings) EXPECT_EQ(WebSocketChannel::pingIntervalFor(content), seconds) << content.toStdString();
    const QJsonObject m{{"channeltype", "timeout"}, {"content", "30"}};
    EXPECT_EQ(WebSocketChannel::decodeFrame(WebSocketChannel::encodeFrame(m)), m);
    EXPECT_FALSE(WebSocketChannel::decodeFrame("%%% not base64"));
    EXPECT_FALSE(WebSocketChannel::decodeFrame(QString::fromLatin1(QByteArray("not json").toBase64())));
    EXPECT_FALSE(WebSocketChannel::decodeFrame(QString::fromLatin1(QByteArray("[1,2]").toBase64())));
}

TEST(BrowserRule, LiveForUpTo299SecondsBehindTheSessionClock) {
    const struct {
        qint64 clock, time;
        const char* stage;
        BrowserState state;
    } cases[]{{1000, 701, "M1bob", BrowserState::LiveHere},   {1000, 700, "M1bob", BrowserState::Stale},
              {1000, 2000, "M1bob", BrowserState::LiveHere},  {1000, 900, "M2bob", BrowserState::LiveElsewhere},
              {1000, 0, "M1bob", BrowserState::Skip},         {0, 900, "M1bob", BrowserState::Skip}};
    for (const auto& c : cases) {
        const QJsonObject record{{"bid", "b"}, {"time", QString::number(c.time)}, {"stage", c.stage}};
        EXPECT_EQ(cx::remote::browserStateFor(c.clock, record, "M1bob"), c.state) << c.clock << " " << c.time << " " << c.stage;
    }
}

TEST_F(RemoteRules, FormPostsGoOnlyToThePinnedRootOverHttps) {
    const QString url = cx::remote::remoteUrl("127.0.0.1", "push");
    ASSERT_EQ(url, QStringLiteral("https://127.0.0.1:%1/push").arg(server->port()));
    // No pinned root: nothing is sent.
    auto r = cx::remote::httpsCall(url, "?cname=x&st=1");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, "Pinning");
    EXPECT_EQ(server->remote().callCount("push"), 0);
    // Plain http is never used.
    pinStandInRoot();
    r = cx::remote::httpsCall(QStringLiteral("http://127.0.0.1:%1/push").arg(server->port()), "?cname=x");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(server->remote().callCount("push"), 0);
    // Pinned: the reply is parsed.
    const QString st = cx::transport::encryptServerTime(QString::number(server->remote().serverSeconds()));
    r = cx::remote::httpsCall(url, "?cname=x&content=y&st=" + st.toLatin1());
    EXPECT_FALSE(r.error) << (r.error ? r.error->description.toStdString() : std::string());
    EXPECT_EQ(r.type(), "content stored");
    // A reply that is not JSON: an error and no object.
    r = cx::remote::httpsCall(server->baseUrl() + "/status/200", "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, "JSON");
    EXPECT_FALSE(r.json);
}

TEST_F(RemoteRules, ReplyConventions) {
    QByteArray next;
    cx::remote::setRemoteSender([&](const URLRequest&) {
        cx::remote::RemoteReply r;
        r.data = next;
        return r;
    });
    const struct {
        QByteArray body;
        bool auth;
        const char* type;
        QJsonValue content;
    } cases[]{{R"({"870a8a4e":"4001"})", true, "4001", QJsonValue(QJsonValue::Undefined)},
              {R"({"type":"user authentication failed"})", true, "user authentication failed", QJsonValue(QJsonValue::Undefined)},
              {R"([{"870a8a4e":"file","730c560e":"abc","content":"no"}])", false, "file", QJsonValue(QStringLiteral("abc"))},
              {R"({"type":"noop","content":"x"})", false, "noop", QJsonValue(QStringLiteral("x"))}};
    for (const auto& c : cases) {
        next = c.body;
        const auto r = cx::remote::httpsCall("https://h/sub", "?");
        EXPECT_EQ(r.isAuthFailure(), c.auth) << c.body.constData();
        EXPECT_EQ(r.type(), c.type);
        if (!c.content.isUndefined()) EXPECT_EQ(r.content(), c.content);
    }
}

TEST_F(RemoteRules, TokenClockAdvancesTenSecondsPerTickAndPollingResetsAreNotGuarded) {
    QMutex m;
    QList<URLRequest> sent;
    cx::remote::setRemoteSender([&](const URLRequest& req) {
        QMutexLocker l(&m);
        sent << req;
        cx::remote::RemoteReply r;
        r.data = req.url.path().endsWith("RemoteLogin.jsp")
                     ? QJsonDocument(QJsonObject{{"token", cx::transport::encryptServerTime("1734445000")}}).toJson()
                     : QByteArray(R"({"type":"noop"})");
        return r;
    });
    auto session = std::make_shared<cx::remote::ConnectedChannels>(cx::remote::SessionHost{});
    session->setParams({{"userName", "Ann"},
                        {"profileName", "nobody-here"},
                        {"remote_manage_server_https", "127.0.0.1"},
                        {"passwd", ""},
                        {"disableState", true},
                        {"parentName", ""},
                        {"RemoteServerTime", cx::transport::encryptServerTime("1734440000")}});
    EXPECT_TRUE(session->shouldFollowPollingFlow()) << "no login plist says websocket";
    EXPECT_EQ(cx::transport::decrtyptServerTime(session->getServerTime()), "1734440000");
    session->tempServerTime();
    EXPECT_EQ(session->decodedServerTime(), "1734440010.000000");
    // Reset: the clock takes the new time, "st" follows at the next tick.
    session->resetServerTime();
    EXPECT_EQ(session->decodedServerTime(), "1734440010.000000");
    session->tempServerTime();
    EXPECT_EQ(session->decodedServerTime(), "1734445010.000000");
    session->resetServerTime();
    session->shutdown();
    int logins = 0;
    for (const auto& r : sent) logins += r.url.path().endsWith("RemoteLogin.jsp") ? 1 : 0;
    EXPECT_EQ(logins, 2) << "no 120 s guard in the polling flow";
    EXPECT_EQ(session->channelNameFor("Log"), session->userName().toLower() + session->macID() + "_log");
    EXPECT_EQ(session->channelNameFor("OnlineBackupSet"),
              "ann" + session->macID() + "nobody-here" + "Default BackupSet_nobody-here");
    EXPECT_EQ(session->channelNameFor("Unknown"), QString());
}

// The start-up reachability probe without a proxy: a page with a body over
// verified TLS is reachable; a refused port, another scheme or a certificate
// outside the trusted roots is not.
TEST_F(RemoteRules, ReachabilityProbe) {
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(closed);
    const struct {
        const char* name;
        QString url;
        bool trusted, reachable;
    } cases[]{{"a page with a body", server->baseUrl() + "/caldrix/app/getAppVersionAndSetup?appname=Caldrix", true, true},
              {"a page without one", server->baseUrl() + "/", true, false},
              {"a refused port", QString("https://127.0.0.1:%1/").arg(ntohs(a.sin_port)), true, false},
              {"not http", QString("ftp://127.0.0.1:%1/").arg(server->port()), true, false},
              {"a root nobody trusts", server->baseUrl() + "/caldrix/app/getAppVersionAndSetup?appname=Caldrix", false, false}};
    for (const auto& c : cases) {
        box.setKey("ReachabilityPageURL", c.url);
        if (!c.trusted) QSslConfiguration::setDefaultConfiguration(savedSsl);
        EXPECT_EQ(TvUtility::isActiveInternetAvailable(), c.reachable) << c.name;
    }
}

// Settings-database requests against the maker-server stand-in: the one
// request frame of each operation, the headers of the plain and the adopt
// call, the reply taken as the last frame before the close, the bound on a
// server that never closes, and the REST form of the same requests.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include "common/TransportEncoding.h"
#include "common/platform/SecretStore.h"
#include "daemon/remote/RemoteRequests.h"
#include "daemon/remote/SettingsDatabase.h"
#include "standins/maker-server/RemoteManagementStandIn.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::remote::DBReadWriteWebSocketConnection;

namespace {
constexpr char kToken[] = "TOKENtoken12";
constexpr char kClient[] = "00aa11bb22cc";

class SettingsDatabase : public cx::test::WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        box.setKey("RemoteUrlSlashToken", kToken);
        box.setKey("RemoteClientIdentifier", kClient);
        box.setKey("RemoteManagePort", QString::number(server->port()));
        box.setKey("PinnedRootCertificateName", "PinnedRootCertificate");
        cx::platform::SecretStore store(box.root + "/protected");
        ASSERT_TRUE(store.write("PinnedRootCertificate", pinnedRoot()));
    }
    QString st() const { return cx::transport::encryptServerTime(QString::number(server->remote().serverSeconds())); }
    QString url(bool prop = false) const { return cx::remote::settingsDatabaseUrl("127.0.0.1", "ann", prop); }
    const QVariantMap identity{{"cname", "ann"}, {"aname", "boss"}, {"pname", "alice"}, {"mid", "M1"}};
};

}  // namespace

TEST_F(SettingsDatabase, EachOperationSendsItsOneFrame) {
    QVariantMap read = identity;
    read.insert("operation", "pkey");
    read.insert("pkey", "not sent");
    const QJsonObject r = DBReadWriteWebSocketConnection::requestMessage(1, "userinformation", read);
    EXPECT_EQ(r, (QJsonObject{{"table", "userinformation"}, {"channeltype", "read"}, {"operation", "pkey"},
                              {"cname", "ann"}, {"aname", "boss"}, {"pname", "alice"}, {"mid", "M1"}}));

    struct Case {
        const char* name;
        QVariantMap content;
        QJsonArray payload;
    } writes[]{{"a map without content: the map without identity", [&] { QVariantMap m = identity; m.insert("dk", "1"); return m; }(),
                QJsonArray{QJsonObject{{"dk", "1"}}}},
               {"an inner content map", [&] { QVariantMap m = identity; m.insert("content", QVariantMap{{"x", 1}}); return m; }(),
                QJsonArray{QJsonObject{{"x", 1}}}},
               {"an inner content list as it is",
                [&] { QVariantMap m = identity; m.insert("content", QVariantList{"a", "b"}); return m; }(), QJsonArray{"a", "b"}}};
    for (const auto& c : writes) {
        const QJsonObject w = DBReadWriteWebSocketConnection::requestMessage(2, "all", c.content);
        EXPECT_EQ(w.value("channeltype"), "insert") << c.name;
        EXPECT_EQ(w.value("content").toArray(), c.payload) << c.name;
        EXPECT_EQ(w.value("cname"), "ann") << c.name;
    }
    const QJsonObject a = DBReadWriteWebSocketConnection::requestMessage(3, "ignored", QVariantMap{{"did", "D1"}});
    EXPECT_EQ(a, (QJsonObject{{"channeltype", "adopt"}, {"content", QJsonArray{QJsonObject{{"did", "D1"}}}}}));
    EXPECT_TRUE(DBReadWriteWebSocketConnection::requestMessage(7, "t", identity).isEmpty());
}

TEST_F(SettingsDatabase, ReadOverTheWebsocketReturnsTheReplyFrameNotTheTimeoutFrame) {
    host.call([&] {
        server->remote().setDbContent("userinformation", QJsonArray{QJsonObject{{"dk", true}, {"lbs", "1_0_x"}}});
        server->remote().setDbTimeout(20);
    });
    DBReadWriteWebSocketConnection c;
    c.operationType = DBReadWriteWebSocketConnection::Read;
    c.dbTableName = "userinformation";
    c.content = identity;
    c.content.insert("operation", "pkey");
    std::optional<URLError> error;
    const QString token = st();  // the clock moves on: the token sent is compared, not a new one
    const auto reply = c.sendSynchronousRequestWithURL(url(), token, &error);
    ASSERT_TRUE(reply) << (error ? error->description.toStdString() : std::string());
    const auto decoded = cx::remote::decodeDbReply(*reply);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value("content").toArray().first().toObject().value("lbs"), "1_0_x") << "the reply, not the timeout frame";
    const auto requests = server->remote().dbRequests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].path, "/ws/zebnotifydb/" + QString::fromLatin1(QByteArray("ann").toBase64()) + "/");
    EXPECT_EQ(requests[0].header("client"), kClient);
    EXPECT_EQ(requests[0].header("st"), token.toUtf8());
    EXPECT_EQ(requests[0].message.value("operation"), "pkey");
    EXPECT_FALSE(requests[0].message.contains("pkey"));
}

TEST_F(SettingsDatabase, AdoptCarriesTheIdentityHeadersAndNoClient) {
    DBReadWriteWebSocketConnection c;
    c.operationType = DBReadWriteWebSocketConnection::Adopt;
    c.content = QVariantMap{{"did", "D1"}, {"dtime", "1700000000"}};
    const auto reply = c.sendSynchronousRequestWithURLwithHeaderData(
        url(), st(), QVariantMap{{"cname", "ann"}, {"pname", "p1"}, {"aname", "boss"}, {"deviceID", "D1"}});
    ASSERT_TRUE(reply);
    const auto r = server->remote().dbRequests().last();
    EXPECT_TRUE(r.header("client").isEmpty());
    EXPECT_EQ(r.header("cname"), "ann");
    EXPECT_EQ(r.header("mid"), "D1");
    EXPECT_EQ(r.header("anameb64"), QByteArray("boss").toBase64());
    EXPECT_EQ(r.header("cnameb64"), QByteArray("ann").toBase64()) << "aname is another account";
    EXPECT_EQ(r.message.value("channeltype"), "adopt");
    // The plain call of an adopt carries only "st".
    const auto plain = DBReadWriteWebSocketConnection::plainHeaders(3, "T");
    ASSERT_EQ(plain.size(), 1);
    EXPECT_EQ(plain[0].first, "st");
    // Same account: no cnameb64.
    const auto same = DBReadWriteWebSocketConnection::adoptHeaders({{"cname", "ann"}, {"aname", "ann"}}, "T");
    for (const auto& h : same) EXPECT_NE(h.first, "cnameb64");
}

TEST_F(SettingsDatabase, FailuresGiveAnErrorAndNoReplyWithoutHanging) {
    // A stale token: the server closes 4009 before any reply.
    host.call([&] { server->remote().setRefuseTokensBefore(server->remote().serverSeconds() + 1000); });
    DBReadWriteWebSocketConnection c;
    c.operationType = DBReadWriteWebSocketConnection::Read;
    c.dbTableName = "all";
    c.content = identity;
    std::optional<URLError> error;
    EXPECT_FALSE(c.sendSynchronousRequestWithURL(url(true), st(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(c.closeCode(), 4009);
    EXPECT_TRUE(server->remote().dbRequests().last().path.endsWith("/prop/"));

    // A server that answers and never closes: the wait ends at the bound, the reply that came is kept.
    host.call([&] {
        server->remote().setRefuseTokensBefore(0);
        server->remote().setDbNeverClose(true);
    });
    DBReadWriteWebSocketConnection slow;
    slow.operationType = DBReadWriteWebSocketConnection::Read;
    slow.dbTableName = "all";
    slow.content = identity;
    slow.timeoutMs = 1500;
    QElapsedTimer t;
    t.start();
    error.reset();
    const auto late = slow.sendSynchronousRequestWithURL(url(), st(), &error);
    EXPECT_LT(t.elapsed(), 60000) << "bounded";
    EXPECT_TRUE(late) << "the answer that came is kept";

    // No pinned root: nothing is sent.
    ASSERT_TRUE(QFile::remove(box.root + "/protected/PinnedRootCertificate"));
    const int before = int(server->remote().dbRequests().size());
    error.reset();
    EXPECT_FALSE(c.sendSynchronousRequestWithURL(url(), st(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Pinning");
    EXPECT_EQ(server->remote().dbRequests().size(), before);
}

TEST_F(SettingsDatabase, RestFormEncodesEveryValueAndTheServerDecodesThem) {
    QVariantMap read = identity;
    read.insert("operation", "custom");
    const QByteArray body = cx::remote::getHTTPBodyForRestCalls(read, "YW5u/prop", "all", "read", "custom");
    EXPECT_TRUE(body.startsWith("?endpoint=YW5u%2Fprop&data=")) << body.constData();
    host.call([&] { server->remote().setDbContent("all", QJsonArray{QJsonObject{{"lst_exclude", "/a1"}}}); });
    const auto reply = cx::remote::synchronousRestCall(cx::remote::remoteUrl("127.0.0.1", "sub"), body, st(), 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("content").toArray().first().toObject().value("lst_exclude"), "/a1");
    const auto r = server->remote().dbRequests().last();
    EXPECT_EQ(r.endpoint, "YW5u/prop");
    EXPECT_EQ(r.message.value("table"), "all");
    EXPECT_EQ(r.message.value("operation"), "custom");
    EXPECT_EQ(r.message.value("cname"), "ann");
    EXPECT_TRUE(r.message.value("content").toArray().isEmpty());
    // A reply that is not base64 JSON: none.
    EXPECT_FALSE(cx::remote::decodeDbReply("%%%"));
    EXPECT_FALSE(cx::remote::decodeDbReply(QString::fromLatin1(QByteArray("[1]").toBase64())));
}

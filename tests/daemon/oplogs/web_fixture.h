#pragma once
// The maker-server stand-in (and optionally a CONNECT proxy) on a thread of
// their own, in a sandbox with its own path table, for the web-request tests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSslConfiguration>
#include <memory>

#include "common/platform/Plist.h"
#include "daemon/foundation/StringExtensions.h"
#include "standins/maker-server/ConnectProxy.h"
#include "standins/maker-server/MakerServer.h"
#include "standins/maker-server/StandInThread.h"
#include "tests/daemon/foundation/account_sandbox.h"

namespace cx::test {

class WebFixture : public ::testing::Test {
protected:
    void SetUp() override {
        box.setKey("WhitelistedProxySetting", box.root + "/app/WhitelistedProxySetting.plist");
        startServer();
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(savedSsl); }

    // Starts the server (configure(server) runs first) and trusts its root.
    void startServer(const std::function<void(cx::standins::MakerServer&)>& configure = {}) {
        host.call([&] {
            server = new cx::standins::MakerServer;
            if (configure) configure(*server);
            started = server->start();
        });
        host.atExit([this] { delete server; });
        ASSERT_TRUE(started) << "the maker-server stand-in could not start";
        QSslConfiguration conf = savedSsl;
        conf.addCaCertificate(server->certificate());
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    cx::standins::ConnectProxy* startProxy(const QString& user = {}, const QString& password = {}, bool resign = false) {
        cx::standins::ConnectProxy* p = nullptr;
        bool ok = false;
        host.call([&] {
            p = new cx::standins::ConnectProxy;
            if (!user.isNull()) p->requireCredentials(user, password);
            p->setResigning(resign);
            ok = p->start();
        });
        host.atExit([p] { delete p; });
        EXPECT_TRUE(ok) << "the proxy stand-in could not start";
        return p;
    }
    void writeProxySettings(int enable, quint16 port, int authEnable, const QString& user, const QString& password) {
        QVariantMap m{{"ProxyEnable", enable}, {"ProxyAddress", "127.0.0.1"}, {"ProxyPort", QString::number(port)},
                      {"ProxyAuthEnable", authEnable}};
        if (!user.isNull()) m.insert("ProxyUserName", user);
        if (!password.isNull()) m.insert("ProxyPassword", tarvexExtension::encryptedString(password));
        cx::platform::Plist::writeFile(box.root + "/app/ProxySetting.plist", m);
    }
    QString url(const QString& path) const { return server->baseUrl() + path; }
    // Base64 DER of the stand-in's root, as the daemon keeps it pinned.
    QByteArray pinnedRoot() const { return server->certificate().toDer().toBase64(); }

    // A port that accepts connections and never answers.
    quint16 silentPort() {
        silent_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(silent_, 8);
        socklen_t len = sizeof a;
        ::getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    ~WebFixture() override {
        if (silent_ >= 0) ::close(silent_);
    }

    AccountSandbox box;
    QSslConfiguration savedSsl = QSslConfiguration::defaultConfiguration();
    cx::standins::StandInThread host;
    cx::standins::MakerServer* server = nullptr;
    bool started = false;
    int silent_ = -1;
};

}  // namespace cx::test

#include <QElapsedTimer>

#include "daemon/core/CaldrixDaemonController.h"
#include "daemon/core/UserDS.h"
#include "daemon/oplogs/DefaultEncryptionKeyCheck.h"
#include "daemon/oplogs/WebRequestServices.h"
#include "tests/daemon/oplogs/web_fixture.h"

using cx::test::WebFixture;

class ControllerWebRequestsTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        cx::core::SubsystemLinks links;
        links.web = &web;
        controller.setServices(links);
    }
    void TearDown() override {
        controller.setServices({});
        WebFixture::TearDown();
    }
    cx::oplogs::WebRequestServices web;
    UserDS registry;
    CaldrixDaemonController controller{&registry};
};

TEST_F(ControllerWebRequestsTest, NothingIsSentWithoutARequestOrUrl) {
    std::optional<URLError> error = URLError{"untouched", 7, {}};
    EXPECT_FALSE(controller.executeAsynchronousRequesterror(std::nullopt, &error));
    EXPECT_FALSE(controller.executeAsynchronousScripterror(QString(), &error));
    EXPECT_FALSE(controller.executeAsynchronousScriptWithUrlConnectionerrorandRetryRequest(QString(), &error, url("/")));
    EXPECT_EQ(error->domain, "untouched");
    EXPECT_TRUE(server->requests().isEmpty());
}

TEST_F(ControllerWebRequestsTest, TheThreeCallsAnswerThroughTheClient) {
    std::optional<URLError> error;
    URLRequest r;
    r.url = QUrl(url("/status/404"));
    r.timeoutMs = 15000;
    EXPECT_EQ(controller.executeAsynchronousRequesterror(r, &error).value_or("-"), "status 404");
    EXPECT_FALSE(error);
    EXPECT_EQ(controller.executeAsynchronousScripterror(url("/status/200"), &error).value_or("-"), "status 200");

    // The retry request is what is repeated: 500 on the first, then the retry URL answers.
    server->failNext("/caldrix/app/getAppVersionAndSetup", 1);
    const auto body = controller.executeAsynchronousScriptWithUrlConnectionerrorandRetryRequest(
        url("/caldrix/app/getAppVersionAndSetup?appname=a"), &error, url("/status/200"));
    EXPECT_EQ(body.value_or("-"), "status 200");
    EXPECT_EQ(server->requestCount("/caldrix/app/getAppVersionAndSetup"), 1);
}

TEST_F(ControllerWebRequestsTest, AProxyWithoutAuthenticationGetsNoCredentials) {
    auto* proxy = startProxy("pu", "pw");
    writeProxySettings(1, proxy->port(), 0, "pu", "pw");
    std::optional<URLError> error;
    controller.executeAsynchronousScripterror(url("/status/200"), &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(proxy->offers(), 0);

    writeProxySettings(1, proxy->port(), 1, "pu", "pw");
    EXPECT_EQ(controller.executeAsynchronousScripterror(url("/status/200"), &error).value_or("-"), "status 200");
    EXPECT_FALSE(error);
    EXPECT_GE(proxy->offers(), 1);
}

TEST(DefaultEncryptionKeyTest, OnlyTheExactTextDefaultCounts) {
    cx::test::AccountSandbox box;
    box.setKey("DefaultKeyPath", box.root + "/app/%@/DefaultKey.plist");
    const QString plist = box.root + "/app/ann/DefaultKey.plist";
    EXPECT_FALSE(cx::oplogs::isDefaultKeySetForUser("ann"));  // no plist
    QDir().mkpath(box.root + "/app/ann");
    const struct {
        QVariant value;
        bool expected;
    } cases[] = {{"DEFAULT", true}, {"default", false}, {"PRIVATE", false}, {QVariant(), false}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        QVariantMap m{{"other", "DEFAULT"}};
        if (c.value.isValid()) m.insert("ann", c.value);
        cx::platform::Plist::writeFile(plist, m);
        EXPECT_EQ(cx::oplogs::isDefaultKeySetForUser("ann"), c.expected);
    }
    cx::test::AccountSandbox::writeText(plist, "not a plist");
    EXPECT_FALSE(cx::oplogs::isDefaultKeySetForUser("ann"));
    EXPECT_FALSE(cx::oplogs::isDefaultKeySetForUser("../ann"));
}

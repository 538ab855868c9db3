#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "common/platform/Plist.h"
#include "daemon/core/ClientUser.h"
#include "daemon/core/CxUserUtility.h"
#include "daemon/foundation/StringExtensions.h"
#include "tests/daemon/foundation/account_sandbox.h"

using cx::platform::Plist;
using cx::test::AccountSandbox;

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = box.addUser("erin", 63001);
        box.addUser("_svc", 63002);
        box.setConsoleUser("erin");
        base = home + "/.local/share/caldrix";
        QDir().mkpath(base + "/erin@x.com/RunTime");
        for (const QString& d : {base, base + "/erin@x.com", base + "/erin@x.com/RunTime", home + "/.local",
                                 home + "/.local/share"})
            ::chown(QFile::encodeName(d).constData(), 63001, 63001);
    }
    QVariantMap request(const QVariant& user, const QVariant& profile, const QVariant& key) {
        QVariantMap m;
        if (user.isValid()) m.insert("UserName", user);
        if (profile.isValid()) m.insert("profileName", profile);
        if (key.isValid()) m.insert("credentialKey", key);
        return m;
    }
    AccountSandbox box;
    QString home, base;
};

TEST_F(CredentialsTest, RequestsAreCheckedInOrderWithTheirTraceLines) {
    AccountSandbox::writeText(base + "/erin@x.com/RunTime/erin@x.com.data", "enciphered");
    AccountSandbox::writeText(base + "/erin@x.com/RunTime/erin@x.com.edata", "encoded");
    AccountSandbox::writeText(box.root + "/app/erin@x.com/C4Y5L7I5W6P1Y7Q9", "pvt");
    AccountSandbox::writeText(box.root + "/app/erin@x.com/P6R6V5T8Z9Q5V6J5TZFJ", "encpvt");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", "erin", 0)), "enciphered");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", "erin", 1)), "encoded");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", "erin", 2)), "pvt");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", "", 3)), "encpvt");  // console user
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", QVariant(), 1.0)), "encoded");

    struct Case { QVariant req; const char* line; };
    const Case cases[] = {
        {QVariant("text"), " Utility Data:Invalid or empty input dictionary"},
        {QVariantMap(), " Utility Data:Invalid or empty input dictionary"},
        {request(QVariant(), "erin", 0), "Utility Data:  Missing or invalid 'userName'"},
        {request(5, "erin", 0), "Utility Data:  Missing or invalid 'userName'"},
        {request("erin@x.com", "erin", "0"), " Utility Data: Missing or invalid 'Key'"},
        {request("erin@x.com", "nobody-here", 0), "Utility Data: Resolved profile path is empty"},
        {request("erin@x.com", "../erin", 0), "Utility Data: Resolved profile path is empty"},
        {request("erin@x.com", "erin", 4), " Utility Data: Unknown  key 4"},
        {request("erin@x.com", "erin", -1), " Utility Data: Unknown  key -1"},
        {request("../../etc", "erin", 2), " Utility Data: path could not be constructed"},
        {request("frank@x.com", "erin", 0), " Utility Data: File not found"},
    };
    for (const auto& c : cases) {
        QFile::remove(box.root + "/logs/daemon.log");
        EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(c.req), "") << c.line;
        EXPECT_TRUE(box.trace("daemon.log").contains(c.line)) << c.line << " in " << box.trace("daemon.log").toStdString();
    }
    AccountSandbox::writeText(base + "/erin@x.com/RunTime/erin@x.com.data", "\xff\xfe");
    QFile::remove(box.root + "/logs/daemon.log");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", "erin", 0)), "");
    EXPECT_TRUE(box.trace("daemon.log").contains("Utility Data: Failed to read file"));

    box.setConsoleUser("");
    QFile::remove(box.root + "/logs/daemon.log");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(request("erin@x.com", "", 0)), "");
    EXPECT_TRUE(box.trace("daemon.log").contains(" Utility Data: Unable to resolve profile user"));
}

TEST_F(CredentialsTest, SavingWritesPrivateFilesAndAFailedWriteKeepsTheOldOne) {
    const QString data = base + "/erin@x.com/RunTime/erin@x.com.data";
    const QString login = base + "/CxLoginDetails.plist";
    const QVariantMap details{{"Username", "erin@x.com"}, {"Password", "old-scrambled"}, {"EPassword", "ep"}, {"auth", 0}};
    Plist::writeFile(login, details);

    CxUserUtility::saveCredentialsWithPasswordePasswordusernameprofileuserInfoData("pw-cipher", "", "erin@x.com", "erin", details);
    EXPECT_FALSE(QFile::exists(data));
    EXPECT_TRUE(box.trace("appinterface.log").contains("usersupport: key is empty"));

    CxUserUtility::saveCredentialsWithPasswordePasswordusernameprofileuserInfoData("pw-cipher", "ep-text", "erin@x.com", "erin", details);
    EXPECT_EQ(AccountSandbox::readBytes(data), "pw-cipher");
    EXPECT_EQ(AccountSandbox::modeOf(data), 0600);
    EXPECT_EQ(AccountSandbox::ownerOf(data), ::geteuid() == 0 ? 63001 : int(::geteuid()));
    for (const QString& plist : {login, base + "/erin@x.com/CxLoginDetails.plist"}) {
        const QVariantMap m = Plist::readDictionary(plist);
        EXPECT_EQ(m.value("auth").toInt(), 1) << plist.toStdString();
        EXPECT_FALSE(m.contains("Password") || m.contains("EPassword")) << plist.toStdString();
        EXPECT_EQ(AccountSandbox::modeOf(plist), 0600);
    }

    if (::geteuid() == 0) {
        // The user may no longer write the folder: the write fails, the credential stays.
        const QString dir = base + "/erin@x.com/RunTime";
        ::chown(QFile::encodeName(dir).constData(), 0, 0);
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        CxUserUtility::updateCredentialskeyprofileuserName("ZZZ", "EPassword", "erin", "erin@x.com");
        EXPECT_EQ(AccountSandbox::readBytes(data), "pw-cipher");
        EXPECT_EQ(AccountSandbox::readBytes(base + "/erin@x.com/RunTime/erin@x.com.edata"), "ep-text");
        EXPECT_TRUE(box.trace("daemon.log").contains("UserSupportE has not been saved"));
    }
    EXPECT_FALSE(box.allTraces().contains("pw-cipher"));
    EXPECT_FALSE(box.allTraces().contains("ep-text"));
}

TEST_F(CredentialsTest, OlderLoginPlistIsMigratedExactlyOnce) {
    const QString login = base + "/CxLoginDetails.plist";
    const QString account = base + "/erin@x.com/CxLoginDetails.plist";
    const QString sync = base + "/erin@x.com/CxSyncLoginDetails.plist";
    const QString oldForm = tarvexExtension::encryptedString("hunter2");
    const QVariantMap details{{"Username", "erin@x.com"}, {"Password", oldForm}, {"EPassword", "enc-pw"},
                              {"pvtkey", "k"}, {"CaldrixUsername", "erin"}, {"serverName", "srv"}};
    Plist::writeFile(login, details);
    Plist::writeFile(account, details);
    Plist::writeFile(sync, QVariantMap{{"Caldrix password", "x"}, {"Caldrix privateKey", "y"}, {"keep", 1}});
    Plist::writeFile(box.root + "/app/erin@x.com/UserInfo.plist", QVariantMap{{"Password", "p"}, {"accstat", "A"}});

    CxUserUtility::updateUserProfileVulnerableKeys(QString());
    for (const QString& plist : {login, account}) {
        const QVariantMap m = Plist::readDictionary(plist);
        EXPECT_EQ(m.value("auth").toInt(), 1);
        EXPECT_EQ(m.value("serverName").toString(), "srv");
        for (const QString& k : CxUserUtility::sensitiveKeys()) EXPECT_FALSE(m.contains(k)) << k.toStdString();
    }
    EXPECT_EQ(Plist::readDictionary(sync), (QVariantMap{{"keep", 1}}));
    EXPECT_FALSE(Plist::readDictionary(box.root + "/app/erin@x.com/UserInfo.plist").contains("Password"));
    const QString stored = CxUserUtility::getUserCredentialsFromDictionary(
        QVariantMap{{"UserName", "erin@x.com"}, {"profileName", "erin"}, {"credentialKey", 0}});
    EXPECT_EQ(tarvexExtension::newDecryptString(stored), "hunter2");
    EXPECT_EQ(CxUserUtility::getUserCredentialsFromDictionary(
                  QVariantMap{{"UserName", "erin@x.com"}, {"profileName", "erin"}, {"credentialKey", 1}}),
              "enc-pw");
    EXPECT_TRUE(box.trace("daemon.log").contains("Utility Data: completed profile : 'erin'"));

    const QDateTime before = QFileInfo(login).lastModified();
    QThread::msleep(20);
    CxUserUtility::updateUserProfileVulnerableKeys(QString());
    EXPECT_EQ(QFileInfo(login).lastModified(), before);
    EXPECT_FALSE(box.allTraces().contains("hunter2"));
    EXPECT_FALSE(box.allTraces().contains("enc-pw"));
}

TEST_F(CredentialsTest, OlderPasswordFileIsReEnciphered) {
    const QString login = base + "/CxLoginDetails.plist";
    Plist::writeFile(login, QVariantMap{{"Username", "erin@x.com"}, {"auth", 0}});
    Plist::writeFile(base + "/erin@x.com/CxLoginDetails.plist", QVariantMap{{"Username", "erin@x.com"}, {"auth", 0}});
    AccountSandbox::writeText(base + "/erin@x.com/RunTime/erin@x.com.data", tarvexExtension::encryptedString("s3").toUtf8());
    CxUserUtility::updateUserProfileVulnerableKeys("erin");
    EXPECT_EQ(Plist::readDictionary(login).value("auth").toInt(), 1);
    EXPECT_EQ(tarvexExtension::newDecryptString(QString::fromUtf8(
                  AccountSandbox::readBytes(base + "/erin@x.com/RunTime/erin@x.com.data"))),
              "s3");
}

TEST_F(CredentialsTest, RemovingAnAbsentKeyLeavesTheFileAlone) {
    const QString path = box.root + "/app/p.plist";
    Plist::writeFile(path, QVariantMap{{"a", 1}});
    const QDateTime before = QFileInfo(path).lastModified();
    QThread::msleep(20);
    CxUserUtility::removeKeyFromPlistkey(path, "Password");
    EXPECT_EQ(QFileInfo(path).lastModified(), before);
    CxUserUtility::removeKeyFromPlistkey(path, "a");
    EXPECT_TRUE(Plist::readDictionary(path).isEmpty());
}

TEST_F(CredentialsTest, MacUsersArePeopleOnly) {
    const QVariantMap users = CxUserUtility::getMacUsers();
    EXPECT_EQ(users.value(home).toString(), "erin");
    for (const QVariant& v : users) {
        const QString n = v.toString();
        EXPECT_FALSE(n == "root" || n == "daemon" || n == "nobody" || n.startsWith('_')) << n.toStdString();
    }
}

TEST(ClientUserTest, CopyCarriesEverythingButTheSubAccountFlag) {
    ClientUser u;
    u.setUserName("a");
    u.setPort("443");
    u.setEncodedPwd("e");
    u.setZebUser(true);
    u.setIsSubAccount(true);
    const ClientUser c = u.copyWithZone();
    EXPECT_EQ(c.UserName(), "a");
    EXPECT_EQ(c.Port(), "443");
    EXPECT_EQ(c.EncodedPwd(), "e");
    EXPECT_TRUE(c.isZebUser());
    EXPECT_FALSE(c.isSubAccount());
}

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

#include "common/TransportEncoding.h"
#include "common/platform/SecretStore.h"
#include "daemon/foundation/CaldrixUserData.h"
#include "daemon/foundation/SearchData.h"
#include "daemon/foundation/TimerData.h"
#include "daemon/foundation/User.h"
#include "tests/common/platform/pkcs12_fixture.h"
#include "tests/daemon/foundation/account_sandbox.h"

TEST(AccountRecordsTest, SharedUserIsOneRecordWithItsDefaults) {
    User* u = User::sharedUser();
    EXPECT_EQ(u, User::sharedUser());
    EXPECT_TRUE(u->mUnlimtedAccess());
    EXPECT_FALSE(u->keyChainUnlockEnabled());
    u->setUserName("alice@example.com");
    u->setPort("--port=65368");
    EXPECT_EQ(User::sharedUser()->UserName(), "alice@example.com");
    EXPECT_EQ(User::sharedUser()->Port(), "--port=65368");
}

TEST(AccountRecordsTest, TextFieldsAreReadWholeWhileAnotherThreadWrites) {
    User* u = User::sharedUser();
    const QString a(200, 'a'), b(300, 'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) u->setEncodedPwd(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        const QString v = u->EncodedPwd();
        ASSERT_TRUE(v.isEmpty() || v == a || v == b);
    }
    stop = true;
    writer.join();
}

TEST(AccountRecordsTest, CertificateTextIsReadAsHexPairs) {
    User* u = User::sharedUser();
    struct Case { const char* text; QByteArray bytes; };
    const Case cases[] = {{"0aFf", QByteArray("\x0a\xff", 2)}, {"abc", QByteArray("\xab", 1)},
                          {"a", QByteArray()},                {"", QByteArray()},
                          {"zz00", QByteArray()}};
    for (const auto& c : cases) {
        // The stored text is the hexadecimal in the transport encoding.
        u->setCertificateText(cx::transport::encodePerRequirement(QString::fromLatin1(c.text)));
        EXPECT_EQ(u->decodeCertificateData(), c.bytes) << c.text;
    }
}

TEST(AccountRecordsTest, IdentityComesFromProtectedStorageAndIsReleasedPerRequest) {
    cx::test::AccountSandbox box;
    cx::platform::SecretStore store(box.root + "/protected");
    const QByteArray der = cx::test::makePkcs12("caldrix-client", "p12 pass");
    // Provisioned as hexadecimal in the transport encoding.
    ASSERT_TRUE(store.write("ClientCertificate", cx::transport::encodePerRequirement(QString::fromLatin1(der.toHex())).toUtf8()));
    ASSERT_TRUE(store.write("ClientCertificatePassphrase", "p12 pass\n"));
    User* u = User::sharedUser();
    u->SaveCertificateIdentityData();
    auto first = u->getIdentityForCertificate();
    auto second = u->getIdentityForCertificate();
    ASSERT_TRUE(first.data && second.data);
    EXPECT_NE(first.data.get(), second.data.get());
    EXPECT_TRUE(first.keychainPath.isEmpty());  // nothing on disk
    EXPECT_EQ(first.data->certificate.subjectInfo(QSslCertificate::CommonName).value(0), "caldrix-client");
    EXPECT_TRUE(User::clearTempKeychainData(first));
    EXPECT_FALSE(User::clearTempKeychainData(first));
    EXPECT_TRUE(second.data);  // the other request keeps its own

    ASSERT_TRUE(store.write("ClientCertificatePassphrase", "wrong"));
    EXPECT_FALSE(u->getIdentityForCertificate().data);
    EXPECT_TRUE(box.trace("appinterface.log").contains("Failed to import certificate"));
    EXPECT_FALSE(box.allTraces().contains("p12 pass"));
    u->setCertificateText(QString());
}

TEST(AccountRecordsTest, SearchHitIsFilledByKey) {
    SearchData hit;
    EXPECT_TRUE(hit.DataForKey("/Users/a/doc.txt", "fname"));
    EXPECT_TRUE(hit.DataForKey("3", "file_ver"));
    EXPECT_TRUE(hit.DataForKey("-rw-r--r--", "perm"));
    EXPECT_FALSE(hit.DataForKey("x", "unknown"));
    EXPECT_EQ(hit.FilePath(), "/Users/a/doc.txt");
    EXPECT_EQ(hit.FileVersion(), "3");
    EXPECT_EQ(hit.Permissions(), "-rw-r--r--");
    hit.ClearData();
    EXPECT_TRUE(hit.FilePath().isNull());
    EXPECT_TRUE(hit.FileVersion().isNull());
}

TEST(AccountRecordsTest, OperationRecordCarriesItsValues) {
    CaldrixUserData d;
    d.setUserName("bob");
    d.setServerType(3);
    d.setIsSSL(true);
    EXPECT_EQ(d.userName(), "bob");
    EXPECT_EQ(d.serverType(), 3);
    EXPECT_TRUE(d.isSSL());
    EXPECT_FALSE(d.isZebUser());
}

class TimerDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = box.addUser("carol", 61001);
        settings = home + "/.local/share/caldrix/Settings.plist";
        QDir().mkpath(QFileInfo(settings).absolutePath());
        timer.setUsername("carol@example.com");
    }
    void writeEntry(const QVariantMap& entry) {
        cx::platform::Plist::writeFile(settings, QVariantMap{{"carol@example.com", entry}});
    }
    cx::test::AccountSandbox box;
    QString home, settings;
    TimerData timer;
};

TEST_F(TimerDataTest, ReadsSwitchAndCountOfTheAccount) {
    timer.checkForTimerDetails("carol");  // no settings file
    EXPECT_FALSE(timer.isTimerEnabled());
    EXPECT_EQ(timer.timerCount(), 1);

    writeEntry({{"StartBackupTimer", true}, {"StartBackupTimerTextFieldValue", 15}});
    timer.checkForTimerDetails("carol");
    EXPECT_TRUE(timer.isTimerEnabled());
    EXPECT_EQ(timer.timerCount(), 15);

    writeEntry({{"StartBackupTimer", true}});
    timer.checkForTimerDetails("carol");
    EXPECT_EQ(timer.timerCount(), 1);

    writeEntry({{"StartBackupTimer", "NO"}, {"StartBackupTimerTextFieldValue", "20"}});
    timer.setTimerCount(7);
    timer.checkForTimerDetails("carol");
    EXPECT_FALSE(timer.isTimerEnabled());
    EXPECT_EQ(timer.timerCount(), 7);  // only an enabled timer takes the count
}

TEST_F(TimerDataTest, RunningTimerKeepsItsCountAndIsStoppedOnTheMainThread) {
    auto* t = new QTimer;
    t->start(60000);
    timer.setStartBackupTimer(t);
    timer.setTimerCount(4);
    writeEntry({{"StartBackupTimer", true}, {"StartBackupTimerTextFieldValue", 15}});
    timer.checkForTimerDetails("carol");
    EXPECT_EQ(timer.timerCount(), 4);

    QPointer<QTimer> watch(t);
    std::thread([&] { timer.InvalidateTimerData(); }).join();
    EXPECT_EQ(timer.startBackupTimer(), nullptr);
    for (int i = 0; i < 10 && watch; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(watch.isNull());
}

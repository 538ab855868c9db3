#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/foundation/TvLocalizedString.h"

class LocalizedStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(dir.path()));
        cx::foundation::resetLocalizedStringCache();
    }
    void TearDown() override {
        qunsetenv("CALDRIX_RESOURCE_DIR");
        cx::foundation::resetLocalizedStringCache();
    }
    void install(const QVariantMap& table) {
        ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("Localizable.plist"), table));
    }
    QTemporaryDir dir;
};

TEST_F(LocalizedStringTest, AbsentMissingAndPresentKeys) {
    install({{"TCPPortFile", "/run/caldrix/port.plist"}, {"Tmpl", "%@/x/%@"}});
    EXPECT_EQ(TvLocalizedString(QString()), "");
    EXPECT_FALSE(TvLocalizedString(QString()).isNull());
    EXPECT_EQ(TvLocalizedString("NoSuchKey"), "NoSuchKey");
    EXPECT_EQ(TvLocalizedString("TCPPortFile", "ignored comment"), "/run/caldrix/port.plist");
    EXPECT_EQ(TvLocalizedString("Tmpl"), "%@/x/%@");  // never filled by the lookup
}

TEST_F(LocalizedStringTest, TableAddedAfterStartIsReadAtNextLookup) {
    EXPECT_EQ(TvLocalizedString("DaemonTraceFilePath"), "DaemonTraceFilePath");
    install({{"DaemonTraceFilePath", "/var/log/caldrix/daemon.log"}});
    EXPECT_EQ(TvLocalizedString("DaemonTraceFilePath"), "/var/log/caldrix/daemon.log");
    // Once loaded it is cached: a later change of the file is not seen.
    install({{"DaemonTraceFilePath", "/elsewhere"}});
    EXPECT_EQ(TvLocalizedString("DaemonTraceFilePath"), "/var/log/caldrix/daemon.log");
}

TEST_F(LocalizedStringTest, UnreadableTableGivesKeys) {
    QFile f(dir.filePath("Localizable.plist"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("garbage");
    f.close();
    EXPECT_EQ(TvLocalizedString("ApplicationName"), "ApplicationName");
}

// The database key of the daemon's backup-set databases comes from one
// configuration file; anything but a private, well-formed file of the daemon's
// own user is refused and no key is made up.
#include "daemon/enumeration/ControllerEnumerationHost.h"
#include "support/EnumerationFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace cx::enumeration::test;
using cx::enumeration::ConfiguredDatabaseProvider;

namespace {

class DatabaseKey : public ::testing::Test {
protected:
    QString keyPath() const { return sb.table.value("ApplicationRootFolderPath").toString() + "/DatabaseKey"; }
    void write(const QByteArray& text, mode_t mode) {
        QDir().mkpath(QFileInfo(keyPath()).path());
        QFile::remove(keyPath());
        writeText(keyPath(), text);
        ::chmod(QFile::encodeName(keyPath()).constData(), mode);
    }
    Sandbox sb;
};

TEST_F(DatabaseKey, OnlyAPrivateWellFormedFileGivesAKey) {
    struct Case {
        const char* text;
        mode_t mode;
        const char* key;  // nullptr: refused
    };
    const Case cases[] = {
        {"0a1b2c3d", 0600, "0a1b2c3d"},
        {"0a1b2c3d\n", 0400, "0a1b2c3d"},
        {"0a1b2c3d", 0640, nullptr},   // group may read it
        {"0a1b2c3d", 0604, nullptr},   // everybody may read it
        {"0A1B2C3D", 0600, nullptr},   // upper case
        {"0a1b2c3", 0600, nullptr},    // too short
        {"0a1b2c3d4", 0600, nullptr},  // too long
        {"0a1b2c3g", 0600, nullptr},   // not hexadecimal
        {"", 0600, nullptr},
    };
    for (const Case& c : cases) {
        write(c.text, c.mode);
        QString why;
        const QByteArray key = ConfiguredDatabaseProvider::readDatabaseKey(&why);
        if (c.key) {
            EXPECT_EQ(key, QByteArray(c.key)) << c.text;
        } else {
            EXPECT_TRUE(key.isEmpty()) << c.text << " mode " << std::oct << c.mode;
            EXPECT_FALSE(why.isEmpty()) << c.text;
        }
    }
}

TEST_F(DatabaseKey, MissingFileOrALinkGivesNoKey) {
    QString why;
    QFile::remove(keyPath());
    EXPECT_TRUE(ConfiguredDatabaseProvider::readDatabaseKey(&why).isEmpty());
    EXPECT_TRUE(why.contains("no database key file")) << why.toStdString();

    const QString real = sb.root + "/elsewhere-key";
    writeText(real, "0a1b2c3d");
    ::chmod(QFile::encodeName(real).constData(), 0600);
    QDir().mkpath(QFileInfo(keyPath()).path());
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(keyPath()).constData()), 0);
    EXPECT_TRUE(ConfiguredDatabaseProvider::readDatabaseKey(&why).isEmpty());
}

TEST_F(DatabaseKey, NoKeyMeansNoDatabaseAndAUnsafeNameNeverReachesTheDisk) {
    sb.table.insert("LDB_NEW_Folder", "%@/.local/share/caldrix/%@/LDB");
    sb.writeTable();
    ConfiguredDatabaseProvider provider([](const QString&) { return 3; },
                                        [](const QString&, const QString&, const QString&) { return false; });
    QFile::remove(keyPath());
    EXPECT_EQ(provider.databaseFor("acct", "alice"), nullptr);
    write("0a1b2c3d", 0600);
    EXPECT_EQ(provider.databaseFor("../acct", "alice"), nullptr);
    EXPECT_EQ(provider.databaseFor("acct", "../alice"), nullptr);
    auto* db = provider.databaseFor("acct", "alice");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(provider.databaseFor("acct", "alice"), db) << "one controller per user and profile";
}

}  // namespace

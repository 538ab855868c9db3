// Server folder names of computer names, and the private key's store and
// session file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "daemon/foundation/StringExtensions.h"
#include "daemon/scheduler/RemoteFolderAndKeys.h"

namespace s = cx::scheduler;

namespace {

TEST(RemoteFolderName, ComputerNamesBecomeServerFolderNames) {
    struct {
        const char* name;
        const char* folder;
    } cases[] = {
        {"Work\u2019s Laptop (2)", "WorksLaptop"},
        {"(2)", ""},
        {"$%^&*()[]?;<> '", ""},
        {"--ann's mac--", "annsmac"},
        {"\u00a9Studio\u00ae", "Studio"},
        {"Büro-PC", "Büro-PC"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s::getRemoteFolderName(QString::fromUtf8(c.name)), QString::fromUtf8(c.folder)) << c.name;
}

class PrivateKey : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the store is root's";
        root = dir.path() + "/root";
        QDir().mkpath(root + "/ann");
    }
    void writeStore(const QString& name, const QString& key, int mode) {
        const QString p = root + "/ann/" + name;
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(tarvexExtension::encryptedString(key).toUtf8());
        f.close();
        ::chmod(QFile::encodeName(p).constData(), mode);
    }
    QTemporaryDir dir;
    QString root;
};

TEST_F(PrivateKey, TheStoreIsReadAndKeptRootOnly) {
    writeStore("C4Y5L7I5W6P1Y7Q9", "plain key", 0644);
    auto r = s::privateKeyValueForUser("ann", root, dir.path() + "/EncKey");
    EXPECT_EQ(r.key, "plain key");
    EXPECT_FALSE(r.encoded);
    struct stat st {};
    ::stat(QFile::encodeName(root + "/ann/C4Y5L7I5W6P1Y7Q9").constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The encoded store is used once its marker exists.
    writeStore("P6R6V5T8Z9Q5V6J5TZFJ", "encoded key", 0600);
    QFile(dir.path() + "/EncKeyENCL").open(QIODevice::WriteOnly);
    r = s::privateKeyValueForUser("ann", root, dir.path() + "/EncKey");
    EXPECT_EQ(r.key, "encoded key");
    EXPECT_TRUE(r.encoded);
}

TEST_F(PrivateKey, MissingForeignOrLinkedStoresGiveAClearError) {
    auto r = s::privateKeyValueForUser("ann", root, {});
    EXPECT_TRUE(r.key.isEmpty());
    EXPECT_TRUE(r.error.contains("missing")) << r.error.toStdString();
    writeStore("C4Y5L7I5W6P1Y7Q9", "k", 0600);
    ::chown(QFile::encodeName(root + "/ann/C4Y5L7I5W6P1Y7Q9").constData(), 61001, 61001);
    r = s::privateKeyValueForUser("ann", root, {});
    EXPECT_TRUE(r.key.isEmpty());
    EXPECT_FALSE(r.error.isEmpty());
    QFile::remove(root + "/ann/C4Y5L7I5W6P1Y7Q9");
    writeStore("../elsewhere", "k", 0600);
    ASSERT_TRUE(QFile::link(root + "/elsewhere", root + "/ann/C4Y5L7I5W6P1Y7Q9"));
    EXPECT_TRUE(s::privateKeyValueForUser("ann", root, {}).key.isEmpty());
    EXPECT_FALSE(s::privateKeyValueForUser("../x", root, {}).error.isEmpty());
}

TEST_F(PrivateKey, SessionFileIsRootOnlyAndRemovedAfterUse) {
    writeStore("C4Y5L7I5W6P1Y7Q9", "the key", 0600);
    const QString folder = dir.path() + "/user";
    const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7));
    QString first;
    {
        s::PrivateKeySessionFile a("ann", root, {}, folder, now);
        s::PrivateKeySessionFile b("ann", root, {}, folder, now);  // same second: another name
        ASSERT_TRUE(a.ok()) << a.error().toStdString();
        ASSERT_TRUE(b.ok());
        first = a.path();
        EXPECT_EQ(a.path(), folder + "/2026-03-04-05-06-07_k.txt");
        EXPECT_NE(a.path(), b.path());
        QFile f(a.path());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "the key");
        struct stat st {};
        ::stat(QFile::encodeName(a.path()).constData(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    QFile::remove(root + "/ann/C4Y5L7I5W6P1Y7Q9");
    s::PrivateKeySessionFile none("ann", root, {}, folder, now);
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(none.error().contains("missing"));
}

}  // namespace

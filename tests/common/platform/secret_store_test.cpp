#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/Pkcs12Identity.h"
#include "common/platform/SecretStore.h"
#include "tests/common/platform/pkcs12_fixture.h"

using cx::platform::SecretStore;

namespace {
int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
void writeRaw(const QString& path, const QByteArray& bytes, int mode) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}
}  // namespace

TEST(SecretStoreTest, WritesPrivateFilesInAPrivateFolder) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("deep/protected");
    SecretStore store(folder);
    ASSERT_TRUE(store.write("key", "s3cret\n"));
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder + "/key"), 0600);
    EXPECT_EQ(*store.read("key"), "s3cret\n");
    EXPECT_EQ(*store.readText("key"), "s3cret");
    ASSERT_TRUE(store.write("key", "next"));
    EXPECT_EQ(*store.read("key"), "next");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);  // no temporary left over
}

TEST(SecretStoreTest, RefusesSecretsOthersCouldReadOrRedirect) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("protected");
    SecretStore store(folder);
    ASSERT_TRUE(store.write("good", "x"));
    writeRaw(folder + "/open", "y", 0644);
    QString error;
    EXPECT_FALSE(store.read("open", &error));
    EXPECT_FALSE(error.isEmpty());
    writeRaw(dir.filePath("elsewhere"), "z", 0600);
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("elsewhere")).constData(),
                        QFile::encodeName(folder + "/link").constData()), 0);
    EXPECT_FALSE(store.read("link"));
    for (const QString bad : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(store.read(bad)) << bad.toStdString();
        EXPECT_FALSE(store.write(bad, "v")) << bad.toStdString();
    }
    // A folder that others can enter is tightened before use.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    EXPECT_TRUE(store.read("good"));
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_FALSE(SecretStore("relative/folder").write("k", "v"));
}

TEST(SecretStoreTest, ReadOrCreateMakesOneValueOnce) {
    QTemporaryDir dir;
    SecretStore store(dir.filePath("p"));
    int calls = 0;
    auto make = [&] { ++calls; return cx::platform::randomText(24).toUtf8(); };
    const auto first = store.readOrCreate("suffix", make);
    const auto second = store.readOrCreate("suffix", make);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(modeOf(dir.filePath("p/suffix")), 0600);
    EXPECT_FALSE(store.readOrCreate("empty", [] { return QByteArray(); }));
}

TEST(SecretStoreTest, RandomTextsUseTheAlphabetAndDiffer) {
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString t = cx::platform::randomText(32);
        ASSERT_EQ(t.size(), 32);
        for (QChar c : t) ASSERT_TRUE(c.isLetterOrNumber() && c.unicode() < 128);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50);
    EXPECT_EQ(cx::platform::randomText(40, "ab").count('c'), 0);
    EXPECT_EQ(cx::platform::randomText(40, "a"), QString(40, 'a'));
}

TEST(Pkcs12IdentityTest, ParsesInMemoryAndRejectsWrongPassphrase) {
    const QByteArray der = cx::test::makePkcs12("client.example", "pass phrase");
    const auto id = cx::platform::Pkcs12Identity::fromPkcs12(der, "pass phrase");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->certificate.subjectInfo(QSslCertificate::CommonName).value(0), "client.example");
    EXPECT_EQ(id->privateKey.algorithm(), QSsl::Ec);
    QSslConfiguration conf;
    id->applyTo(conf);
    EXPECT_EQ(conf.localCertificate(), id->certificate);

    QString error;
    EXPECT_FALSE(cx::platform::Pkcs12Identity::fromPkcs12(der, "wrong", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(cx::platform::Pkcs12Identity::fromPkcs12(der.left(der.size() / 2), "pass phrase"));
    EXPECT_FALSE(cx::platform::Pkcs12Identity::fromPkcs12(QByteArray(), "pass phrase"));
}

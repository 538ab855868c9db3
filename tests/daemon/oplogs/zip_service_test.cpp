#include <gtest/gtest.h>

#include <minizip/unzip.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include "daemon/oplogs/ZipService.h"

namespace {
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
// Entry name -> content of every entry of a zip file.
QMap<QString, QByteArray> entries(const QString& zip) {
    QMap<QString, QByteArray> out;
    unzFile uf = unzOpen64(QFile::encodeName(zip).constData());
    if (!uf) return out;
    for (int r = unzGoToFirstFile(uf); r == UNZ_OK; r = unzGoToNextFile(uf)) {
        char name[1024];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        QByteArray data;
        if (unzOpenCurrentFile(uf) == UNZ_OK) {
            char buf[4096];
            int n = 0;
            while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) data.append(buf, n);
            unzCloseCurrentFile(uf);
        }
        out.insert(QString::fromUtf8(name), data);
    }
    unzClose(uf);
    return out;
}
}  // namespace

TEST(ZipServiceTest, ZipsTheFolderWithoutFollowingLinksAndReplacesTheDestination) {
    QTemporaryDir dir;
    const QString src = dir.path() + "/Logs";
    write(src + "/a.txt", "alpha");
    write(src + "/sub/b.log", QByteArray(200000, 'b'));
    QDir().mkpath(src + "/empty");
    write(dir.path() + "/secret.txt", "do not pack");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + "/secret.txt").constData(),
                        QFile::encodeName(src + "/link.txt").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path()).constData(), QFile::encodeName(src + "/up").constData()), 0);
    const QString dest = dir.path() + "/out.zip";
    write(dest, "old content");

    std::optional<ZipError> error;
    const auto result = ZipService::createZipFromURLtoDestinationURLerror(src, dest, &error);
    ASSERT_TRUE(result) << error->description.toStdString();
    EXPECT_FALSE(error);
    const auto e = entries(dest);
    EXPECT_EQ(e.value("Logs/a.txt"), "alpha");
    EXPECT_EQ(e.value("Logs/sub/b.log"), QByteArray(200000, 'b'));
    EXPECT_TRUE(e.contains("Logs/empty/"));
    for (const QString& k : e.keys()) {
        EXPECT_FALSE(k.contains("link.txt")) << k.toStdString();
        EXPECT_FALSE(k.startsWith("Logs/up")) << k.toStdString();
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QStringList() << ".out.zip.*", QDir::Hidden | QDir::Files).size(), 0);
}

TEST(ZipServiceTest, BadSourcesAndALinkedDestination) {
    QTemporaryDir dir;
    write(dir.path() + "/file.txt", "x");
    for (const QString& src : {dir.path() + "/file.txt", dir.path() + "/missing"}) {
        std::optional<ZipError> error;
        EXPECT_FALSE(ZipService::createZipFromURLtoDestinationURLerror(src, dir.path() + "/o.zip", &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "CreateZipErrorDomain");
        EXPECT_EQ(error->code, 0);
        EXPECT_EQ(error->description, "URL is not a directory: file://" + src);
        EXPECT_FALSE(QFile::exists(dir.path() + "/o.zip"));
    }
    // A destination that is a link: the link is replaced, its target untouched.
    write(dir.path() + "/src/a.txt", "a");
    write(dir.path() + "/target.txt", "keep me");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + "/target.txt").constData(),
                        QFile::encodeName(dir.path() + "/linked.zip").constData()), 0);
    std::optional<ZipError> error;
    ASSERT_TRUE(ZipService::createZipFromURLtoDestinationURLerror(dir.path() + "/src", dir.path() + "/linked.zip", &error));
    QFile t(dir.path() + "/target.txt");
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), "keep me");
    EXPECT_FALSE(QFileInfo(dir.path() + "/linked.zip").isSymLink());
    EXPECT_EQ(entries(dir.path() + "/linked.zip").value("src/a.txt"), "a");
    // A source that is a link to a folder is not followed.
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + "/src").constData(),
                        QFile::encodeName(dir.path() + "/srclink").constData()), 0);
    EXPECT_FALSE(ZipService::createZipFromURLtoDestinationURLerror(dir.path() + "/srclink", dir.path() + "/p.zip", &error));
}

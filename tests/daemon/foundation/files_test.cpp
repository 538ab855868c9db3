#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "common/platform/Volumes.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+Files.h"
#include "daemon/foundation/TvUtility+Formatting.h"
#include "tests/common/platform/FakeSystem.h"

using namespace TvUtility;

namespace {

void writeBytes(const QString& path, qsizetype n, char c = 'x') {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(n, c));
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        cx::foundation::setSizeWalkPauseMicroseconds(0);
    }
    void TearDown() override { cx::foundation::setSizeWalkPauseMicroseconds(10000); }
    QString p(const QString& rel) const { return dir.filePath(rel); }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(FilesTest, TypeTests) {
    writeBytes(p("plain.txt"), 3);
    QDir().mkpath(p("Tool.app/Contents"));
    QDir().mkpath(p("folder"));
    struct {
        const char* rel;
        bool exists, isDir, isMacDir;
    } cases[] = {
        {"plain.txt", true, false, true},
        {"Tool.app", true, true, true},
        {"folder", true, true, false},
        {"missing", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isFileExists(p(c.rel)), c.exists) << c.rel;
        EXPECT_EQ(isDirectory(p(c.rel)), c.isDir) << c.rel;
        EXPECT_EQ(isMacDirectory(p(c.rel)), c.isMacDir) << c.rel;
    }
    EXPECT_FALSE(isFileExistsForAutoSync(""));
    EXPECT_TRUE(isEmptyFolder(p("folder")));
    EXPECT_FALSE(isEmptyFolder(p("Tool.app")));
    EXPECT_TRUE(isEmptyFolder(p("missing")));
    EXPECT_TRUE(isWritableFileAtPath(p("plain.txt")));
    EXPECT_TRUE(hasReadPermissionForFile(p("plain.txt")));
    EXPECT_TRUE(hasReadPermissionForFile("single"));
    if (geteuid() != 0) {
        QDir().mkpath(p("locked/inner"));
        QFile::setPermissions(p("locked"), QFileDevice::WriteOwner);
        EXPECT_FALSE(hasReadPermissionForFile(p("locked/inner/file")));
        QFile::setPermissions(p("locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

TEST_F(FilesTest, ExtensionTestsIgnoreCase) {
    EXPECT_TRUE(isSupportedImage("/a/B.JPEG"));
    EXPECT_TRUE(isSupportedImage("/a/b.psd"));
    EXPECT_FALSE(isSupportedImage("/a/b.mov"));
    EXPECT_FALSE(isSupportedImage("/a/noext"));
    EXPECT_TRUE(isSupportedImageFileisVideoFile("/a/B.MP4", true));
    EXPECT_FALSE(isSupportedImageFileisVideoFile("/a/B.MP4", false));
    EXPECT_FALSE(isSupportedImageFileisVideoFile("/a/b.psd", false));  // thumbnails of the short list only
    EXPECT_TRUE(isSupportedImageFilewithExtensions("/a/X.HEIC", QSet<QString>{"heic"}));
    EXPECT_FALSE(isSupportedImageFilewithExtensions("/a/x.heic", std::nullopt));
}

TEST_F(FilesTest, RemovalAndUndeletableNames) {
    QStringList l{"/a/plain.name.txt", "/a/x=1", "/a/../etc", "/a/./b", "semi;colon", "/ok/file"};
    filterUndeletableFiles(l);
    EXPECT_EQ(l, (QStringList{"/a/plain.name.txt", "/ok/file"}));

    writeBytes(p("tree/a/b/c.txt"), 1);
    removeFolder(p("tree"));
    EXPECT_FALSE(isFileExists(p("tree")));
    writeBytes(p("f.txt"), 1);
    removeFile(p("f.txt"));
    EXPECT_FALSE(isFileExists(p("f.txt")));
    removeFile(p("f.txt"));  // missing: ignored

    // "." and ".." are never removed, even when they name real folders.
    writeBytes(p("cwd/keep.txt"), 1);
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(p("cwd")));
    removeFolder(".");
    removeFolder("..");
    QDir::setCurrent(old);
    EXPECT_TRUE(isFileExists(p("cwd/keep.txt")));
}

TEST_F(FilesTest, FastAttributesAndRangeReads) {
    writeBytes(p("ten.bin"), 10);
    QFile::link(p("ten.bin"), p("link"));
    EXPECT_EQ(fastFileSize(p("ten.bin")), 10u);
    EXPECT_EQ(fastFileSize(p("link")), static_cast<quint64>(p("ten.bin").toUtf8().size()));  // the link itself
    EXPECT_EQ(fastFileSize(""), 0u);
    EXPECT_EQ(getRegularFileSize(p("link")), 10u);
    EXPECT_EQ(getRegularFileSize(dir.path()), 0u);
    const QVariantMap a = fastAttributesAtPath(p("ten.bin"));
    EXPECT_EQ(a.size(), 2);
    EXPECT_EQ(a[kFileSizeAttribute].toLongLong(), 10);
    EXPECT_EQ(a[kFileModificationDateAttribute].toDateTime().toSecsSinceEpoch(),
              getFileLMDEpochTimeWithStat(p("ten.bin")));
    EXPECT_TRUE(fastAttributesAtPath(p("missing")).isEmpty());
    EXPECT_FALSE(fastFileLMD(p("missing")).isValid());
    EXPECT_EQ(getFileLMDEpochTimeWithStat(p("missing")), 0);

    QFile f(p("abc"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abcdef");
    f.close();
    EXPECT_EQ(dataWithContentsOfFilewithSize(p("abc"), 3).value(), "abc");
    EXPECT_EQ(dataWithContentsOfFilewithSize(p("abc"), 100).value(), "abcdef");
    EXPECT_EQ(dataWithContentsOfFileatOffsetwithSize(p("abc"), 4, 100).value(), "ef");
    EXPECT_EQ(dataWithContentsOfFileatOffsetwithSize(p("abc"), 40, 1ULL << 62).value(), "");
    EXPECT_FALSE(dataWithContentsOfFilewithSize(p("missing"), 3).has_value());
}

TEST_F(FilesTest, FolderSizesAndExclusions) {
    writeBytes(p("set/a.txt"), 100);
    writeBytes(p("set/sub/b.txt"), 1000);
    writeBytes(p("set/.hidden/c.txt"), 10000);
    writeBytes(p("set/skip/d.txt"), 100000);
    QFile::link(p("set/sub/b.txt"), p("set/link"));
    const quint64 linkLen = static_cast<quint64>(p("set/sub/b.txt").toUtf8().size());

    EXPECT_EQ(fastFolderSizeAtPath(p("set")), 111100u + linkLen);
    EXPECT_EQ(getFolderSize(p("set")).toULongLong(), 111100u + linkLen);
    EXPECT_EQ(calculateSizeOfFile(p("set")).toULongLong(), 111100u + linkLen);
    EXPECT_EQ(calculateSizeOfFile(p("set/link")).toULongLong(), 1000u);  // a file: links resolved
    EXPECT_FALSE(getFolderSize(p("missing")).isValid());
    EXPECT_EQ(calculateTotalSizeInArray({p("set/sub"), p("set/a.txt"), p("missing")}), 1100u);

    quint64 total = 0, free = 0;
    ASSERT_TRUE(cx::platform::Volumes::fileSystemSize("/", &total, &free));
    const quint64 rootSize = getFolderSize("/").toULongLong();
    EXPECT_NEAR(static_cast<double>(rootSize), static_cast<double>(total - free), 64.0 * 1024 * 1024);

    QVariantMap userEntry{
        {kUserSpecifiedExclusionKey, QVariantMap{{p("set/skip"), true}, {p("set/sub"), false}}},
        {kDefaultExclusionKey, QVariantMap{{p("set/a.txt"), true}, {p("set/.hidden"), true}}},
        {kPropagatedFilesExclusionKey, QVariantMap{{p("set/sub/b.txt"), false}}},
        {kEnableExcludeHiddenFilesKey, true},
    };
    const QVariantMap dict{{"acct", userEntry}};
    EXPECT_EQ(totalSizeOfUserExclusionForUserwithExcludedDictionary("acct", dict), 100000u);
    EXPECT_EQ(totalSizeOfDefaultExclusionForUserwithExcludedDictionary("acct", dict), 10100u);
    EXPECT_EQ(totalSizeOfPropgatedExclusionForUserwithExcludedDictionary("acct", dict), 0u);
    EXPECT_EQ(totalSizeOfUserExclusionForUserwithExcludedDictionary(QString(), dict), 0u);
    EXPECT_EQ(totalSizeOfUserExclusionForUserwithExcludedDictionary("other", dict), 0u);

    // Excluded folder and hidden folder left out: 100 + 1000 + the link.
    EXPECT_EQ(calculateSizeOfFileforUserwithExcludedDictionary(p("set"), "acct", dict),
              formatedFileSizeAsString(QVariant::fromValue<quint64>(1100 + linkLen)));
    EXPECT_TRUE(shouldExcludeUserFileuserDictionary(p("set/skipper"), userEntry));  // plain text prefix
    EXPECT_FALSE(shouldExcludeUserFileuserDictionary(p("set/sub/x"), userEntry));
    EXPECT_FALSE(shouldExcludeHiddenFileuserDictionary("/a/.b/c", QVariantMap{}));
}

TEST_F(FilesTest, ParentVolumeAndLoginDetailsPath) {
    cx::test::FakeSystem sys;
    sys.mount(sys.media() + "/Disk", "ext4", "/dev/sdb1");
    EXPECT_TRUE(isParentVolumeExistsForPath(sys.media() + "/Disk/deep/file"));
    EXPECT_FALSE(isParentVolumeExistsForPath(sys.media() + "/Gone/deep/file"));
    EXPECT_TRUE(isParentVolumeExistsForPath("/home/nobody/file"));

    QTemporaryDir res;
    qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res.path()));
    qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(res.filePath("passwd")));
    cx::test::FakeSystem::write(res.filePath("passwd"), "alice:x:1000:1000::/srv/homes/alice:/bin/sh\n");
    cx::platform::Plist::writeFile(res.filePath("Localizable.plist"),
                                   QVariantMap{{"LastUserLoginDetailsFilePath", "%@/.config/caldrix//x/../CxLoginDetails.plist"}});
    cx::foundation::resetLocalizedStringCache();
    EXPECT_EQ(pathForApplicationFile("alice"), "/srv/homes/alice/.config/caldrix/CxLoginDetails.plist");
    EXPECT_EQ(pathForApplicationFile(""), "");
    qunsetenv("CALDRIX_RESOURCE_DIR");
    qunsetenv("CALDRIX_PASSWD_FILE");
    cx::foundation::resetLocalizedStringCache();
}

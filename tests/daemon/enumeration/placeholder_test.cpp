// Cloud placeholders: the extended attribute is asked only of files that keep
// no data on this disk, and such a file with the attribute is still left out.
#include "daemon/enumeration/ExclusionRules.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using cx::enumeration::ExclusionRules;

namespace {

TEST(PlaceholderTest, OnlyFilesWithoutLocalDataAreAskedAndThePlaceholderStaysExcluded) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        bool withData, marked, excluded;
    };
    const Case cases[] = {
        {"online-only placeholder", false, true, true},
        {"sparse file without the mark", false, false, false},
        {"file with its content here", true, true, false},
        {"ordinary file", true, false, false},
    };
    ExclusionRules rules(ExclusionRules::Variant::Enumeration);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray path = QFile::encodeName(dir.path() + "/" + c.name);
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        if (c.withData) ASSERT_EQ(::write(fd, "content", 7), 7);
        else ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);  // a size but no blocks
        ::close(fd);
        if (c.marked && ::lsetxattr(path.constData(), "user.com.dropbox.placeholder", "1", 1, 0) != 0) {
            if (errno == ENOTSUP || errno == EPERM) GTEST_SKIP() << "no user extended attributes on this file system";
            FAIL() << "setting the attribute failed: " << errno;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(path.constData(), &st), 0);
        EXPECT_EQ(ExclusionRules::mayBeCloudPlaceholder(st), !c.withData);
        EXPECT_EQ(rules.shouldExcludeSymbolicLink(QString::fromUtf8(path), &st), c.excluded);
        EXPECT_EQ(rules.shouldExcludeSymbolicLink(QString::fromUtf8(path)), c.excluded);
    }
}

}  // namespace

// Giving a folder's tree to a user can leave chosen folders (and all below
// them) as they are: the daemon's own database folders inside a user folder
// must stay the daemon's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/NoFollowFs.h"

namespace {

uid_t ownerOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

TEST(NoFollowChown, FoldersTheCallerKeepsAreNeitherChangedNorEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString r = dir.path();
    for (const char* d : {"/acct/LDB", "/acct/Docs/LDB", "/acct/other"}) ASSERT_TRUE(QDir().mkpath(r + d));
    for (const char* f : {"/acct/LDB/db.tv", "/acct/Docs/LDB/note.txt", "/acct/other/a.txt", "/acct/top.txt"})
        ASSERT_TRUE(QFile(r + f).open(QIODevice::WriteOnly));
    // A folder of the same name the daemon does not own is the user's like the rest.
    ASSERT_EQ(::chown(QFile::encodeName(r + "/acct/Docs/LDB").constData(), 61077, 61077), 0);

    const int fd = cx::platform::openFolderNoFollow(r + "/acct");
    ASSERT_GE(fd, 0);
    const uid_t self = ::geteuid();
    const auto change = cx::platform::chownTreeAt(fd, 61077, 61077, [self](const char* name, const struct stat& st) {
        return st.st_uid == self && QByteArray(name) == "LDB";
    });
    ::close(fd);
    EXPECT_TRUE(change.ok);

    const struct {
        const char* path;
        uid_t owner;
    } cases[] = {
        {"/acct/LDB", self},           {"/acct/LDB/db.tv", self},        // kept, not entered
        {"/acct/Docs", 61077},         {"/acct/Docs/LDB", 61077},        // not the daemon's: given
        {"/acct/Docs/LDB/note.txt", 61077}, {"/acct/other", 61077},
        {"/acct/other/a.txt", 61077},  {"/acct/top.txt", 61077},
    };
    for (const auto& c : cases) EXPECT_EQ(ownerOf(r + c.path), c.owner) << c.path;
}

}  // namespace

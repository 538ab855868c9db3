#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/AtomicFile.h"

using cx::platform::FileAccess;
using cx::platform::writeFileAtomically;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

struct stat lstatOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

// Every name in the folder: a failed or finished write leaves no temporary file behind.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

TEST(AtomicFile, ReplacesTheWholeContentWithTheModeAsked) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("state.plist");
    struct Case {
        QByteArray old;  // empty: no file before
        QByteArray bytes;
        int mode;
        mode_t expected;
    };
    const Case cases[] = {
        {"", "first", 0600, 0600},
        {"a much longer old text that must not leave a tail", "short", 0644, 0644},
        {"old", "", 0640, 0640},
        {"old", QByteArray(1 << 20, 'x'), -1, 0644},
        {"old", QByteArray("\0bin\0ary", 8), 0600, 0600},
    };
    for (const auto& c : cases) {
        QFile::remove(path);
        if (!c.old.isEmpty()) put(path, c.old);
        QString error;
        ASSERT_TRUE(writeFileAtomically(path, c.bytes, FileAccess{c.mode, {}, {}}, &error)) << error.toStdString();
        EXPECT_EQ(readAll(path), c.bytes);
        const struct stat st = lstatOf(path);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.mode;
        EXPECT_EQ(entries(dir.path()), QStringList{"state.plist"});
    }
}

TEST(AtomicFile, SetsTheOwnerAskedBeforeTheFileAppears) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("owned");
    // Root hands the file to another account; anyone else can at least name itself.
    const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
    QString error;
    ASSERT_TRUE(writeFileAtomically(path, "x", FileAccess{0640, uid, gid}, &error)) << error.toStdString();
    const struct stat st = lstatOf(path);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("record");
    const QByteArray old = "the old record";
    put(path, old);
    ::chmod(QFile::encodeName(path).constData(), 0600);

    // The disk "fills up" half way: writes past the size limit fail with EFBIG.
    {
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        QString error;
        const bool ok = writeFileAtomically(path, QByteArray(64 * 1024, 'n'), FileAccess{0644, {}, {}}, &error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(readAll(path), old);
    EXPECT_EQ(lstatOf(path).st_mode & 07777, 0600u);
    EXPECT_EQ(entries(dir.path()), QStringList{"record"});

    // Other failures: the target cannot be replaced, a missing folder, a relative path.
    const QString folderTarget = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folderTarget));
    put(folderTarget + "/inside", "kept");
    for (const QString& bad : {folderTarget, dir.filePath("missing/record"), QStringLiteral("record")}) {
        QString error;
        EXPECT_FALSE(writeFileAtomically(bad, "new", FileAccess{0644, {}, {}}, &error)) << bad.toStdString();
        EXPECT_FALSE(error.isEmpty()) << bad.toStdString();
    }
    EXPECT_EQ(readAll(folderTarget + "/inside"), QByteArray("kept"));
    EXPECT_EQ(entries(dir.path()), (QStringList{"folder", "record"}));
    EXPECT_FALSE(QFile::exists(QDir::current().filePath("record")));
}

TEST(AtomicFile, ASymlinkAtThePathIsReplacedNotFollowed) {
    QTemporaryDir dir, elsewhere;
    ASSERT_TRUE(dir.isValid() && elsewhere.isValid());
    const QString victim = elsewhere.filePath("victim");
    put(victim, "someone else's file");
    struct Case {
        const char* name;
        QString target;  // where the planted link points
    };
    const Case cases[] = {
        {"to-file", victim},
        {"dangling", elsewhere.filePath("not-yet")},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(c.name);
        ASSERT_EQ(::symlink(QFile::encodeName(c.target).constData(), QFile::encodeName(path).constData()), 0);
        ASSERT_TRUE(writeFileAtomically(path, "ours", 0600)) << c.name;
        EXPECT_TRUE(S_ISREG(lstatOf(path).st_mode)) << c.name;
        EXPECT_EQ(readAll(path), QByteArray("ours"));
    }
    EXPECT_EQ(readAll(victim), QByteArray("someone else's file"));
    EXPECT_EQ(entries(elsewhere.path()), QStringList{"victim"});
}

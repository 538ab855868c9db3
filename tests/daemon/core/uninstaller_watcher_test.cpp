// The uninstaller watcher: moving the installed folder into a user's trash
// starts the uninstaller once with its hand-off files; a rename in place, a
// move elsewhere or another folder's move start nothing; an uninstaller that
// others could have changed is never run as root.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "daemon/core/UninstallerWatcher.h"

using cx::core::UninstallerSettings;
using cx::core::UninstallerWatcher;

namespace {

class Uninstaller : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the trust checks need root-owned folders";
        // Below root's home: every folder above is root's and closed to others (unlike /tmp).
        dir = std::make_unique<QTemporaryDir>(QDir::homePath() + "/cx-uninstaller-XXXXXX");
        ASSERT_TRUE(dir->isValid());
        ::chmod(QFile::encodeName(dir->path()).constData(), 0755);
        s.installFolder = dir->filePath("apps/Caldrix Backup");
        s.supportFolder = dir->filePath("support");
        s.applicationName = "Caldrix";
        s.fullName = "Caldrix Backup";
        s.trashFolders << dir->filePath("home/ann/.local/share/Trash/files");
        for (const QString& f : {s.installFolder, s.supportFolder, s.trashFolders.first(), dir->filePath("elsewhere")})
            QDir().mkpath(f);
        QFile u(s.uninstallerSource());
        ASSERT_TRUE(u.open(QIODevice::WriteOnly));
        u.write("#!/bin/sh\nexit 0\n");
        u.close();
        ::chmod(QFile::encodeName(s.uninstallerSource()).constData(), 0755);
        cx::core::moveCaldrixAppUninstaller(s);
    }
    static bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        for (QDeadlineTimer t(ms); !t.hasExpired();) {
            if (done()) return true;
            std::this_thread::yield();
        }
        return done();
    }
    static bool rename(const QString& from, const QString& to) {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    }

    std::unique_ptr<QTemporaryDir> dir;
    UninstallerSettings s;
};

}  // namespace

TEST_F(Uninstaller, MovingTheInstallFolderIntoATrashStartsTheUninstallerOnce) {
    ASSERT_TRUE(QFileInfo::exists(s.uninstallerCopy()));
    std::atomic<int> moves{0};
    UninstallerWatcher w(s, [&] { ++moves; });
    ASSERT_TRUE(w.start());
    // A rename in place and a move elsewhere start nothing.
    ASSERT_TRUE(rename(s.installFolder, dir->filePath("apps/Renamed")));
    ASSERT_TRUE(rename(dir->filePath("apps/Renamed"), s.installFolder));
    ASSERT_TRUE(rename(s.installFolder, dir->filePath("elsewhere/Caldrix Backup")));
    ASSERT_TRUE(rename(dir->filePath("elsewhere/Caldrix Backup"), s.installFolder));
    // Another folder into the trash starts nothing either.
    QDir().mkpath(dir->filePath("apps/Other"));
    ASSERT_TRUE(rename(dir->filePath("apps/Other"), s.trashFolders.first() + "/Other"));
    // The installation itself does.
    ASSERT_TRUE(rename(s.installFolder, s.trashFolders.first() + "/Caldrix Backup"));
    ASSERT_TRUE(waitFor([&] { return moves.load() == 1; }));
    EXPECT_TRUE(w.uninstallCalled());
    // Back and into the trash again: no second start.
    ASSERT_TRUE(rename(s.trashFolders.first() + "/Caldrix Backup", s.installFolder));
    ASSERT_TRUE(rename(s.installFolder, s.trashFolders.first() + "/Caldrix Backup"));
    w.stop();
    EXPECT_EQ(moves.load(), 1);
}

TEST_F(Uninstaller, TheBatchRulesPairMovesByCookie) {
    UninstallerWatcher w(s, nullptr);
    const QString apps = dir->filePath("apps");
    const QString trash = s.trashFolders.first();
    const struct {
        const char* name;
        std::vector<UninstallerWatcher::Event> events;
        bool started;
    } cases[] = {
        {"a file of that name", {{apps, "Caldrix Backup", IN_MOVED_FROM, 1}, {trash, "Caldrix Backup", IN_MOVED_TO, 1}}, false},
        {"unpaired cookies", {{apps, "Caldrix Backup", IN_MOVED_FROM | IN_ISDIR, 2}, {trash, "x", IN_MOVED_TO | IN_ISDIR, 3}}, false},
        {"into a folder that is no trash",
         {{apps, "Caldrix Backup", IN_MOVED_FROM | IN_ISDIR, 4}, {apps + "/sub", "Caldrix Backup", IN_MOVED_TO | IN_ISDIR, 4}}, false},
        {"the installation into the trash",
         {{apps, "Caldrix Backup", IN_MOVED_FROM | IN_ISDIR, 5}, {trash, "Caldrix Backup 2", IN_MOVED_TO | IN_ISDIR, 5}}, true},
        {"once only", {{apps, "Caldrix Backup", IN_MOVED_FROM | IN_ISDIR, 6}, {trash, "Caldrix Backup", IN_MOVED_TO | IN_ISDIR, 6}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(w.examine(c.events), c.started);
    }
}

TEST_F(Uninstaller, TheUninstallerGetsItsHandOffFilesAndArguments) {
    QStringList launched;
    ASSERT_TRUE(cx::core::startUninstaller(s, [&](const QString& p, const QStringList& a) {
        launched << p << a;
        return true;
    }));
    EXPECT_EQ(launched, (QStringList{s.uninstallerCopy(), s.supportFolder, "Caldrix Backup"}));
    QFile marker(s.supportFolder + "/tempUninstallFile.txt");
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), "1");
    EXPECT_EQ(int(QFileInfo(marker).permissions() & 0x7777), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                               QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther));
    QFile language(s.supportFolder + "/tempUninstallLanguageFile.txt");
    ASSERT_TRUE(language.open(QIODevice::ReadOnly));
    EXPECT_EQ(language.readAll(), "en");
}

TEST_F(Uninstaller, AnUninstallerOthersCouldChangeIsNeverStarted) {
    auto refused = [&] {
        bool called = false;
        const bool started = cx::core::startUninstaller(s, [&](const QString&, const QStringList&) { return called = true; });
        return !started && !called;
    };
    const QByteArray copy = QFile::encodeName(s.uninstallerCopy());
    ::chmod(copy.constData(), 0775);
    EXPECT_TRUE(refused());
    ::chmod(copy.constData(), 0755);
    ::chmod(QFile::encodeName(s.supportFolder).constData(), 0777);
    EXPECT_TRUE(refused());
    ::chmod(QFile::encodeName(s.supportFolder).constData(), 0755);
    ASSERT_EQ(::chown(copy.constData(), 1234, 0), 0);
    EXPECT_TRUE(refused());
    ASSERT_EQ(::chown(copy.constData(), 0, 0), 0);
    QFile::remove(s.uninstallerCopy());
    ASSERT_TRUE(QFile::link(s.uninstallerSource(), s.uninstallerCopy()));
    EXPECT_TRUE(refused());
    QString why;
    EXPECT_FALSE(cx::core::isTrustedRootExecutable("/tmp", &why));
    EXPECT_TRUE(cx::core::isTrustedRootExecutable(s.uninstallerSource(), &why)) << why.toStdString();
}

TEST(UninstallerOff, WithoutAnInstallFolderNothingIsWatched) {
    UninstallerWatcher w(UninstallerSettings{}, nullptr);
    EXPECT_FALSE(w.start());
}

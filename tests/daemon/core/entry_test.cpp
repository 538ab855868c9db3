#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/foundation/TvLocalizedString.h"

TEST(DaemonEntry, LockHeldByAnotherProcessFailsButLeavesADescriptorToRelease) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("lock"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        struct flock l{};
        int fd = -1;
        const bool ok = ChildLockfile(path.constData(), &l, &fd);
        char c = ok ? '1' : '0';
        (void)::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');

    struct flock lock{};
    int fd = -1;
    EXPECT_FALSE(ChildLockfile(path.constData(), &lock, &fd));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(cleanuplockfiles(&lock, &fd), 1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(cleanuplockfiles(&lock, &fd), -1);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ChildLockfile(path.constData(), &lock, &fd));
    EXPECT_EQ(cleanuplockfiles(&lock, &fd), 1);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(DaemonEntry, LanguageDefaultKeepsTheOtherPreferencesAndFallsBackToEnglish) {
    QTemporaryDir dir;
    const QString prefs = dir.filePath("lib/caldrix/DaemonPreferences.plist");
    ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("Localizable.plist"),
                                               QVariantMap{{"DeamonPreferencePath", prefs}}));
    qputenv("CALDRIX_RESOURCE_DIR", dir.path().toUtf8());
    cx::foundation::resetLocalizedStringCache();

    ASSERT_TRUE(cx::core::storeDaemonLanguage("fr"));
    QVariantMap p = cx::platform::Plist::readDictionary(prefs);
    p.insert("BandwidthValue", qint64(80));
    ASSERT_TRUE(cx::platform::Plist::writeFile(prefs, p));
    ASSERT_TRUE(cx::core::storeDaemonLanguage(""));
    p = cx::platform::Plist::readDictionary(prefs);
    EXPECT_EQ(p.value("AppleLanguages"), QVariantList{"en"});
    EXPECT_EQ(p.value("BandwidthValue").toLongLong(), 80);

    // No path in the table: nothing is written anywhere.
    ASSERT_TRUE(cx::platform::Plist::writeFile(dir.filePath("Localizable.plist"), QVariantMap{}));
    cx::foundation::resetLocalizedStringCache();
    EXPECT_FALSE(cx::core::storeDaemonLanguage("en"));
    qunsetenv("CALDRIX_RESOURCE_DIR");
    cx::foundation::resetLocalizedStringCache();
}

TEST(DaemonEntry, AsksForTheConsoleUserAgainOnlyWhileThereIsNoTextAtAll) {
    cx::platform::FakeClock clock(QDateTime::currentDateTime(), 1000);  // 5 s -> 5 ms
    cx::platform::Clock::setInstance(&clock);
    int calls = 0;
    // The empty text is an answer.
    EXPECT_EQ(cx::core::waitForConsoleUserName([&]() -> std::optional<QString> {
                  ++calls;
                  return QString("");
              }),
              "");
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_EQ(cx::core::waitForConsoleUserName([&]() -> std::optional<QString> {
                  if (++calls < 3) return std::nullopt;
                  return QString("loginwindow");
              }),
              "loginwindow");
    EXPECT_EQ(calls, 3);
    cx::platform::Clock::setInstance(nullptr);
}

TEST(DaemonEntry, ConsoleUserFallsBackToTheLastLoginAndThenToTheEmptyText) {
    QTemporaryDir dir;
    const QString console = dir.filePath("console"), last = dir.filePath("last");
    auto write = [](const QString& p, const QByteArray& t) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(t);
    };
    qputenv("CALDRIX_CONSOLE_USER_FILE", console.toUtf8());
    qputenv("CALDRIX_LAST_CONSOLE_USER_FILE", last.toUtf8());
    write(console, "alice\n");
    write(last, "bob\n");
    EXPECT_EQ(CopyCurrentConsoleUsername(), QString("alice"));
    write(console, "");
    EXPECT_EQ(CopyCurrentConsoleUsername(), QString("bob"));
    QFile::remove(last);
    const auto none = CopyCurrentConsoleUsername();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());
    qunsetenv("CALDRIX_CONSOLE_USER_FILE");
    qunsetenv("CALDRIX_LAST_CONSOLE_USER_FILE");
}

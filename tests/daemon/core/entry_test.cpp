#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "common/platform/Clock.h"
#include "common/platform/Plist.h"
#include "daemon/core/DaemonEntry.h"
#include "daemon/foundation/LanguageManager.h"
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

TEST(DaemonEntry, LanguageIsTheServicesLocaleElseTheConsoleUsersElseEnglish) {
    QTemporaryDir dir;
    const QString root = dir.path();
    ::chmod(QFile::encodeName(root).constData(), 0755);  // alice's files are read as alice
    const QString prefs = root + "/lib/DaemonPreferences.plist";
    ASSERT_TRUE(cx::platform::Plist::writeFile(root + "/Localizable.plist", QVariantMap{{"DeamonPreferencePath", prefs}}));
    QDir().mkpath(root + "/home/alice/.config");
    QFile passwd(root + "/passwd"), console(root + "/console");
    ASSERT_TRUE(passwd.open(QIODevice::WriteOnly) && console.open(QIODevice::WriteOnly));
    passwd.write("alice:x:1001:1001::" + QFile::encodeName(root) + "/home/alice:/bin/sh\n");
    console.write("alice\n");
    passwd.close();
    console.close();
    qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(root));
    qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(passwd.fileName()));
    qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(console.fileName()));
    cx::foundation::resetLocalizedStringCache();
    LanguageManager::sharedManager()->loadSupportedLanguages();  // the built-in seven here

    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        const char* userLocaleConf;  // the console user's ~/.config/locale.conf (nullptr: none)
        const char* stored;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", nullptr, "de"},
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", nullptr, "pt-PT"},
        {nullptr, nullptr, nullptr, "fr_CA", "LANG=de_DE.UTF-8", "fr"},     // the service's own locale first
        {nullptr, "ja_JP.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", nullptr, "ja"},
        {nullptr, nullptr, "es_ES.UTF-8", "de_DE.UTF-8", nullptr, "es"},
        {"nl:it:de", nullptr, nullptr, "en_GB.UTF-8", nullptr, "it"},       // the first supported of the list
        {"fr", nullptr, nullptr, "C.UTF-8", "LANG=\"es_ES.UTF-8\"", "es"}, // no real locale: the user's
        {nullptr, nullptr, nullptr, nullptr, "LANGUAGE=it_IT:de\nLANG=de_DE.UTF-8", "it"},
        {nullptr, nullptr, nullptr, "nl_NL.UTF-8", "LANG=de_DE.UTF-8", "en"},  // a locale nobody translates
        {nullptr, nullptr, nullptr, "POSIX", nullptr, "en"},
        {nullptr, nullptr, nullptr, nullptr, "LANG=sv_SE.UTF-8", "en"},
    };
    const QString conf = root + "/home/alice/.config/locale.conf";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang ? c.lang : "-") + " / " + (c.userLocaleConf ? c.userLocaleConf : "-"));
        for (auto [name, value] : {std::pair{"LANGUAGE", c.language}, std::pair{"LC_ALL", c.lcAll},
                                   std::pair{"LC_MESSAGES", c.lcMessages}, std::pair{"LANG", c.lang}}) {
            if (value) qputenv(name, value);
            else qunsetenv(name);
        }
        QFile::remove(conf);
        if (c.userLocaleConf) {
            QFile f(conf);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.userLocaleConf);
        }
        const QString code = cx::core::resolvedDaemonLanguage();
        EXPECT_EQ(code, c.stored);
        ASSERT_TRUE(cx::core::storeDaemonLanguage(code));
        EXPECT_EQ(cx::platform::Plist::readDictionary(prefs).value("AppleLanguages"), QVariantList{c.stored});
    }
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "CALDRIX_RESOURCE_DIR", "CALDRIX_PASSWD_FILE",
                          "CALDRIX_CONSOLE_USER_FILE"})
        qunsetenv(v);
    cx::foundation::resetLocalizedStringCache();
    LanguageManager::sharedManager()->loadSupportedLanguages();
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

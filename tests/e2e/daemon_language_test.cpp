// The language the daemon's entry stores in its own preferences, from the
// locale it was started with, else the console user's locale settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/platform/Plist.h"
#include "support/Sandbox.h"

using cx::test::Sandbox;

TEST(DaemonLanguage, TheEntryStoresTheResolvedLanguage) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon only runs as root";
    struct Case {
        const char* lang;            // the daemon's LANG (nullptr: no locale at all)
        const char* userLocaleConf;  // alice's ~/.config/locale.conf (nullptr: none)
        const char* stored;
    };
    const Case cases[] = {
        {"de_DE.UTF-8", nullptr, "de"},
        {nullptr, "LANG=fr_FR.UTF-8\n", "fr"},
        {"sv_SE.UTF-8", "LANG=fr_FR.UTF-8\n", "en"},
    };
    const char* const vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    QList<QByteArray> saved;
    for (const char* v : vars) saved << qgetenv(v);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        for (const char* v : vars) qunsetenv(v);
        if (c.lang) qputenv("LANG", c.lang);
        Sandbox box;
        ASSERT_TRUE(box.isValid()) << box.error().toStdString();
        const auto alice = box.user("alice");
        if (c.userLocaleConf) {
            const QString conf = alice->home + "/.config/locale.conf";
            QDir().mkpath(QFileInfo(conf).absolutePath());
            QFile f(conf);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.userLocaleConf);
            f.close();
            for (const QString& p : {QFileInfo(conf).absolutePath(), conf})
                ::chown(QFile::encodeName(p).constData(), alice->uid, alice->gid);
        }
        ASSERT_TRUE(box.startDaemon()) << box.error().toStdString();
        ASSERT_TRUE(box.waitForTrace("End of awakeFromNib : Daemon", 10000));
        EXPECT_EQ(cx::platform::Plist::readDictionary(box.tablePath("DeamonPreferencePath")).value("AppleLanguages"),
                  QVariantList{c.stored});
        box.stopDaemon();
    }
    for (int i = 0; i < 4; ++i) {
        if (saved[i].isNull()) qunsetenv(vars[i]);
        else qputenv(vars[i], saved[i]);
    }
}

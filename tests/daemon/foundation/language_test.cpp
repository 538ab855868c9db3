// Supported languages, language choice and localized messages.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/platform/Plist.h"
#include "daemon/foundation/CxAppLocalization.h"
#include "daemon/foundation/LanguageManager.h"
#include "daemon/foundation/LocalizedBundle.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "support/TestPaths.h"

using cx::platform::Plist;

namespace {

void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Runs with a resource folder of its own, a console user "alice" and her
// application language file.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        // The daemon reads alice's files as alice: her home must be reachable.
        ::chmod(QFile::encodeName(root).constData(), 0755);
        res = root + "/res";
        prefs = root + "/home/alice/.config/caldrix/Language.plist";
        QDir().mkpath(root + "/home/alice");
        writeText(root + "/passwd", "alice:x:1001:1001::" + root.toUtf8() + "/home/alice:/bin/sh\n");
        writeText(root + "/console", "alice\n");
        qputenv("CALDRIX_PASSWD_FILE", QFile::encodeName(root + "/passwd"));
        qputenv("CALDRIX_CONSOLE_USER_FILE", QFile::encodeName(root + "/console"));
        qputenv("CALDRIX_LAST_CONSOLE_USER_FILE", QFile::encodeName(root + "/last"));
        QDir().mkpath(res);
        ASSERT_TRUE(Plist::writeFile(res + "/Localizable.plist",
                                     QVariantMap{{"ApplicationPrefLangFilePath", "%@/.config/caldrix/Language.plist"},
                                                 {"DaemonTraceFilePath", root + "/Daemon.log"}}));
        table("en", {{"Hello", "Hello"}});
        table("de", {{"Hello", "Hallo"}, {"Bye", "Tschüss"}});
        table("pt-PT", {{"Hello", "Olá"}});
        // "it" is supported but has no table here.
        qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(res));
        cx::foundation::resetLocalizedStringCache();
        LanguageManager::sharedManager()->loadSupportedLanguages();
    }
    void TearDown() override {
        for (const char* v : {"CALDRIX_PASSWD_FILE", "CALDRIX_CONSOLE_USER_FILE", "CALDRIX_LAST_CONSOLE_USER_FILE",
                              "CALDRIX_RESOURCE_DIR", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            qunsetenv(v);
        cx::foundation::resetLocalizedStringCache();
        LanguageManager::sharedManager()->loadSupportedLanguages();
    }
    void table(const QString& code, const QVariantMap& entries) {
        QDir().mkpath(res + "/lang/" + code);
        ASSERT_TRUE(Plist::writeFile(res + "/lang/" + code + "/Messages.plist", entries));
    }
    void preferLanguages(const QVariant& languages) {
        QDir().mkpath(QFileInfo(prefs).absolutePath());
        ASSERT_TRUE(Plist::writeFile(prefs, QVariantMap{{"AppleLanguages", languages}}));
    }
    void setLocaleEnv(const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
        auto set = [](const char* name, const char* value) {
            if (value) qputenv(name, value);
            else qunsetenv(name);
        };
        set("LANGUAGE", language);
        set("LC_ALL", lcAll);
        set("LC_MESSAGES", lcMessages);
        set("LANG", lang);
    }

    QTemporaryDir tmp;
    QString root, res, prefs;
};

}  // namespace

TEST_F(LanguageTest, BaseCodesAndSupport) {
    LanguageManager* m = LanguageManager::sharedManager();
    EXPECT_EQ(m, LanguageManager::sharedManager());
    EXPECT_EQ(m->supportedLanguageCodes(), QStringList({"en", "es", "de", "ja", "fr", "pt-PT", "it"}));
    EXPECT_EQ(m->supportedLanguages().at(3).toMap().value("nativeName").toString(), QString::fromUtf8("日本語"));

    struct Case {
        QString id;
        QString base;
        bool supported;
    } cases[] = {
        {QString(), "en", false}, {"", "en", false},       {"it", "it", true},      {"de-CH", "de", true},
        {"en-GB", "en", true},    {"pt", "pt", false},     {"pt-BR", "pt-PT", true}, {"pt-PT", "pt-PT", true},
        {"zh-Hans", "zh", false}, {"de_CH", "de_CH", false}, {"ja-JP-u-ca-japanese", "ja", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(m->baseCodeFromIdentifier(c.id), c.base);
        EXPECT_EQ(m->isLanguageSupported(c.id), c.supported);
    }
}

TEST_F(LanguageTest, SupportedLanguagesResource) {
    LanguageManager* m = LanguageManager::sharedManager();
    const QVariantList two{QVariantMap{{"code", "en"}, {"name", "English"}},
                           QVariantMap{{"name", "no code"}},
                           QVariantMap{{"code", "nl"}, {"name", "Dutch"}}};
    ASSERT_TRUE(Plist::writeFile(res + "/SupportedLanguages.plist", QVariantMap{{"SupportedLanguages", two}}));
    m->loadSupportedLanguages();
    EXPECT_EQ(m->supportedLanguageCodes(), QStringList({"en", "nl"}));
    EXPECT_EQ(m->supportedLanguages().size(), 3);
    EXPECT_FALSE(m->isLanguageSupported("de"));

    ASSERT_TRUE(Plist::writeFile(res + "/SupportedLanguages.plist", QVariantMap{{"SupportedLanguages", QVariantList{}}}));
    m->loadSupportedLanguages();
    EXPECT_EQ(m->supportedLanguageCodes().size(), 7);  // the built-in seven
}

TEST_F(LanguageTest, MessagesFollowTheConsoleUsersApplicationLanguage) {
    struct Case {
        const char* name;
        QVariant languages;  // invalid: no preference file
        const char* hello;
    } cases[] = {
        {"no file", {}, "Hello"},
        {"empty list", QVariantList{}, "Hello"},
        {"not a list", QString("de"), "Hello"},
        {"German", QVariantList{"de"}, "Hallo"},
        {"Swiss German", QVariantList{"de-CH", "en"}, "Hallo"},
        {"Brazilian Portuguese", QVariantList{"pt-BR"}, "Olá"},
        {"unsupported", QVariantList{"zh-Hans", "de"}, "Hello"},  // only the first entry counts
        {"supported without table", QVariantList{"it"}, "Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(prefs);
        if (c.languages.isValid()) preferLanguages(c.languages);
        EXPECT_EQ(loadLanguageString("Hello"), QString::fromUtf8(c.hello));
    }
    // A change applies to the very next message; a missing translation gives the English text.
    preferLanguages(QVariantList{"de"});
    EXPECT_EQ(loadLanguageString("Bye"), QString::fromUtf8("Tschüss"));
    EXPECT_EQ(loadLanguageString("Not translated"), "Not translated");
    preferLanguages(QVariantList{"en"});
    EXPECT_EQ(loadLanguageString("Bye"), "Bye");

    // A preference file that is not a dictionary counts as absent.
    writeText(prefs, "garbage");
    EXPECT_EQ(consoleUserApplicationLanguage(), "en");
}

TEST_F(LanguageTest, NoConsoleUserUsesTheDaemonsOwnHome) {
    writeText(root + "/console", "\n");
    qputenv("HOME", QFile::encodeName(root + "/daemonhome"));
    QDir().mkpath(root + "/daemonhome/.config/caldrix");
    ASSERT_TRUE(Plist::writeFile(root + "/daemonhome/.config/caldrix/Language.plist",
                                 QVariantMap{{"AppleLanguages", QVariantList{"de"}}}));
    EXPECT_EQ(loadLanguageString("Hello"), "Hallo");
}

TEST_F(LanguageTest, ForcedLanguageOfBundleLookups) {
    EXPECT_EQ(LocalizedBundle::localizedStringForKeyvaluetable("Hello"), "Hello");
    EXPECT_EQ(LocalizedBundle::localizedStringForKeyvaluetable("Missing", "fallback"), "fallback");
    EXPECT_EQ(LocalizedBundle::localizedStringForKeyvaluetable("Missing", ""), "Missing");
    LocalizedBundle::forceLanguage("de");
    EXPECT_EQ(LocalizedBundle::localizedStringForKeyvaluetable("Hello"), "Hallo");
    LocalizedBundle::forceLanguage("it");  // no folder: German stays
    EXPECT_EQ(LocalizedBundle::localizedStringForKeyvaluetable("Hello"), "Hallo");
    LocalizedBundle::forceLanguage("../de");  // never a path outside the language folders
    EXPECT_EQ(LocalizedBundle::forcedLanguageFolder(), res + "/lang/de");
    LocalizedBundle::forceLanguage("en");
    EXPECT_EQ(LocalizedBundle::localizedStringForKeyvaluetable("Hello"), "Hello");
}

TEST_F(LanguageTest, SystemLanguageChoice) {
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        const char* resolved;
        const char* primary;
        const char* primaryCode;
    } cases[] = {
        {nullptr, nullptr, nullptr, "de_CH.UTF-8", "de", "de-CH", "de"},
        {nullptr, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr", "fr-FR", "fr"},
        {nullptr, "it_IT@euro", "fr_FR", "de_DE", "it", "it-IT", "it"},
        {"zh_CN:pt_BR:de", nullptr, nullptr, "en_US.UTF-8", "pt-PT", "zh-CN", "zh"},
        {"de", nullptr, nullptr, "C.UTF-8", "en", "en", "en"},  // LANGUAGE needs a real locale
        {nullptr, nullptr, nullptr, "POSIX", "en", "en", "en"},
        {nullptr, nullptr, nullptr, nullptr, "en", "en", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang ? c.lang : "-") + " " + (c.language ? c.language : "-"));
        setLocaleEnv(c.language, c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(LanguageManager::sharedManager()->resolvedLanguageCode(), c.resolved);
        EXPECT_EQ(LocalizedBundle::getSystemPrimaryLanguage(), c.primary);
        EXPECT_EQ(LocalizedBundle::getSystemPrimaryLanguageCode(), c.primaryCode);
    }
    // Without a process locale, the console user's own locale settings.
    setLocaleEnv(nullptr, nullptr, nullptr, nullptr);
    writeText(root + "/home/alice/.config/locale.conf", "LANG=es_ES.UTF-8\n");
    EXPECT_EQ(LocalizedBundle::getSystemPrimaryLanguage(), "es-ES");
    EXPECT_EQ(LocalizedBundle::getSystemPrimaryLanguageCode(), "es");
    // What stands there instead of a plain file is not read: a FIFO would hold
    // the daemon's start, a link could name any file root may read.
    const QString conf = root + "/home/alice/.config/locale.conf";
    writeText(root + "/elsewhere.conf", "LANG=fr_FR.UTF-8\n");
    for (const char* kind : {"fifo", "link"}) {
        SCOPED_TRACE(kind);
        QFile::remove(conf);
        if (QByteArray(kind) == "fifo") ASSERT_EQ(::mkfifo(QFile::encodeName(conf).constData(), 0644), 0);
        else ASSERT_TRUE(QFile::link(root + "/elsewhere.conf", conf));
        EXPECT_EQ(LocalizedBundle::getSystemPrimaryLanguage(), "en");
    }
}

TEST_F(LanguageTest, FixedMessagesMatchTheShippedTables) {
    int count = 0;
    const char* const* keys = cxAppLocalizationKeys(&count);
    ASSERT_EQ(count, 41);
    // The shipped tables: English holds every key; others translate a part and
    // keep every placeholder in its order
    // (callers fill them in order).
    QString source = cx::test::sourceDir();
    if (source.isEmpty()) source = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath("../../..");
    const QString shipped = QDir::cleanPath(source + "/resources/CaldrixDaemon/lang");
    ASSERT_TRUE(QFileInfo(shipped).isDir()) << shipped.toStdString();
    const QVariantMap en = Plist::readDictionary(shipped + "/en/Messages.plist");
    for (int i = 0; i < count; ++i) EXPECT_TRUE(en.contains(QString::fromUtf8(keys[i]))) << keys[i];
    static const QRegularExpression placeholder(QStringLiteral("%(@|ld)"));
    for (const char* code : {"es", "de", "ja", "fr", "pt-PT", "it"}) {
        const QVariantMap t = Plist::readDictionary(shipped + "/" + code + "/Messages.plist");
        EXPECT_FALSE(t.isEmpty()) << code;
        for (auto it = t.constBegin(); it != t.constEnd(); ++it) {
            EXPECT_TRUE(en.contains(it.key())) << code << ": " << it.key().toStdString();
            QStringList a, b;
            for (auto m = placeholder.globalMatch(it.key()); m.hasNext();) a << m.next().captured();
            for (auto m = placeholder.globalMatch(it.value().toString()); m.hasNext();) b << m.next().captured();
            EXPECT_EQ(a, b) << code << ": " << it.key().toStdString();
        }
    }

    // The getters answer in the console user's language.
    // The shipped resource folder (its path table names the preference file).
    qputenv("CALDRIX_RESOURCE_DIR", QFile::encodeName(shipped.section('/', 0, -2)));
    cx::foundation::resetLocalizedStringCache();
    CxAppLocalization* l10n = CxAppLocalization::sharedInstance();
    EXPECT_EQ(l10n, CxAppLocalization::sharedInstance());
    EXPECT_EQ(l10n->getUnableToConnectCancelled(), "Unable to connect to the server.\nReason: Account '%@' has been canceled.");
    EXPECT_EQ(l10n->getFailedToGetDeviceInfo(),
              "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information");
    preferLanguages(QVariantList{"de-AT"});
    EXPECT_EQ(l10n->getAccountCancelled(), QString::fromUtf8("Ihr Konto wurde gekündigt"));
    EXPECT_EQ(l10n->getAllJobsDisabled(), "Unable to continue the operation. Reason: You have disabled all scheduled jobs.");
}

#include "daemon/foundation/LanguageManager.h"

#include <QDir>
#include <QVariantMap>

#include "common/platform/Bundle.h"
#include "common/platform/Plist.h"
#include "common/platform/UserFileReader.h"
#include "common/platform/UserDatabase.h"
#include "daemon/foundation/LocalizedBundle.h"
#include "daemon/foundation/TvLocalizedString.h"
#include "daemon/foundation/TvUtility+ConsoleUser.h"

namespace {

QVariantList builtInLanguages() {
    auto entry = [](const char* code, const char* name, const char* native) {
        return QVariant(QVariantMap{{"code", QString::fromUtf8(code)},
                                    {"name", QString::fromUtf8(name)},
                                    {"nativeName", QString::fromUtf8(native)}});
    };
    return {entry("en", "English", "English"),          entry("es", "Spanish", "Español"),
            entry("de", "German", "Deutsch"),           entry("ja", "Japanese", "日本語"),
            entry("fr", "French", "Français"),          entry("pt-PT", "Portuguese", "Português"),
            entry("it", "Italian", "Italiano")};
}

}  // namespace

LanguageManager* LanguageManager::sharedManager() {
    static LanguageManager* shared = new LanguageManager();  // never destroyed
    return shared;
}

LanguageManager::LanguageManager() { loadSupportedLanguages(); }

void LanguageManager::loadSupportedLanguages() {
    const QString path =
        cx::platform::Bundle::mainBundle().pathForResource(QStringLiteral("SupportedLanguages"), QStringLiteral("plist"));
    QVariantList list = cx::platform::Plist::readDictionary(path).value(QStringLiteral("SupportedLanguages")).toList();
    if (list.isEmpty()) list = builtInLanguages();
    QStringList codes;
    for (const QVariant& e : list) {
        const QString code = e.toMap().value(QStringLiteral("code")).toString();
        if (!code.isEmpty()) codes.append(code);
    }
    std::lock_guard lock(mutex_);
    supportedLanguages_ = list;
    supportedLanguageCodes_ = codes;
}

QVariantList LanguageManager::supportedLanguages() const {
    std::lock_guard lock(mutex_);
    return supportedLanguages_;
}

QStringList LanguageManager::supportedLanguageCodes() const {
    std::lock_guard lock(mutex_);
    return supportedLanguageCodes_;
}

QString LanguageManager::baseCodeFromIdentifier(const QString& identifier) const {
    if (identifier.isEmpty()) return QStringLiteral("en");
    if (!identifier.contains(QLatin1Char('-'))) return identifier;
    const QString base = identifier.section(QLatin1Char('-'), 0, 0);
    return base == QLatin1String("pt") ? QStringLiteral("pt-PT") : base;
}

bool LanguageManager::isLanguageSupported(const QString& identifier) const {
    if (identifier.isEmpty()) return false;
    const QStringList codes = supportedLanguageCodes();
    return codes.contains(baseCodeFromIdentifier(identifier)) || codes.contains(identifier);
}

QString LanguageManager::resolvedLanguageCode() const {
    for (const QString& id : systemPreferredLanguages())
        if (isLanguageSupported(id)) return baseCodeFromIdentifier(id);
    return QStringLiteral("en");
}

QString LanguageManager::identifierFromPosixLocale(const QString& locale) {
    QString id = locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0).trimmed();
    if (id.isEmpty() || id == QLatin1String("C") || id == QLatin1String("POSIX")) return {};
    return id.replace(QLatin1Char('_'), QLatin1Char('-'));
}

QStringList LanguageManager::systemPreferredLanguages() {
    QStringList out;
    auto add = [&out](const QString& locale) {
        const QString id = identifierFromPosixLocale(locale);
        if (!id.isEmpty() && !out.contains(id)) out.append(id);
    };
    // LANGUAGE is honoured only with a real locale, as gettext does.
    const QString lcAll = qEnvironmentVariable("LC_ALL");
    const QString lcMessages = qEnvironmentVariable("LC_MESSAGES");
    const QString lang = qEnvironmentVariable("LANG");
    const QString effective = !lcAll.isEmpty() ? lcAll : !lcMessages.isEmpty() ? lcMessages : lang;
    if (!identifierFromPosixLocale(effective).isEmpty())
        for (const QString& l : qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts)) add(l);
    add(effective);
    return out;
}

QString consoleUserApplicationLanguage() {
    const QString user = TvUtility::getConsoleUserName();
    QString home = user.isEmpty() ? QString() : cx::platform::UserDatabase::homeDirectory(user);
    if (home.isEmpty()) home = QDir::homePath();
    QString path = TvLocalizedString(QStringLiteral("ApplicationPrefLangFilePath"));
    const qsizetype at = path.indexOf(QLatin1String("%@"));
    if (at >= 0) path.replace(at, 2, home);
    if (!QDir::isAbsolutePath(path)) return QStringLiteral("en");
    bool ok = false;
    const QVariant prefs = cx::platform::readUserPlist(path, user, &ok);  // the user's own settings, read as the user
    if (!ok || prefs.typeId() != QMetaType::QVariantMap) return QStringLiteral("en");
    const QVariant languages = prefs.toMap().value(QStringLiteral("AppleLanguages"));
    if (languages.typeId() != QMetaType::QVariantList) return QStringLiteral("en");
    const QString first = languages.toList().value(0).toString();
    LanguageManager* manager = LanguageManager::sharedManager();
    return manager->isLanguageSupported(first) ? manager->baseCodeFromIdentifier(first) : QStringLiteral("en");
}

QString loadLanguageString(const QString& english) {
    const QString folder = LocalizedBundle::languageFolderPath(consoleUserApplicationLanguage());
    if (folder.isEmpty()) return english;
    return LocalizedBundle::translation(folder, QString(), english).value_or(english);
}

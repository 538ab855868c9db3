#pragma once
// The languages the daemon speaks and the choice of one of them. Messages are
// keyed by their English text; each language has its string table in the
// resource folder (lang/<code>/Messages.plist, English key -> translation).
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <mutex>

class LanguageManager {
public:
    // The one manager, created on first use and never destroyed.
    static LanguageManager* sharedManager();

    // The resource "SupportedLanguages.plist" (key "SupportedLanguages": list of
    // {"code", "name", "nativeName"}), else the seven built-in languages.
    void loadSupportedLanguages();
    QVariantList supportedLanguages() const;
    QStringList supportedLanguageCodes() const;

    // "en" for no identifier; the identifier when it has no "-"; else the part
    // before the first "-", with every "pt" variant giving "pt-PT".
    QString baseCodeFromIdentifier(const QString& identifier) const;
    bool isLanguageSupported(const QString& identifier) const;
    // The base code of the first supported entry of the system's preferred
    // languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); "en" when none is.
    QString resolvedLanguageCode() const;

    // The system's preferred languages as identifiers ("de_CH.UTF-8" -> "de-CH").
    static QStringList systemPreferredLanguages();
    // POSIX locale name -> language identifier; "" for C/POSIX/empty.
    static QString identifierFromPosixLocale(const QString& locale);

private:
    LanguageManager();
    mutable std::mutex mutex_;
    QVariantList supportedLanguages_;
    QStringList supportedLanguageCodes_;
};

// The English message in the console user's application language, decided
// again at every call from the user's language preference file.
QString loadLanguageString(const QString& english);
// The language code loadLanguageString uses now ("en" by default).
QString consoleUserApplicationLanguage();
